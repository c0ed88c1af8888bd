// The hand-over to the drivers, with the test playing the driver: a FIFO read by the
// simulated driver (or left by it, or never opened for reading), /dev/full where every write
// fails, a /proc file that cannot be opened for writing, a regular file whose size cap cuts a
// write short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ArgsFile.h"
#include "DriverSim.h"
#include "vesper_testsupport/FdCapture.h"
#include "vesper_testsupport/FileSizeLimit.h"
#include "vesper_testsupport/Process.h"

using namespace Capgate;
using CapgateTest::DecodedRecord;
using CapgateTest::FifoDriver;
using CapgateTest::ReaderlessFifo;
using CapgateTest::RecordKind;
using CapgateTest::StalledDriver;
using VESPERLIB::LuaBinding::RefCountedObjectPtr;

namespace {

// Tests compare the whole captured output with these lines, prefix and newline included, so an
// extra message fails them as well as a missing one.
const char kVinWriteFailed[] = "CAPGATE ERROR: Could not write VIN media informations into driver!\n";
const char kAinWriteFailed[] = "CAPGATE ERROR: Could not write AIN media informations into driver!\n";
// Exists, but the kernel refuses to open it for writing, whoever asks.
const char kReadOnlyProcFile[] = "/proc/sys/kernel/osrelease";

// Decodes what the simulated driver has received since the last call, so each call sees only the
// newer hand-overs. Tests also call it just to discard records they don't want to count. Faults in
// the stream or in a record fail the test here, which leaves callers to check only counts and
// values.
std::vector<DecodedRecord> Take(FifoDriver& driver, RecordKind kind)
{
    std::vector<std::string> faults;
    std::vector<DecodedRecord> records = CapgateTest::DecodeStream(kind, driver.Drain(), &faults);
    // The streamed message is evaluated only when the expectation fails, so front() is not reached
    // on an empty list.
    EXPECT_TRUE(faults.empty()) << faults.front();
    for (const DecodedRecord& record : records) {
        EXPECT_TRUE(record.faults.empty()) << record.faults.front();
    }
    return records;
}

// Compares the numbers and the texts as whole collections, so one differing field is enough to
// fail. Faults are left out because Take has already checked them.
void ExpectFields(const DecodedRecord& actual, const DecodedRecord& expected)
{
    EXPECT_EQ(actual.numbers, expected.numbers);
    EXPECT_EQ(actual.texts, expected.texts);
}

// A working record to hand to Accept, from the object's current one.
std::vector<uint8_t> Working(const ArgsFile& args)
{
    // Copies the bytes, padding included, so edits stay out of the object until Accept is called.
    return std::vector<uint8_t>(args.Record(), args.Record() + args.Layout().size);
}

// Edits one field by name through the same table the module uses. An unknown name fails the test,
// but ASSERT_NE returns from this helper only: the calling test goes on with the record unchanged.
void Set(std::vector<uint8_t>& record, const RecordLayout& layout, const char* name, uint64_t value)
{
    const FieldSpec* field = FindField(layout, name, std::strlen(name));
    ASSERT_NE(field, nullptr);
    SetNumber(*field, record.data(), value);
}

// SIGPIPE as the host sees it: its disposition, whether this thread blocks it, whether one
// is pending.
struct PipeSignal {
    void (*handler)(int);
    bool blocked;
    bool pending;
    bool operator==(const PipeSignal& other) const
    {
        return handler == other.handler && blocked == other.blocked && pending == other.pending;
    }
};

PipeSignal PipeSignalNow()
{
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return {action.sa_handler, sigismember(&mask, SIGPIPE) == 1, sigismember(&pending, SIGPIPE) == 1};
}

std::ostream& operator<<(std::ostream& out, const PipeSignal& state)
{
    return out << (state.handler == SIG_DFL   ? "default"
                   : state.handler == SIG_IGN ? "ignored"
                                              : "handled")
               << (state.blocked ? ", blocked" : ", not blocked") << (state.pending ? ", pending" : "");
}

// An empty file with a unique name, removed again with the object. Path() is empty when the file
// could not be created, so a test checks that before using it.
class TempFile {
public:
    TempFile()
    {
        const char* tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/capgate-file-XXXXXX";
        // mkstemp replaces the X characters in place and needs a writable, zero-terminated buffer.
        // The range copied here leaves the terminator out, hence the push_back.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const int fd = mkstemp(buffer.data());
        if (fd >= 0) {
            // Only the name is needed, since the code under test opens the path itself.
            close(fd);
            m_path = buffer.data();
        }
    }
    ~TempFile()
    {
        if (!m_path.empty()) {
            // The result is ignored, so a test may already have removed the file.
            unlink(m_path.c_str());
        }
    }
    const std::string& Path() const { return m_path; }
    // Opens the file afresh, so reading starts at byte 0 wherever the writer's own offset stands.
    // A failed open gives an empty string, just like an empty file.
    std::string Content() const
    {
        std::string bytes;
        const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        char chunk[512];
        ssize_t n = 0;
        while (fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0) {
            bytes.append(chunk, static_cast<size_t>(n));
        }
        if (fd >= 0) {
            close(fd);
        }
        return bytes;
    }

private:
    std::string m_path;
};

// Far beyond every bounded wait a test makes (a few hand-overs of kHandOverWaitMs each) on a
// loaded machine: a stalled driver only has to go away for a hand-over that never gives up.
constexpr unsigned kStallRescueMs = 20000;

double MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Hands video records over, each with another width, until one is not written or 1,000 were.
struct Fill {
    unsigned written = 0;  // records the driver now holds in its FIFO
    ArgsFile::Outcome last = ArgsFile::Outcome::Written;
    uint64_t lastWidth = 0;  // the width of the last record tried
    double lastMs = 0;       // how long its hand-over took
};

Fill FillUntilRefused(AmbaVinArgs& vin)
{
    Fill fill;
    std::vector<uint8_t> record = Working(vin);
    for (uint64_t width = 1; width <= 1000 && fill.last == ArgsFile::Outcome::Written; ++width) {
        Set(record, kVinLayout, "cap_cap_w", width);
        const double start = MonotonicMs();
        fill.last = vin.Accept(record.data());
        fill.lastMs = MonotonicMs() - start;
        fill.lastWidth = width;
        fill.written += fill.last == ArgsFile::Outcome::Written ? 1 : 0;
    }
    return fill;
}

volatile sig_atomic_t g_alarms = 0;

void CountAlarm(int)
{
    g_alarms = g_alarms + 1;
}

}  // namespace

