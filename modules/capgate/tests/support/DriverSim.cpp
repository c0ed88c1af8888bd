#include "DriverSim.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace CapgateTest {

namespace {

// The default number counts for numeric fields only. DefaultRecord gives each text field
// "unknown", so the 0 in text rows is never read.
struct DriverField {
    const char* name;
    size_t offset;
    size_t size;
    bool text;
    uint32_t defaultNumber;
};

// The video driver's structure: offset, size, default.
const DriverField kVin[] = {
    {"video_src", 0, 32, true, 0},          {"cap_start_x", 32, 2, false, 0},
    {"cap_start_y", 34, 2, false, 0},       {"cap_cap_w", 36, 2, false, 1280},
    {"cap_cap_h", 38, 2, false, 720},       {"sync_start", 40, 2, false, 0},
    {"video_system", 42, 1, false, 0},      {"frame_rate", 44, 4, false, 8533333},
    {"aspect_ratio", 48, 1, false, 0},      {"input_type", 49, 1, false, 2},
    {"video_format", 50, 1, false, 2},      {"bit_resolution", 51, 1, false, 16},
    {"input_format", 52, 1, false, 2},      {"line_width", 54, 2, false, 1280},
    {"f0_height", 56, 2, false, 720},       {"f1_height", 58, 2, false, 720},
    {"hs_front_porch", 60, 2, false, 0},    {"hs_pulse_width", 62, 2, false, 0},
    {"hs_back_porch", 64, 2, false, 0},     {"f0_vs_front_porch", 66, 2, false, 0},
    {"f0_vs_pulse_width", 68, 2, false, 0}, {"f0_vs_back_porch", 70, 2, false, 0},
    {"f1_vs_front_porch", 72, 2, false, 0}, {"f1_vs_pulse_width", 74, 2, false, 0},
    {"f1_vs_back_porch", 76, 2, false, 0},  {"signal_locked", 78, 1, false, 0},
    {"freerun", 79, 1, false, 0},           {"pixel_freq", 80, 4, false, 74250000},
    {"video_signal_type", 84, 1, false, 3}, {"hdcp_content", 85, 1, false, 0},
    {"interlaced", 86, 1, false, 0},        {"format_name", 87, 64, true, 0},
};

// The audio driver's structure.
const DriverField kAin[] = {
    {"audio_src", 0, 32, true, 0}, {"audio_signal_type", 32, 1, false, 2}, {"sampling", 36, 4, false, 48000},
    {"channels", 40, 1, false, 2}, {"bit_width", 41, 1, false, 16},
};

// The record size is kept apart from the fields because it exceeds the end of the last one: 152
// against 151 for video, 44 against 42 for audio.
struct DriverFormat {
    const DriverField* fields;
    size_t count;
    size_t size;
};

DriverFormat FormatOf(RecordKind kind)
{
    if (kind == RecordKind::Vin) {
        return {kVin, sizeof(kVin) / sizeof(kVin[0]), 152};
    }
    return {kAin, sizeof(kAin) / sizeof(kAin[0]), 44};
}

std::string Describe(const char* what, size_t offset)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s at offset %zu", what, offset);
    return text;
}

}  // namespace

size_t RecordSize(RecordKind kind)
{
    return FormatOf(kind).size;
}

// There is no length parameter, so the caller must supply a whole record; DecodeStream ensures
// that by its loop condition.
DecodedRecord Decode(RecordKind kind, const uint8_t* bytes)
{
    const DriverFormat format = FormatOf(kind);
    DecodedRecord record;
    // Marks the bytes that belong to some field. Whatever stays unmarked after the loop is
    // padding, so the tables need no padding entries.
    std::vector<bool> covered(format.size, false);
    for (size_t i = 0; i < format.count; ++i) {
        const DriverField& field = format.fields[i];
        const uint8_t* p = bytes + field.offset;
        for (size_t b = 0; b < field.size; ++b) {
            covered[field.offset + b] = true;
        }
        if (field.text) {
            const void* zero = std::memchr(p, 0, field.size);
            if (zero == nullptr) {
                record.faults.push_back(std::string(field.name) + ": no terminating zero");
                record.texts[field.name] = std::string(reinterpret_cast<const char*>(p), field.size);
                // Without a terminator the whole field is the text, so there is no tail to check.
                continue;
            }
            const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p);
            record.texts[field.name] = std::string(reinterpret_cast<const char*>(p), length);
            // Begins at the terminator itself, which is 0 and passes. For "hdmi" in a 32-byte
            // field this looks at bytes 4 to 31.
            for (size_t b = length; b < field.size; ++b) {
                if (p[b] != 0) {
                    record.faults.push_back(std::string(field.name) + ": " +
                                            Describe("byte after the text", field.offset + b));
                    // One fault per field is enough; a leftover longer text would otherwise report
                    // each of its bytes.
                    break;
                }
            }
        } else {
            uint32_t value = 0;
            for (size_t b = 0; b < field.size; ++b) {
                // The cast comes before the shift because a plain byte is promoted to int, where
                // shifting by 24 could reach the sign bit. Bytes 00 05 give 0x0500, which is 1280.
                value |= static_cast<uint32_t>(p[b]) << (8 * b);  // little-endian
            }
            record.numbers[field.name] = value;
        }
    }
    for (size_t b = 0; b < format.size; ++b) {
        if (!covered[b] && bytes[b] != 0) {
            record.faults.push_back(Describe("padding not 0", b));
        }
    }
    return record;
}

