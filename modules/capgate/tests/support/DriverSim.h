// The capture drivers' side of an arguments file, for tests.
//
// FifoDriver stands in for a driver's /proc file: a FIFO whose read end the "driver" holds
// open without blocking, so that the module's write-only open finds a reader and every
// write can be read back. Each write of a record (far below PIPE_BUF) arrives whole.
// Closing the read end plays a driver that has gone away: the next write meets no reader.
//
// ReaderlessFifo is a driver's FIFO that nobody has opened for reading.
//
// The decoders read a record the way the driver does, field by field at the driver's own
// offsets (written out here from the driver's structure, not taken from the module), and
// report every byte that breaks the format: padding that is not 0, text without its
// terminating zero or with bytes after it, a stream that is not whole records.
#pragma once

#include <sys/resource.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace CapgateTest {

enum class RecordKind { Vin, Ain };

size_t RecordSize(RecordKind kind);

struct DecodedRecord {
    std::map<std::string, uint32_t> numbers;
    std::map<std::string, std::string> texts;
    std::vector<std::string> faults;  // empty for a well-formed record
};

// One record of exactly RecordSize(kind) bytes.
DecodedRecord Decode(RecordKind kind, const uint8_t* bytes);

// A stream of records as the driver receives them; a trailing piece shorter than a record is
// reported in `faults`.
std::vector<DecodedRecord> DecodeStream(RecordKind kind, const std::string& bytes,
                                        std::vector<std::string>* faults);

// The record every driver expects after a reset, as field values.
DecodedRecord DefaultRecord(RecordKind kind);

class FifoDriver {
public:
    FifoDriver();  // a FIFO in a fresh folder under the temporary directory
    ~FifoDriver();
    FifoDriver(const FifoDriver&) = delete;
    FifoDriver& operator=(const FifoDriver&) = delete;

    bool Ok() const { return m_ready; }
    const std::string& Path() const { return m_path; }
    // Everything written to the file since the last call (never blocks).
    std::string Drain();
    // The driver goes away: its read end is closed, the FIFO stays.
    void Close();

private:
    std::string m_folder;
    std::string m_path;
    int m_reader;
    bool m_ready;
};

// A FIFO with no reader. A writer that opens it blocking would wait for ever; so that a
// test of such an open ends either way, the FIFO lets a blocked open go after `rescueMs`
// by opening a read end then (and the test sees the open succeed, which it does not
// expect). The wait ends early when the object goes.
class ReaderlessFifo {
public:
    explicit ReaderlessFifo(unsigned rescueMs);
    ~ReaderlessFifo();
    ReaderlessFifo(const ReaderlessFifo&) = delete;
    ReaderlessFifo& operator=(const ReaderlessFifo&) = delete;

    bool Ok() const { return m_ready; }
    const std::string& Path() const { return m_path; }
    // True when a blocked open had to be let go.
    bool Rescued();

private:
    std::string m_folder;
    std::string m_path;
    bool m_ready;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_leaving;
    int m_rescueReader;
    std::thread m_rescuer;
};

// Caps the size of files this process writes (RLIMIT_FSIZE), which makes the kernel cut a
// write at the cap: a real short write on a regular file. SIGXFSZ is ignored meanwhile so
// that a write past the cap fails instead of ending the process. Both are put back by the
// destructor.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool Ok() const { return m_ok; }
    void Restore();

private:
    struct rlimit m_saved;
    void (*m_savedHandler)(int);
    bool m_ok;
};

}  // namespace CapgateTest