TEST(HandOver, VinCreationHandsTheDefaultsToTheDriver)
{
    FifoDriver driver;
    ASSERT_TRUE(driver.Ok());
    VesperTest::FdCapture out(STDOUT_FILENO);
    RefCountedObjectPtr<AmbaVinArgs> vin = AmbaVinArgs::createNew(driver.Path().c_str());
    // Ends the capture before the assertions, because gtest prints its failures to standard output
    // too.
    out.Restore();
    ASSERT_TRUE(vin);
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(vin->Path(), driver.Path());
    const std::vector<DecodedRecord> records = Take(driver, RecordKind::Vin);
    ASSERT_EQ(records.size(), 1u);
    ExpectFields(records[0], CapgateTest::DefaultRecord(RecordKind::Vin));
}

// Unlike the video object, the audio object opens its path without handing over its defaults.
TEST(HandOver, AinCreationWritesNothing)
{
    FifoDriver driver;
    ASSERT_TRUE(driver.Ok());
    RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew(driver.Path().c_str());
    ASSERT_TRUE(ain);
    EXPECT_TRUE(Take(driver, RecordKind::Ain).empty());
}

TEST(HandOver, OnlyAChangedRecordIsWritten)
{
    FifoDriver driver;
    ASSERT_TRUE(driver.Ok());
    RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew(driver.Path().c_str());
    ASSERT_TRUE(ain);

    // The audio driver has received nothing yet: even the defaults are news to it.
    std::vector<uint8_t> same = Working(*ain);
    EXPECT_EQ(ain->Accept(same.data()), ArgsFile::Outcome::Written);
    std::vector<DecodedRecord> first = Take(driver, RecordKind::Ain);
    ASSERT_EQ(first.size(), 1u);
    ExpectFields(first[0], CapgateTest::DefaultRecord(RecordKind::Ain));
    EXPECT_EQ(ain->Accept(same.data()), ArgsFile::Outcome::Unchanged);
    EXPECT_TRUE(Take(driver, RecordKind::Ain).empty());

    std::vector<uint8_t> changed = Working(*ain);
    Set(changed, kAinLayout, "sampling", 44100);
    Set(changed, kAinLayout, "channels", 1);
    EXPECT_EQ(ain->Accept(changed.data()), ArgsFile::Outcome::Written);
    const std::vector<DecodedRecord> records = Take(driver, RecordKind::Ain);
    ASSERT_EQ(records.size(), 1u);
    DecodedRecord expected = CapgateTest::DefaultRecord(RecordKind::Ain);
    expected.numbers["sampling"] = 44100;
    expected.numbers["channels"] = 1;
    ExpectFields(records[0], expected);

    EXPECT_EQ(ain->Accept(changed.data()), ArgsFile::Outcome::Unchanged);
    EXPECT_TRUE(Take(driver, RecordKind::Ain).empty());
}