std::vector<DecodedRecord> DecodeStream(RecordKind kind, const std::string& bytes,
                                        std::vector<std::string>* faults)
{
    const size_t size = RecordSize(kind);
    std::vector<DecodedRecord> records;
    size_t at = 0;
    // Stops before a partial record. With 310 bytes of video data, records start at 0 and 152, and
    // `at` ends at 304, leaving a piece of 6 bytes.
    for (; at + size <= bytes.size(); at += size) {
        records.push_back(Decode(kind, reinterpret_cast<const uint8_t*>(bytes.data()) + at));
    }
    // A null `faults` drops the report; the whole records are returned either way.
    if (at != bytes.size() && faults != nullptr) {
        faults->push_back("a piece of " + std::to_string(bytes.size() - at) +
                          " bytes after the last whole record");
    }
    return records;
}

DecodedRecord DefaultRecord(RecordKind kind)
{
    const DriverFormat format = FormatOf(kind);
    DecodedRecord record;
    for (size_t i = 0; i < format.count; ++i) {
        const DriverField& field = format.fields[i];
        if (field.text) {
            record.texts[field.name] = "unknown";
        } else {
            record.numbers[field.name] = field.defaultNumber;
        }
    }
    return record;
}

// ---- FIFO -------------------------------------------------------------------------------------

namespace {

// A FIFO in a fresh folder under the temporary directory; false when it cannot be made.
bool MakeFifo(std::string* folder, std::string* path)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/capgate-driver-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        return false;
    }
    *folder = buffer.data();
    *path = *folder + "/args";
    return mkfifo(path->c_str(), 0600) == 0;
}

void RemoveFifo(const std::string& folder, const std::string& path)
{
    if (!path.empty()) {
        unlink(path.c_str());
    }
    if (!folder.empty()) {
        rmdir(folder.c_str());
    }
}

}  // namespace

FifoDriver::FifoDriver() : m_reader(-1), m_ready(false)
{
    if (!MakeFifo(&m_folder, &m_path)) {
        return;
    }
    // Opening the read end without blocking succeeds with no writer yet; the module's
    // write-only open then finds a reader.
    m_reader = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_ready = m_reader >= 0;
}

FifoDriver::~FifoDriver()
{
    Close();
    RemoveFifo(m_folder, m_path);
}

void FifoDriver::Close()
{
    if (m_reader >= 0) {
        close(m_reader);
        m_reader = -1;
    }
}

std::string FifoDriver::Drain()
{
    std::string bytes;
    if (m_reader < 0) {
        return bytes;
    }
    char chunk[4096];
    for (;;) {
        // Records may straddle two reads: 26 video records take 3952 of the 4096 bytes, so the
        // next one is split. Appending to one string joins them again before decoding.
        const ssize_t n = read(m_reader, chunk, sizeof chunk);
        if (n > 0) {
            bytes.append(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EAGAIN: nothing more; 0: no writer
        }
    }
    return bytes;
}

// ---- an action for later ---------------------------------------------------------------------

LateAction::LateAction(unsigned ms, std::function<void()> action) : m_leaving(false), m_ran(false)
{
    // The thread starts with every signal blocked: the mask is inherited from this one.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    m_thread = std::thread([this, ms, action] {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_wake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_leaving; })) {
            return;
        }
        action();
        m_ran = true;
    });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

LateAction::~LateAction()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_leaving = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool LateAction::Ran()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ran;
}

// ---- a FIFO without reader ---------------------------------------------------------------------

ReaderlessFifo::ReaderlessFifo(unsigned rescueMs) : m_ready(false), m_rescueReader(-1)
{
    if (!MakeFifo(&m_folder, &m_path)) {
        return;
    }
    m_ready = true;
    m_rescue.reset(new LateAction(rescueMs, [this] {
        std::lock_guard<std::mutex> guard(m_lock);
        m_rescueReader = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }));
}

ReaderlessFifo::~ReaderlessFifo()
{
    m_rescue.reset();
    if (m_rescueReader >= 0) {
        close(m_rescueReader);
    }
    RemoveFifo(m_folder, m_path);
}

bool ReaderlessFifo::Rescued()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rescueReader >= 0;
}

// ---- a driver that stopped reading ------------------------------------------------------------

StalledDriver::StalledDriver(unsigned rescueMs)
{
    if (m_fifo.Ok()) {
        m_rescue.reset(new LateAction(rescueMs, [this] {
            std::lock_guard<std::mutex> guard(m_lock);
            m_fifo.Close();
        }));
    }
}

StalledDriver::~StalledDriver()
{
    m_rescue.reset();
}

std::string StalledDriver::Resume()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fifo.Drain();
}

bool StalledDriver::Rescued()
{
    return m_rescue && m_rescue->Ran();
}

}  // namespace CapgateTest
