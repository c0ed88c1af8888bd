#include "SerialPort.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeTerminal.h"
#include "Modemchat.h"
#include "SimModem.h"
#include "vesper_testsupport/Process.h"

namespace Modemchat {
namespace {

using ModemchatTest::FakeTerminal;
using ModemchatTest::SameSettings;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr cc_t kNotSet = 7;  // what the fake terminal's control characters start as

// A port over the fake terminal, on a harmless real descriptor.
struct FakePort {
    FakeTerminal term;
    SerialPort* port = nullptr;
    FakePort()
    {
        port = SerialCreate(term);
        SerialSetDevice(port, "/dev/null");
    }
    ~FakePort()
    {
        // With a refuse hook still in place the old settings could not be put back, and
        // SerialRelease would stop with the port open and the object alive.
        term.refuse = nullptr;
        SerialRelease(port);
    }
    // Forgets what opening recorded, so that a test counts only the requests and flushes of its
    // own calls. The whens list is not cleared, so after this its indexes no longer match those of
    // requests.
    void Open()
    {
        ASSERT_EQ(SerialOpen(port), kSerialOk);
        term.requests.clear();
        term.flushes.clear();
    }
};

TEST(SerialPort, CreatedClosedWithTheInitialValues)
{
    // The device need not exist on the test machine, since creating a port does not open it.
    SerialPort* port = SerialCreate();
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(port->device, "/dev/ttyS0");
    EXPECT_EQ(port->baud, 115200);
    EXPECT_EQ(port->data_bits, 8);
    EXPECT_EQ(port->stop_bits, 1);
    EXPECT_EQ(port->flow_control, 0);
    EXPECT_EQ(port->parity, 0);
    EXPECT_EQ(port->open, 0);
    EXPECT_EQ(port->dtr, 0);
    EXPECT_EQ(port->rts, 0);
    EXPECT_STREQ(SerialDescribe(port),
                 "device: /dev/ttyS0, baud: 115200, data bits: 8, parity: none, stop bits: 1, "
                 "flow control: off");
    SerialRelease(port);
}

TEST(SerialPort, DevicePathIsCutToThirtyCharacters)
{
    SerialPort* port = SerialCreate();
    // Five characters and 35 more make 40, of which "/dev/" and 25 x's are kept. The shorter path
    // set afterwards shows that nothing of the longer one stays behind it.
    const std::string forty = "/dev/" + std::string(35, 'x');
    ASSERT_EQ(forty.size(), 40u);
    SerialSetDevice(port, forty.c_str());
    EXPECT_EQ(std::string(port->device), forty.substr(0, 30));
    SerialSetDevice(port, "/dev/ttyUSB1");
    EXPECT_STREQ(port->device, "/dev/ttyUSB1");
    SerialRelease(port);
}

TEST(SerialPort, ErrorNames)
{
    const char* const names[] = {"no error",      "unknown error", "open error",
                                 "close error",   "flush error",   "get/set settings error",
                                 "read error",    "write error",   "select error",
                                 "timeout error", "ioctl error",   "port closed error"};
    for (int code = 0; code < 12; ++code) {
        EXPECT_STREQ(SerialErrorText(code), names[code]);
    }
    EXPECT_STREQ(SerialErrorText(12), "unknown error");
    EXPECT_STREQ(SerialErrorText(-1), "unknown error");
}

TEST(SerialPort, DescribeNamesParityAndFlowControl)
{
    SerialPort* port = SerialCreate();
    struct Row {
        int parity;
        int flow;
        const char* parity_text;
        const char* flow_text;
    };
    const Row rows[] = {{0, 0, "none", "off"},
                        {1, 1, "odd", "hardware"},
                        {2, 2, "even", "xon/xoff"},
                        {3, 3, "unknown", "unknown"},
                        {-1, -1, "unknown", "unknown"}};
    // The fields are written directly because the setters need an open port and would refuse 3 and
    // -1, the values that must read as "unknown".
    for (const Row& row : rows) {
        port->parity = row.parity;
        port->flow_control = row.flow;
        port->baud = 9600;
        port->data_bits = 7;
        port->stop_bits = 2;
        const std::string expected = std::string("device: /dev/ttyS0, baud: 9600, data bits: 7, parity: ") +
                                     row.parity_text + ", stop bits: 2, flow control: " + row.flow_text;
        EXPECT_EQ(SerialDescribe(port), expected);
    }
    SerialRelease(port);
}

TEST(SerialPort, EveryQueueOperationOnAClosedPortReportsPortClosed)
{
    FakeTerminal term;
    SerialPort* port = SerialCreate(term);
    SerialSetDevice(port, "/dev/null");
    char buf[8];
    std::size_t n = 99;
    int count = 99;
    // The lambdas hold references to the port and the buffers, so one list serves both rounds:
    // before the first open and after a real close. Only the returned code is compared.
    const std::vector<std::pair<const char*, std::function<int()>>> ops = {
        {"flush", [&] { return SerialFlush(port); }},
        {"flush input", [&] { return SerialFlushInput(port); }},
        {"drain", [&] { return SerialDrain(port, 10); }},
        {"close", [&] { return SerialClose(port); }},
        {"bytes available", [&] { return SerialBytesAvailable(port, &count); }},
        {"discard input", [&] { return SerialDiscardInput(port); }},
        {"read", [&] { return SerialRead(port, buf, sizeof buf, &n); }},
        {"write", [&] { return SerialWrite(port, "x", 1, &n); }},
        {"timed read", [&] { return SerialReadTimed(port, buf, sizeof buf, &n, 10); }},
        {"timed write", [&] { return SerialWriteTimed(port, "x", 1, &n, 10); }},
        {"read with total wait", [&] { return SerialReadWithTotalWait(port, buf, 4, &n, 10); }},
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "never opened" : "closed again");
        for (const auto& op : ops) {
            SCOPED_TRACE(op.first);
            EXPECT_EQ(op.second(), kSerialPortClosed);
        }
        // In the first round no operation may have flushed. In the second this line passes
        // whatever was recorded, and the check after the loop decides.
        EXPECT_TRUE(term.flushes.empty() || round == 1);
        if (round == 0) {
            ASSERT_EQ(SerialOpen(port), kSerialOk);
            // Opening flushes the queues, so its record is dropped here. The check after the loop
            // then covers the close below and the whole second round.
            term.flushes.clear();
            ASSERT_EQ(SerialClose(port), kSerialOk);
            EXPECT_EQ(port->open, 0);
        }
    }
    EXPECT_TRUE(term.flushes.empty());
    SerialRelease(port);
}

TEST(SerialPort, SettersOnANeverOpenedPortTouchNoDescriptor)
{
    // The closed port holds no descriptor at all, so a misplaced setter cannot reach the
    // terminal on descriptor 0.
    SerialPort* port = SerialCreate();
    // 9600 is a rate the layer accepts, so the error comes from the port being closed and not from
    // the value.
    EXPECT_EQ(SerialSetBaud(port, 9600), kSerialSettings);
    EXPECT_EQ(port->baud, 115200);
    SerialRelease(port);
}

TEST(SerialOpen, MakesTheLineRawThenAppliesTheObjectSettings)
{
    FakePort f;
    ASSERT_EQ(SerialOpen(f.port), kSerialOk);
    EXPECT_EQ(f.port->open, 1);
    ASSERT_FALSE(f.term.flushes.empty());
    EXPECT_EQ(f.term.flushes.front(), TCIOFLUSH);
    // One raw request, then one per setter: baud, data bits, parity, stop bits, flow control.
    ASSERT_EQ(f.term.requests.size(), 6u);
    for (int when : f.term.whens) {
        EXPECT_EQ(when, TCSANOW);
    }
    const struct termios& raw = f.term.requests[0];
    EXPECT_EQ(raw.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(raw.c_oflag, 0u);
    EXPECT_EQ(raw.c_lflag, 0u);
    EXPECT_EQ(raw.c_cflag, f.term.original.c_cflag | CLOCAL | CREAD);
    for (int cc : {VINTR, VQUIT, VERASE, VKILL, VEOF, VSTART, VSTOP, VSUSP, VEOL}) {
        EXPECT_EQ(raw.c_cc[cc], 0) << "control character " << cc;
    }
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 5);
    EXPECT_EQ(raw.c_cc[VEOL2], kNotSet);

    const struct termios& now = f.term.current;
    EXPECT_EQ(cfgetispeed(&now), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B115200));
    EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(now.c_cflag & PARENB, 0u);
    EXPECT_NE(now.c_cflag & PARODD, 0u) << "no parity leaves PARODD as found";
    EXPECT_EQ(now.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(now.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(now.c_iflag & (IXON | IXOFF | IXANY), 0u);
}

TEST(SerialOpen, FailuresReportTheirCodeAndLeaveNoDescriptorBehind)
{
    struct Row {
        const char* name;
        const char* device;
        std::function<void(FakeTerminal&)> arrange;
        int code;
    };
    // Only the missing device fails before there is a descriptor. The other rows open /dev/null
    // first and fail in the fake, so SerialOpen has to close what it opened. A failed flush during
    // open is reported as a settings error, not as a flush error.
    const Row rows[] = {
        {"missing device", "/nonexistent/ttyZ9", [](FakeTerminal&) {}, kSerialOpen},
        {"settings cannot be read", "/dev/null", [](FakeTerminal& t) { t.fail_get = true; }, kSerialSettings},
        {"queues cannot be flushed", "/dev/null", [](FakeTerminal& t) { t.fail_flush = true; },
         kSerialSettings},
        {"raw settings refused", "/dev/null",
         [](FakeTerminal& t) { t.refuse = [](const struct termios&) { return true; }; }, kSerialSettings},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeTerminal term;
        row.arrange(term);
        SerialPort* port = SerialCreate(term);
        SerialSetDevice(port, row.device);
        // Counted after SerialCreate and just before the open, so that a difference can only come
        // from SerialOpen.
        const int before = VesperTest::OpenFdCount();
        EXPECT_EQ(SerialOpen(port), row.code);
        EXPECT_EQ(port->open, 0);
        EXPECT_EQ(VesperTest::OpenFdCount(), before);
        SerialRelease(port);
    }
}

TEST(SerialSetters, BaudTable)
{
    struct Row {
        int baud;
        int code;
        speed_t speed;
    };
    // A refused row expects B115200 because opening has already set that rate. 1200 and 230400 are
    // ordinary termios rates but not on the layer's list, so they are refused just like 1234.
    const Row rows[] = {
        {300, 0, B300},       {2400, 0, B2400},     {4800, 0, B4800},   {9600, 0, B9600},
        {19200, 0, B19200},   {38400, 0, B38400},   {57600, 0, B57600}, {115200, 0, B115200},
        {460800, 0, B460800}, {1234, 1, B115200},   {1200, 1, B115200}, {0, 1, B115200},
        {-9600, 1, B115200},  {230400, 1, B115200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.baud);
        FakePort f;
        f.Open();
        EXPECT_EQ(SerialSetBaud(f.port, row.baud), row.code);
        EXPECT_EQ(cfgetispeed(&f.term.current), row.speed);
        EXPECT_EQ(cfgetospeed(&f.term.current), row.speed);
        EXPECT_EQ(f.port->baud, row.code == 0 ? row.baud : 115200);
        // An unlisted rate must be turned down before the terminal is asked, hence no request at
        // all.
        EXPECT_EQ(f.term.requests.size(), row.code == 0 ? 1u : 0u);
    }
}

TEST(SerialSetters, DataBitsAskForTheCharacterSize)
{
    struct Row {
        int bits;
        int code;
        tcflag_t size;
    };
    const Row rows[] = {{5, 0, CS5}, {6, 0, CS6}, {7, 0, CS7}, {8, 0, CS8},
                        {4, 1, CS8}, {9, 1, CS8}, {0, 1, CS8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bits);
        FakePort f;
        f.Open();
        // The size is a field of several bits, not a flag: on Linux CS8 is octal 060 and CS7 is
        // 040, so adding CS7 without first clearing CSIZE would leave CS8. The other control flags
        // are kept here to show that only this field moves.
        const tcflag_t others = f.term.current.c_cflag & ~static_cast<tcflag_t>(CSIZE);
        EXPECT_EQ(SerialSetDataBits(f.port, row.bits), row.code);
        EXPECT_EQ(f.term.current.c_cflag & CSIZE, row.size);
        EXPECT_EQ(f.term.current.c_cflag & ~static_cast<tcflag_t>(CSIZE), others);
        EXPECT_EQ(f.port->data_bits, row.code == 0 ? row.bits : 8);
    }
}

TEST(SerialSetters, ParityAsksForParenbAndParodd)
{
    struct Row {
        int parity;
        bool parodd_before;
        int code;
        bool parenb;
        bool parodd;
    };
    // Odd (1) turns PARODD on and even (2) turns it off, so each starts from the opposite state.
    // No parity (0) only clears PARENB and is tried from both states. The refused values 3 and -1
    // change nothing.
    const Row rows[] = {
        {1, false, 0, true, true},   {2, true, 0, true, false},   {0, true, 0, false, true},
        {0, false, 0, false, false}, {3, false, 1, false, false}, {-1, true, 1, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.parity);
        FakePort f;
        f.Open();
        // Editing the fake's settings in place leaves no request behind. It works because a setter
        // reads the terminal's settings afresh before changing its own bits.
        if (row.parodd_before) {
            f.term.current.c_cflag |= PARODD;
        } else {
            f.term.current.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        }
        EXPECT_EQ(SerialSetParity(f.port, row.parity), row.code);
        EXPECT_EQ((f.term.current.c_cflag & PARENB) != 0, row.parenb);
        EXPECT_EQ((f.term.current.c_cflag & PARODD) != 0, row.parodd);
        EXPECT_EQ(f.port->parity, row.code == 0 ? row.parity : 0);
    }
}

TEST(SerialSetters, StopBitsAndFlowControl)
{
    {
        FakePort f;
        f.Open();
        EXPECT_EQ(SerialSetStopBits(f.port, 2), kSerialOk);
        EXPECT_NE(f.term.current.c_cflag & CSTOPB, 0u);
        EXPECT_EQ(f.port->stop_bits, 2);
        EXPECT_EQ(SerialSetStopBits(f.port, 3), kSerialUnknown);
        EXPECT_EQ(f.port->stop_bits, 2);
        EXPECT_EQ(SerialSetStopBits(f.port, 1), kSerialOk);
        EXPECT_EQ(f.term.current.c_cflag & CSTOPB, 0u);
        EXPECT_EQ(f.port->stop_bits, 1);
    }
    struct Row {
        int flow;
        int code;
        bool soft;
        bool hard;
    };
    const Row rows[] = {{1, 0, false, true}, {2, 0, true, false}, {0, 0, false, false}, {3, 1, false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flow);
        FakePort f;
        f.Open();
        f.term.current.c_iflag |= IXON;  // found on, cleared by every accepted value but 2
        f.term.current.c_cflag |= CRTSCTS;
        EXPECT_EQ(SerialSetFlowControl(f.port, row.flow), row.code);
        if (row.code != 0) {
            continue;
        }
        const tcflag_t soft = IXON | IXOFF | IXANY;
        EXPECT_EQ(f.term.current.c_iflag & soft, row.soft ? soft : 0u);
        EXPECT_EQ((f.term.current.c_cflag & CRTSCTS) != 0, row.hard);
        EXPECT_EQ(f.port->flow_control, row.flow);
    }
}

TEST(SerialSetters, ARefusedSettingKeepsThePreviousValue)
{
    struct Row {
        const char* name;
        std::function<int(SerialPort*)> set;
        std::function<int(const SerialPort*)> value;
        int expected_value;
    };
    // Each row asks for a value the port does not hold yet, so a field stored before the terminal
    // agreed would differ from expected_value.
    const Row rows[] = {
        {"baud", [](SerialPort* p) { return SerialSetBaud(p, 9600); },
         [](const SerialPort* p) { return p->baud; }, 115200},
        {"data bits", [](SerialPort* p) { return SerialSetDataBits(p, 7); },
         [](const SerialPort* p) { return p->data_bits; }, 8},
        {"parity", [](SerialPort* p) { return SerialSetParity(p, 2); },
         [](const SerialPort* p) { return p->parity; }, 0},
        {"stop bits", [](SerialPort* p) { return SerialSetStopBits(p, 2); },
         [](const SerialPort* p) { return p->stop_bits; }, 1},
        {"flow control", [](SerialPort* p) { return SerialSetFlowControl(p, 1); },
         [](const SerialPort* p) { return p->flow_control; }, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A setter reads the settings, changes its bits and writes them back. Either half can
        // fail, and both give the same code.
        for (bool fail_read : {false, true}) {
            FakePort f;
            f.Open();
            const struct termios before = f.term.current;
            if (fail_read) {
                f.term.fail_get = true;
            } else {
                f.term.refuse = [](const struct termios&) { return true; };
            }
            EXPECT_EQ(row.set(f.port), kSerialSettings);
            EXPECT_EQ(row.value(f.port), row.expected_value);
            EXPECT_TRUE(SameSettings(f.term.current, before));
            // The terminal was asked (and said no) only when the settings could be read.
            EXPECT_EQ(f.term.requests.size(), fail_read ? 0u : 1u);
            // The refuse hook is cleared by the FakePort destructor but this flag is not, so it is
            // reset before the port is released at the end of the scope.
            f.term.fail_get = false;
        }
    }
}

TEST(SerialSetters, DtrAndRtsSetTheirModemLine)
{
    FakePort f;
    f.Open();
    EXPECT_EQ(SerialSetDtr(f.port, 1), kSerialOk);
    // The fake starts with CTS raised. Its presence in every expected value shows that a setter
    // changes one bit of the lines it has read and does not overwrite the others.
    EXPECT_EQ(f.term.modem_lines, TIOCM_CTS | TIOCM_DTR);
    EXPECT_EQ(f.port->dtr, 1);
    EXPECT_EQ(SerialSetRts(f.port, 1), kSerialOk);
    EXPECT_EQ(f.term.modem_lines, TIOCM_CTS | TIOCM_DTR | TIOCM_RTS);
    EXPECT_EQ(f.port->rts, 1);
    EXPECT_EQ(SerialSetDtr(f.port, 0), kSerialOk);
    EXPECT_EQ(f.term.modem_lines, TIOCM_CTS | TIOCM_RTS);
    EXPECT_EQ(f.port->dtr, 0);
    EXPECT_EQ(SerialSetDtr(f.port, 2), kSerialUnknown);
    // From here on the line calls fail, so rts must keep the 1 stored earlier although 0 is asked
    // for.
    f.term.fail_lines = true;
    EXPECT_EQ(SerialSetRts(f.port, 0), kSerialIoctl);
    EXPECT_EQ(f.port->rts, 1);
}

TEST(SerialDrain, WaitsForTheOutputQueueAndGivesUpAtItsTimeout)
{
    FakePort f;
    f.Open();
    // These bytes never leave, as the fake does not empty its queue. SerialDrain has to watch the
    // queue length and give up after 50 ms, and may call the terminal's drain only once the queue
    // is empty.
    f.term.output_queued = 12;
    const auto start = Clock::now();
    EXPECT_EQ(SerialDrain(f.port, 50), kSerialTimeout);
    EXPECT_GE(Clock::now() - start, milliseconds(50));
    EXPECT_EQ(f.term.drains, 0) << "tcdrain could hang on a stopped line";
    f.term.output_queued = 0;
    EXPECT_EQ(SerialDrain(f.port, 50), kSerialOk);
    EXPECT_EQ(f.term.drains, 1);
    // The queue is still empty, so this failure comes from the drain call itself and is reported
    // as a flush error.
    f.term.fail_drain = true;
    EXPECT_EQ(SerialDrain(f.port, 50), kSerialFlush);
}

TEST(SerialRelease, PutsBackTheSettingsFoundAtOpen)
{
    FakeTerminal term;
    SerialPort* port = SerialCreate(term);
    SerialSetDevice(port, "/dev/null");
    ASSERT_EQ(SerialOpen(port), kSerialOk);
    // If opening had changed nothing, the comparison after the release would pass without any
    // restoring.
    ASSERT_FALSE(SameSettings(term.current, term.original));
    term.flushes.clear();
    SerialRelease(port);
    // The fake belongs to the test and not to the port, so its record can still be read once the
    // port is gone.
    EXPECT_TRUE(SameSettings(term.current, term.original));
    EXPECT_TRUE(SameSettings(term.requests.back(), term.original));
    // Only the input is dropped: what was written stays on its way.
    EXPECT_EQ(term.flushes, std::vector<int>{TCIFLUSH});
}

TEST(SerialRelease, StuckOutputIsDiscardedBeforeClosing)
{
    FakeTerminal term;
    SerialPort* port = SerialCreate(term);
    SerialSetDevice(port, "/dev/null");
    ASSERT_EQ(SerialOpen(port), kSerialOk);
    term.flushes.clear();
    // An output queue that does not empty turns the flush at release from TCIFLUSH into TCIOFLUSH.
    // The old settings must be put back all the same.
    term.output_queued = 3;  // never drains
    SerialRelease(port);
    EXPECT_EQ(term.flushes, std::vector<int>{TCIOFLUSH});
    EXPECT_TRUE(SameSettings(term.current, term.original));
}

TEST(SerialRelease, StopsWithThePortOpenWhenTheOldSettingsCannotBePutBack)
{
    FakeTerminal term;
    SerialPort* port = SerialCreate(term);
    SerialSetDevice(port, "/dev/null");
    ASSERT_EQ(SerialOpen(port), kSerialOk);
    term.refuse = [](const struct termios&) { return true; };
    SerialRelease(port);
    EXPECT_EQ(port->open, 1);  // still a valid object (a sanitizer build would catch a free)
    term.refuse = nullptr;
    // The first call gave up before freeing, so the test still owns the port and has to release it
    // again once the terminal accepts settings.
    SerialRelease(port);
    EXPECT_TRUE(SameSettings(term.current, term.original));
}

// ---- the program over the fake terminal: what -s asks the terminal for ----------------

struct ProgramRun {
    int status;
    // Each entry is a complete set of settings, not just the bits one setter changed.
    std::vector<struct termios> after_open;  // requests made by the tool after the port opened
};

ProgramRun RunOverFake(FakeTerminal& term, std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    ProgramRun run;
    run.status = ModemChatMain(static_cast<int>(words.size()), argv.data(), term);
    // Six requests belong to open; the last one puts the old settings back.
    EXPECT_GE(term.requests.size(), 7u);
    EXPECT_TRUE(SameSettings(term.requests.back(), term.original));
    run.after_open.assign(term.requests.begin() + 6, term.requests.end() - 1);
    return run;
}

TEST(ProgramLineSettings, AllFourFieldsReachTheTerminal)
{
    FakeTerminal term;
    ProgramRun run = RunOverFake(term, {"modemchat", "-p", "/dev/null", "-s", "9600,7,E,2"});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.after_open.size(), 4u);  // baud, data bits, stop bits, parity
    // A setter starts from what the terminal holds, so the last request shows all four fields
    // together.
    const struct termios& last = run.after_open.back();
    EXPECT_EQ(cfgetospeed(&last), static_cast<speed_t>(B9600));
    EXPECT_EQ(last.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_NE(last.c_cflag & CSTOPB, 0u);
    EXPECT_NE(last.c_cflag & PARENB, 0u);
    EXPECT_EQ(last.c_cflag & PARODD, 0u);
    EXPECT_EQ(term.flushes.back(), TCIFLUSH);  // release
    // The search skips the first flush because that one belongs to SerialOpen and is a TCIOFLUSH
    // too.
    EXPECT_NE(std::find(term.flushes.begin() + 1, term.flushes.end(), TCIOFLUSH), term.flushes.end())
        << "the queues are flushed once the settings are in place";
}

TEST(ProgramLineSettings, EdgeCases)
{
    struct Row {
        const char* setting;
        std::size_t requests;  // after open
        speed_t speed;
        tcflag_t size;
        bool cstopb;
        bool parenb;
        bool parodd;
    };
    // Fields missing from the text are still applied with their defaults, so "9600" makes four
    // requests. A refused value or an unknown parity letter makes none: "9600,9,E,3" loses data
    // and stop bits and leaves two, rate and parity. PARODD is expected on wherever parity is N or
    // untouched, because the fake starts with it set.
    const Row rows[] = {
        {"9600", 4, B9600, CS8, false, false, true},       // only the rate changes
        {"1234", 3, B115200, CS8, false, false, true},     // rate refused: stays 115200
        {"9600,7,X,2", 3, B9600, CS7, true, false, true},  // unknown parity letter: untouched
        {"300,5,O,1", 4, B300, CS5, false, true, true},
        {"460800,6,N,2", 4, B460800, CS6, true, false, true},
        {"9600,9,E,3", 2, B9600, CS8, false, true, false},  // refused data and stop bits
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.setting);
        FakeTerminal term;
        ProgramRun run = RunOverFake(term, {"modemchat", "-p", "/dev/null", "-s", row.setting});
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.after_open.size(), row.requests);
        const struct termios& last = run.after_open.back();
        EXPECT_EQ(cfgetospeed(&last), row.speed);
        EXPECT_EQ(last.c_cflag & CSIZE, row.size);
        EXPECT_EQ((last.c_cflag & CSTOPB) != 0, row.cstopb);
        EXPECT_EQ((last.c_cflag & PARENB) != 0, row.parenb);
        EXPECT_EQ((last.c_cflag & PARODD) != 0, row.parodd);
    }
}

TEST(ProgramLineSettings, ARefusedCharacterSizeKeepsEightBits)
{
    FakeTerminal term;
    // Refuses only requests that carry seven data bits. After the refusal the terminal still holds
    // CS8, and the later setters start from that, so their requests carry CS8 and pass.
    term.refuse = [](const struct termios& t) { return (t.c_cflag & CSIZE) == CS7; };
    ProgramRun run = RunOverFake(term, {"modemchat", "-p", "/dev/null", "-s", "9600,7,E,2"});
    EXPECT_EQ(run.status, 0) << "a refused setting is not an error";
    ASSERT_EQ(run.after_open.size(), 4u);
    EXPECT_EQ(run.after_open[1].c_cflag & CSIZE, static_cast<tcflag_t>(CS7));  // asked, refused
    const struct termios& last = run.after_open.back();
    EXPECT_EQ(last.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(last.c_cflag & PARENB, 0u);
    EXPECT_NE(last.c_cflag & CSTOPB, 0u);
}

// ---- the layer on a real pseudo-terminal ------------------------------------------------

struct PtyPort {
    ModemchatTest::Pty pty;
    SerialPort* port = nullptr;
    PtyPort()
    {
        port = SerialCreate();
        SerialSetDevice(port, pty.slave_path().c_str());
    }
    ~PtyPort() { SerialRelease(port); }
};

TEST(SerialPty, TimedReadWithNothingToReadTimesOut)
{
    PtyPort p;
    ASSERT_EQ(SerialOpen(p.port), kSerialOk);
    char buf[16];
    std::size_t got = 99;
    const auto start = Clock::now();
    // The count starts at 99 to show that a time-out sets it to 0 and does not leave it untouched.
    EXPECT_EQ(SerialReadTimed(p.port, buf, sizeof buf, &got, 200), kSerialTimeout);
    EXPECT_GE(Clock::now() - start, milliseconds(200));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(SerialRead(p.port, buf, sizeof buf, &got), kSerialRead);  // nothing: EAGAIN
    EXPECT_EQ(got, 0u);
    // A negative time-out does not mean waiting for ever: both timed calls report it as a select
    // error.
    EXPECT_EQ(SerialReadTimed(p.port, buf, sizeof buf, &got, -1), kSerialSelect);
    EXPECT_EQ(SerialWriteTimed(p.port, "x", 1, &got, -1), kSerialSelect);
}

TEST(SerialPty, WritesReachTheModemAndAnswersComeBack)
{
    PtyPort p;
    ModemchatTest::SimModem modem(p.pty);
    modem.Play({{"AT\r", {{0, "OK"}}, nullptr, false}});
    modem.Start();
    ASSERT_EQ(SerialOpen(p.port), kSerialOk);
    std::size_t n = 0;
    ASSERT_EQ(SerialWriteTimed(p.port, "AT\r", 3, &n, 1000), kSerialOk);
    EXPECT_EQ(n, 3u);
    char buf[16];
    ASSERT_EQ(SerialReadTimed(p.port, buf, sizeof buf, &n, 5000), kSerialOk);
    EXPECT_EQ(std::string(buf, n), "OK");
    modem.Stop();
    EXPECT_EQ(modem.AllReceived(), "AT\r");
}

TEST(SerialPty, BytesAvailableDiscardAndReadWithTotalWait)
{
    PtyPort p;
    ModemchatTest::SimModem modem(p.pty);
    modem.Play({{"1", {{0, "abcde"}}, nullptr, false},
                {"2", {{0, "ab"}, {150, "cde"}}, nullptr, false},
                {"3", {{0, "xy"}}, nullptr, false}});
    modem.Start();
    ASSERT_EQ(SerialOpen(p.port), kSerialOk);
    std::size_t n = 0;
    char buf[16];

    ASSERT_EQ(SerialWrite(p.port, "1", 1, &n), kSerialOk);
    int count = 0;
    for (auto until = Clock::now() + std::chrono::seconds(5); count < 5 && Clock::now() < until;) {
        ASSERT_EQ(SerialBytesAvailable(p.port, &count), kSerialOk);
        if (count < 5) {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    EXPECT_EQ(count, 5);
    EXPECT_EQ(SerialDiscardInput(p.port), kSerialOk);
    EXPECT_EQ(SerialBytesAvailable(p.port, &count), kSerialOk);
    EXPECT_EQ(count, 0);

    // Five bytes in two parts 150 ms apart: the read waits for all of them.
    ASSERT_EQ(SerialWrite(p.port, "2", 1, &n), kSerialOk);
    ASSERT_EQ(SerialReadWithTotalWait(p.port, buf, 5, &n, 5000), kSerialOk);
    EXPECT_EQ(std::string(buf, n), "abcde");

    // Only two of five come: after the wait the read takes what is there.
    ASSERT_EQ(SerialWrite(p.port, "3", 1, &n), kSerialOk);
    const auto start = Clock::now();
    ASSERT_EQ(SerialReadWithTotalWait(p.port, buf, 5, &n, 300), kSerialOk);
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    EXPECT_EQ(std::string(buf, n), "xy");

    // Nothing at all: time-out.
    EXPECT_EQ(SerialReadWithTotalWait(p.port, buf, 5, &n, 100), kSerialTimeout);
    EXPECT_EQ(n, 0u);
}

TEST(SerialPty, RefusedRateLeavesTheLineAtItsRate)
{
    PtyPort p;
    ASSERT_EQ(SerialOpen(p.port), kSerialOk);
    // The settings are read through the pseudo-terminal and not from the port's fields, which
    // shows what the line itself holds.
    struct termios t = p.pty.Settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(SerialSetBaud(p.port, 1234), kSerialUnknown);
    t = p.pty.Settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(SerialSetBaud(p.port, 9600), kSerialOk);
    t = p.pty.Settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
}

TEST(SerialPty, ReleasePutsBackTheLineAsFound)
{
    PtyPort p;
    struct termios found = p.pty.Settings();
    // Each change is one that opening has to undo or replace, such as 2400 against 115200, so a
    // restore that missed one would show in the last comparison.
    found.c_lflag |= ICANON;
    found.c_iflag |= ICRNL;
    found.c_oflag |= OPOST;
    found.c_cflag |= CSTOPB;
    cfsetspeed(&found, B2400);
    p.pty.SetSettings(found);
    // Read back because a terminal may not take every setting as asked; the last check needs what
    // the line really held.
    found = p.pty.Settings();
    ASSERT_EQ(SerialOpen(p.port), kSerialOk);
    const struct termios opened = p.pty.Settings();
    EXPECT_EQ(opened.c_lflag, 0u);
    EXPECT_EQ(opened.c_oflag, 0u);
    EXPECT_EQ(opened.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(cfgetospeed(&opened), static_cast<speed_t>(B115200));
    SerialRelease(p.port);
    // Without this the PtyPort destructor would release the same port a second time.
    p.port = nullptr;
    EXPECT_TRUE(SameSettings(p.pty.Settings(), found));
}

// What a terminating signal's handler relies on: the open port's saved settings are put
// back, and nothing is done once the port has been closed (its number may be reused).
TEST(SerialPty, RestoreForExitActsOnlyWhileThePortIsOpen)
{
    struct Row {
        const char* name;
        bool close_first;
    };
    for (const Row row : {Row{"open port", false}, Row{"closed port", true}}) {
        SCOPED_TRACE(row.name);
        PtyPort p;
        struct termios found = p.pty.Settings();
        found.c_lflag |= ICANON;
        cfsetspeed(&found, B2400);
        p.pty.SetSettings(found);
        found = p.pty.Settings();
        ASSERT_EQ(SerialOpen(p.port), kSerialOk);
        const struct termios raw = p.pty.Settings();
        // Both rows depend on this difference: if raw and found were equal, the last check could
        // not tell a restore from doing nothing.
        ASSERT_FALSE(SameSettings(raw, found));
        if (row.close_first) {
            ASSERT_EQ(SerialClose(p.port), kSerialOk);
            // Gives the line a known state after the close. A restore that still acted would turn
            // it back to found and fail the check.
            p.pty.SetSettings(raw);  // as a later user of the line might leave it
        }
        SerialRestoreForExit();
        EXPECT_TRUE(SameSettings(p.pty.Settings(), row.close_first ? raw : found));
    }
}

TEST(SerialPort, RestoreForExitLeavesAPortOnAnotherSystemAlone)
{
    ModemchatTest::Pty pty;
    FakeTerminal term;
    SerialPort* port = SerialCreate(term);
    SerialSetDevice(port, pty.slave_path().c_str());
    const struct termios before = pty.Settings();
    ASSERT_EQ(SerialOpen(port), kSerialOk);
    struct termios changed = before;
    cfsetspeed(&changed, B300);
    pty.SetSettings(changed);
    SerialRestoreForExit();
    EXPECT_TRUE(SameSettings(pty.Settings(), changed));
    SerialRelease(port);
}

}  // namespace
}  // namespace Modemchat