TEST(HandOver, ResetDefaultsWritesForVideoOnly)
{
    FifoDriver vinDriver;
    FifoDriver ainDriver;
    ASSERT_TRUE(vinDriver.Ok() && ainDriver.Ok());
    RefCountedObjectPtr<AmbaVinArgs> vin = AmbaVinArgs::createNew(vinDriver.Path().c_str());
    RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew(ainDriver.Path().c_str());
    ASSERT_TRUE(vin && ain);
    Take(vinDriver, RecordKind::Vin);

    std::vector<uint8_t> vinChanged = Working(*vin);
    Set(vinChanged, kVinLayout, "cap_cap_w", 1920);
    ASSERT_EQ(vin->Accept(vinChanged.data()), ArgsFile::Outcome::Written);
    std::vector<uint8_t> ainChanged = Working(*ain);
    Set(ainChanged, kAinLayout, "bit_width", 24);
    ASSERT_EQ(ain->Accept(ainChanged.data()), ArgsFile::Outcome::Written);
    ASSERT_EQ(Take(vinDriver, RecordKind::Vin).size(), 1u);
    ASSERT_EQ(Take(ainDriver, RecordKind::Ain).size(), 1u);

    // The video driver gets the defaults at once, even twice in a row.
    vin->ResetDefaults();
    vin->ResetDefaults();
    const std::vector<DecodedRecord> vinRecords = Take(vinDriver, RecordKind::Vin);
    ASSERT_EQ(vinRecords.size(), 2u);
    ExpectFields(vinRecords[1], CapgateTest::DefaultRecord(RecordKind::Vin));

    // The audio driver keeps the old record; the defaults it has not received are a change.
    ain->ResetDefaults();
    EXPECT_TRUE(Take(ainDriver, RecordKind::Ain).empty());
    std::vector<uint8_t> defaults = Working(*ain);
    EXPECT_EQ(ain->Accept(defaults.data()), ArgsFile::Outcome::Written);
    const std::vector<DecodedRecord> ainRecords = Take(ainDriver, RecordKind::Ain);
    ASSERT_EQ(ainRecords.size(), 1u);
    ExpectFields(ainRecords[0], CapgateTest::DefaultRecord(RecordKind::Ain));
    EXPECT_EQ(ain->Accept(defaults.data()), ArgsFile::Outcome::Unchanged);
}

TEST(HandOver, AudioResetThenTheDefaultSamplingIsHandedOver)
{
    FifoDriver driver;
    ASSERT_TRUE(driver.Ok());
    RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew(driver.Path().c_str());
    ASSERT_TRUE(ain);
    std::vector<uint8_t> cd = Working(*ain);
    Set(cd, kAinLayout, "sampling", 44100);
    ASSERT_EQ(ain->Accept(cd.data()), ArgsFile::Outcome::Written);
    ASSERT_EQ(Take(driver, RecordKind::Ain).size(), 1u);

    ain->ResetDefaults();
    std::vector<uint8_t> back = Working(*ain);
    Set(back, kAinLayout, "sampling", 48000);
    EXPECT_EQ(ain->Accept(back.data()), ArgsFile::Outcome::Written);
    const std::vector<DecodedRecord> records = Take(driver, RecordKind::Ain);
    ASSERT_EQ(records.size(), 1u) << "the driver still held 44,100 Hz";
    ExpectFields(records[0], CapgateTest::DefaultRecord(RecordKind::Ain));

    // 44,100 Hz again is a change too: the driver holds the defaults now.
    std::vector<uint8_t> again = Working(*ain);
    Set(again, kAinLayout, "sampling", 44100);
    EXPECT_EQ(ain->Accept(again.data()), ArgsFile::Outcome::Written);
    EXPECT_EQ(Take(driver, RecordKind::Ain).size(), 1u);
}

TEST(HandOver, EveryWriteFailingKeepsTheNewValuesAndTriesAgain)
{
    VesperTest::FdCapture out(STDOUT_FILENO);
    RefCountedObjectPtr<AmbaVinArgs> vin = AmbaVinArgs::createNew("/dev/full");
    ASSERT_TRUE(vin) << "the object is kept when its first write fails";
    EXPECT_EQ(out.Text(), kVinWriteFailed);

    // The driver never received the defaults: handing them over is not "no change".
    std::vector<uint8_t> defaults = Working(*vin);
    EXPECT_EQ(vin->Accept(defaults.data()), ArgsFile::Outcome::WriteFailed);
    std::vector<uint8_t> changed = Working(*vin);
    Set(changed, kVinLayout, "interlaced", 1);
    EXPECT_EQ(vin->Accept(changed.data()), ArgsFile::Outcome::WriteFailed);
    EXPECT_EQ(std::memcmp(vin->Record(), changed.data(), changed.size()), 0);
    EXPECT_EQ(vin->Accept(changed.data()), ArgsFile::Outcome::WriteFailed)
        << "the same values are tried again";
    vin->ResetDefaults();
    out.Restore();
    EXPECT_EQ(out.Text(), std::string(kVinWriteFailed) + kVinWriteFailed + kVinWriteFailed + kVinWriteFailed +
                              kVinWriteFailed);

    VesperTest::FdCapture audioOut(STDOUT_FILENO);
    RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew("/dev/full");
    ASSERT_TRUE(ain);
    std::vector<uint8_t> audio = Working(*ain);
    Set(audio, kAinLayout, "channels", 6);
    EXPECT_EQ(ain->Accept(audio.data()), ArgsFile::Outcome::WriteFailed);
    ain->ResetDefaults();  // writes nothing, so nothing fails
    audioOut.Restore();
    EXPECT_EQ(audioOut.Text(), kAinWriteFailed);
}

TEST(HandOver, ShortWriteIsAFailureAndTheRetryHandsTheWholeRecordOver)
{
    TempFile file;
    ASSERT_FALSE(file.Path().empty());
    RefCountedObjectPtr<AmbaVinArgs> vin = AmbaVinArgs::createNew(file.Path().c_str());
    ASSERT_TRUE(vin);
    ASSERT_EQ(file.Content().size(), kVinRecordSize);

    std::vector<uint8_t> changed = Working(*vin);
    Set(changed, kVinLayout, "cap_cap_h", 1080);
    VesperTest::FdCapture out(STDOUT_FILENO);
    ArgsFile::Outcome outcome;
    {
        // Room for 100 more bytes: the kernel takes 100 of the 152 and reports 100.
        VesperTest::FileSizeLimit cap(kVinRecordSize + 100);
        ASSERT_TRUE(cap.Ok());
        outcome = vin->Accept(changed.data());
    }
    const std::string cutShort = out.Text();
    EXPECT_EQ(file.Content().size(), kVinRecordSize + 100) << "the write was cut short";
    EXPECT_EQ(outcome, ArgsFile::Outcome::WriteFailed);
    EXPECT_EQ(cutShort, kVinWriteFailed);

    // The driver did not get the record: the same values are handed over again, whole.
    const ArgsFile::Outcome retry = vin->Accept(changed.data());
    const ArgsFile::Outcome settled = vin->Accept(changed.data());
    out.Restore();
    EXPECT_EQ(retry, ArgsFile::Outcome::Written);
    EXPECT_EQ(settled, ArgsFile::Outcome::Unchanged);
    EXPECT_EQ(out.Text(), kVinWriteFailed) << "nothing failed after the cut";
    const std::string bytes = file.Content();
    ASSERT_EQ(bytes.size(), 2 * kVinRecordSize + 100);
    DecodedRecord expected = CapgateTest::DefaultRecord(RecordKind::Vin);
    expected.numbers["cap_cap_h"] = 1080;
    ExpectFields(CapgateTest::Decode(RecordKind::Vin,
                                     reinterpret_cast<const uint8_t*>(bytes.data()) + kVinRecordSize + 100),
                 expected);
}

TEST(HandOver, DriverThatLeftCostsOneFailedHandOver)
{
    FifoDriver driver;
    ASSERT_TRUE(driver.Ok());
    RefCountedObjectPtr<AmbaVinArgs> vin = AmbaVinArgs::createNew(driver.Path().c_str());
    RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew(driver.Path().c_str());
    ASSERT_TRUE(vin && ain);
    ASSERT_EQ(Take(driver, RecordKind::Vin).size(), 1u);
    driver.Close();  // the driver took its record and went away

    const PipeSignal before = PipeSignalNow();
    VesperTest::FdCapture out(STDOUT_FILENO);
    std::vector<uint8_t> video = Working(*vin);
    Set(video, kVinLayout, "cap_cap_w", 1920);
    const ArgsFile::Outcome videoOutcome = vin->Accept(video.data());
    vin->ResetDefaults();
    std::vector<uint8_t> audio = Working(*ain);
    Set(audio, kAinLayout, "channels", 1);
    const ArgsFile::Outcome audioOutcome = ain->Accept(audio.data());
    out.Restore();
    EXPECT_EQ(videoOutcome, ArgsFile::Outcome::WriteFailed);
    EXPECT_EQ(audioOutcome, ArgsFile::Outcome::WriteFailed);
    EXPECT_EQ(out.Text(), std::string(kVinWriteFailed) + kVinWriteFailed + kAinWriteFailed);
    EXPECT_EQ(PipeSignalNow(), before) << "the host's SIGPIPE is as it was";
}

TEST(HandOver, HostsOwnSigpipeIsLeftAsItWas)
{
    struct Row {
        const char* name;
        void (*handler)(int);
        bool block;
        bool pendingBefore;
    };
    const Row rows[] = {
        {"default, blocked by the host", SIG_DFL, true, false},
        {"default, blocked, one of the host's own pending", SIG_DFL, true, true},
        {"ignored", SIG_IGN, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FifoDriver driver;
        ASSERT_TRUE(driver.Ok());
        RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew(driver.Path().c_str());
        ASSERT_TRUE(ain);
        driver.Close();

        struct sigaction set {
        }, saved{};
        set.sa_handler = row.handler;
        sigemptyset(&set.sa_mask);
        ASSERT_EQ(sigaction(SIGPIPE, &set, &saved), 0);
        sigset_t pipeOnly, savedMask;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        ASSERT_EQ(pthread_sigmask(row.block ? SIG_BLOCK : SIG_UNBLOCK, &pipeOnly, &savedMask), 0);
        if (row.pendingBefore) {
            ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
        }
        const PipeSignal before = PipeSignalNow();
        VesperTest::FdCapture out(STDOUT_FILENO);
        std::vector<uint8_t> audio = Working(*ain);
        Set(audio, kAinLayout, "bit_width", 24);
        const ArgsFile::Outcome outcome = ain->Accept(audio.data());
        out.Restore();
        const PipeSignal after = PipeSignalNow();
        // Put the host back: take a pending signal while it is still blocked.
        const timespec none{0, 0};
        if (after.pending) {
            sigtimedwait(&pipeOnly, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
        sigaction(SIGPIPE, &saved, nullptr);

        EXPECT_EQ(outcome, ArgsFile::Outcome::WriteFailed);
        EXPECT_EQ(out.Text(), kAinWriteFailed);
        EXPECT_EQ(after, before);
        EXPECT_EQ(after.pending, row.pendingBefore);
    }
}

TEST(HandOver, DriverThatStoppedReadingCostsABoundedFailedHandOver)
{
    StalledDriver driver(kStallRescueMs);
    ASSERT_TRUE(driver.Ok());
    VesperTest::FdCapture out(STDOUT_FILENO);
    RefCountedObjectPtr<AmbaVinArgs> vin = AmbaVinArgs::createNew(driver.Path().c_str());
    RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew(driver.Path().c_str());
    ASSERT_TRUE(vin && ain);
    const Fill fill = FillUntilRefused(*vin);
    // Every door that hands a record over meets the full FIFO the same way.
    double start = MonotonicMs();
    vin->ResetDefaults();
    const double resetMs = MonotonicMs() - start;
    std::vector<uint8_t> audio = Working(*ain);
    Set(audio, kAinLayout, "channels", 1);
    start = MonotonicMs();
    const ArgsFile::Outcome audioOutcome = ain->Accept(audio.data());
    const double audioMs = MonotonicMs() - start;
    start = MonotonicMs();
    RefCountedObjectPtr<AmbaVinArgs> late = AmbaVinArgs::createNew(driver.Path().c_str());
    const double createMs = MonotonicMs() - start;
    out.Restore();

    ASSERT_FALSE(driver.Rescued()) << "a hand-over waited for the driver without bound";
    EXPECT_EQ(fill.last, ArgsFile::Outcome::WriteFailed);
    // The FIFO holds 64 KiB: 26 records of 152 bytes in each of its 16 pages, 416 in all. The
    // kernel reports it writable while a page is free, so the refusal comes within the last
    // page or two.
    EXPECT_GE(fill.written + 1, 300u) << "the creation's record and the widths before the refused one";
    EXPECT_LE(fill.written + 1, 416u);
    EXPECT_EQ(audioOutcome, ArgsFile::Outcome::WriteFailed);
    EXPECT_TRUE(late) << "a creation whose first hand-over fails keeps its object";
    EXPECT_EQ(out.Text(), std::string(kVinWriteFailed) + kVinWriteFailed + kAinWriteFailed + kVinWriteFailed);
    // Each object waited its bound for the driver once, and not for ever; the video object,
    // already refused, does not wait again while the driver has made no room.
    for (const double ms : {fill.lastMs, audioMs, createMs}) {
        EXPECT_GE(ms, ArgsFile::kHandOverWaitMs - 1);
    }
    EXPECT_LT(resetMs, ArgsFile::kHandOverWaitMs / 2) << "a stalled driver was waited for on every hand-over";

    // Nothing of a refused record reached the driver: it reads whole records only, the last
    // one the width before the refused one.
    std::vector<std::string> faults;
    const std::vector<DecodedRecord> held =
        CapgateTest::DecodeStream(RecordKind::Vin, driver.Resume(), &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    ASSERT_EQ(held.size(), fill.written + 1);
    EXPECT_EQ(held.back().numbers.at("cap_cap_w"), fill.lastWidth - 1);

    // The driver reads again: the refused values are news to it and go over whole.
    std::vector<uint8_t> refused = Working(*vin);
    Set(refused, kVinLayout, "cap_cap_w", fill.lastWidth);
    EXPECT_EQ(vin->Accept(refused.data()), ArgsFile::Outcome::Written);
    const std::vector<DecodedRecord> after =
        CapgateTest::DecodeStream(RecordKind::Vin, driver.Resume(), &faults);
    EXPECT_TRUE(faults.empty());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].numbers.at("cap_cap_w"), fill.lastWidth);
}

TEST(HandOver, HostsAlarmsDoNotStretchTheWaitForAStalledDriver)
{
    StalledDriver driver(kStallRescueMs);
    ASSERT_TRUE(driver.Ok());
    VesperTest::FdCapture out(STDOUT_FILENO);
    RefCountedObjectPtr<AmbaVinArgs> vin = AmbaVinArgs::createNew(driver.Path().c_str());
    ASSERT_TRUE(vin);
    const Fill fill = FillUntilRefused(*vin);
    ASSERT_EQ(fill.last, ArgsFile::Outcome::WriteFailed);

    // The host's own timer interrupts the wait every 10 ms; its handler does not ask for
    // interrupted calls to be restarted.
    struct sigaction count {
    }, saved{};
    count.sa_handler = CountAlarm;
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &count, &saved), 0);
    g_alarms = 0;
    const itimerval every10ms{{0, 10000}, {0, 10000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every10ms, nullptr), 0);
    // A second object on the same driver: its creation's hand-over is the wait under test
    // (the first object, refused once, would not wait again).
    const double start = MonotonicMs();
    RefCountedObjectPtr<AmbaVinArgs> second = AmbaVinArgs::createNew(driver.Path().c_str());
    const double waitedMs = MonotonicMs() - start;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    out.Restore();

    ASSERT_FALSE(driver.Rescued()) << "the wait was started afresh at every signal";
    EXPECT_TRUE(second) << "a creation whose first hand-over fails keeps its object";
    EXPECT_GE(g_alarms, 2) << "the wait was interrupted";
    EXPECT_GE(waitedMs, ArgsFile::kHandOverWaitMs - 1);
    EXPECT_EQ(out.Text(), std::string(kVinWriteFailed) + kVinWriteFailed);
}

TEST(HandOver, FifoNobodyReadsIsAnOpenFailureAtOnce)
{
    // A blocked open is let go after 5 s; the open must not wait for it.
    ReaderlessFifo fifo(5000);
    ASSERT_TRUE(fifo.Ok());
    const std::string line =
        "CAPGATE ERROR: Could not open the arugments proc file of '" + fifo.Path() + "'\n";
    VesperTest::FdCapture out(STDOUT_FILENO);
    const int before = VesperTest::OpenFdCount();
    RefCountedObjectPtr<AmbaVinArgs> vin = AmbaVinArgs::createNew(fifo.Path().c_str());
    RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew(fifo.Path().c_str());
    const int after = VesperTest::OpenFdCount();
    out.Restore();
    EXPECT_FALSE(fifo.Rescued()) << "the open waited for a reader";
    EXPECT_FALSE(vin);
    EXPECT_FALSE(ain);
    EXPECT_EQ(out.Text(), line + line);
    EXPECT_EQ(after, before);
}

// Each path is tried with both classes, so the expected line appears twice, and a failed creation
// must leave no descriptor open.
TEST(HandOver, UnopenablePathsGiveNoObject)
{
    struct Row {
        const char* name;
        const char* path;
        std::string line;
    };
    const Row rows[] = {
        {"null path", nullptr, "CAPGATE ERROR: Invalid arguments proc file specified!\n"},
        {"read-only /proc file", kReadOnlyProcFile,
         std::string("CAPGATE ERROR: Could not open the arugments proc file of '") + kReadOnlyProcFile +
             "'\n"},
        {"missing file", "/nonexistent/capgate/args",
         "CAPGATE ERROR: Could not open the arugments proc file of '/nonexistent/capgate/args'\n"},
        {"folder", "/tmp", "CAPGATE ERROR: Could not open the arugments proc file of '/tmp'\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VesperTest::FdCapture out(STDOUT_FILENO);
        // Both counts are taken while the capture is active, so descriptors held by the capture
        // itself cancel out.
        const int before = VesperTest::OpenFdCount();
        RefCountedObjectPtr<AmbaVinArgs> vin = AmbaVinArgs::createNew(row.path);
        RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew(row.path);
        const int after = VesperTest::OpenFdCount();
        out.Restore();
        EXPECT_FALSE(vin);
        EXPECT_FALSE(ain);
        EXPECT_EQ(out.Text(), row.line + row.line);
        EXPECT_EQ(after, before);
    }
    EXPECT_NE(access("/nonexistent/capgate/args", F_OK), 0) << "never created";
}

// The folder exists and took a new file a moment ago, so an open that creates missing files would
// succeed here. Under /nonexistent it would fail anyway and prove nothing.
TEST(HandOver, MissingFileIsNotCreated)
{
    TempFile file;
    ASSERT_EQ(unlink(file.Path().c_str()), 0);
    VesperTest::FdCapture out(STDOUT_FILENO);
    EXPECT_FALSE(AmbaAinArgs::createNew(file.Path().c_str()));
    out.Restore();
    EXPECT_NE(access(file.Path().c_str(), F_OK), 0);
}

TEST(HandOver, NoDescriptorIsAnInvalidHandle)
{
    VesperTest::FdCapture out(STDOUT_FILENO);
    // Built directly with descriptor -1, because createNew returns no object when the open fails.
    RefCountedObjectPtr<AmbaVinArgs> vin(new AmbaVinArgs(-1, "none"));
    std::vector<uint8_t> changed = Working(*vin);
    Set(changed, kVinLayout, "freerun", 1);
    EXPECT_EQ(vin->Accept(changed.data()), ArgsFile::Outcome::InvalidHandle);
    EXPECT_EQ(std::memcmp(vin->Record(), changed.data(), changed.size()), 0) << "kept all the same";
    vin->ResetDefaults();  // no descriptor: nothing to write, nothing printed
    out.Restore();
    EXPECT_EQ(out.Text(), "");
}

TEST(HandOver, DescriptorIsCloseOnExec)
{
    FifoDriver driver;
    ASSERT_TRUE(driver.Ok());
    RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew(driver.Path().c_str());
    ASSERT_TRUE(ain);
    const int flags = fcntl(ain->Descriptor(), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    const int status = fcntl(ain->Descriptor(), F_GETFL);
    EXPECT_EQ(status & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(status & O_NONBLOCK, 0) << "opened without blocking, then blocking again";
}

TEST(HandOver, DestructorClosesTheDescriptor)
{
    const int before = VesperTest::OpenFdCount();
    for (int i = 0; i < 1000; ++i) {
        RefCountedObjectPtr<AmbaVinArgs> vin = AmbaVinArgs::createNew("/dev/null");
        RefCountedObjectPtr<AmbaAinArgs> ain = AmbaAinArgs::createNew("/dev/null");
        ASSERT_TRUE(vin && ain);
        if (i == 0) {
            // Shows that each object holds exactly one descriptor. Without this, the final
            // comparison would also pass if nothing had been opened at all.
            EXPECT_EQ(VesperTest::OpenFdCount(), before + 2);
        }
    }
    EXPECT_EQ(VesperTest::OpenFdCount(), before);
}
