// The capture drivers' side of an arguments file, for tests.
//
// FifoDriver stands in for a driver's /proc file: a FIFO whose read end the "driver" holds
// open without blocking, so that the module's write-only open finds a reader and every
// write can be read back. Each write of a record (far below PIPE_BUF) arrives whole.
// Closing the read end plays a driver that has gone away: the next write meets no reader.
//
// ReaderlessFifo is a driver's FIFO that nobody has opened for reading; StalledDriver one
// whose driver stays attached but has stopped reading it.
//
// The decoders read a record the way the driver does, field by field at the driver's own
// offsets (written out here from the driver's structure, not taken from the module), and
// report every byte that breaks the format: padding that is not 0, text without its
// terminating zero or with bytes after it, a stream that is not whole records.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// Runs `action` once, on a thread of its own, `ms` after construction, unless the object
// goes first: the destructor ends the wait at once (and waits for an action already
// running). The thread blocks every signal, so that a signal a test raises for the process
// reaches the test's own thread. It is how a fixture lets a blocked call go so that a test
// of the fault ends either way.
class LateAction {
public:
    LateAction(unsigned ms, std::function<void()> action);
    ~LateAction();
    LateAction(const LateAction&) = delete;
    LateAction& operator=(const LateAction&) = delete;

    // True once the action has run.
    bool Ran();

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_leaving;
    bool m_ran;
    std::thread m_thread;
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
    int m_rescueReader;
    std::unique_ptr<LateAction> m_rescue;
};

// A driver that stays attached but has stopped reading: its read end is open and nothing
// is read, so the hand-overs fill the FIFO (64 KiB: 416 video records) and a write that
// then blocks would wait for ever. So that a test of such a write ends either way, the
// driver goes away after `rescueMs` (its read end closes, and a blocked write fails with
// EPIPE); Rescued() then tells the test it had to. Resume() is the driver reading again.
class StalledDriver {
public:
    explicit StalledDriver(unsigned rescueMs);
    ~StalledDriver();
    StalledDriver(const StalledDriver&) = delete;
    StalledDriver& operator=(const StalledDriver&) = delete;

    bool Ok() const { return m_fifo.Ok(); }
    const std::string& Path() const { return m_fifo.Path(); }
    // Everything written since it stopped (or since the last call), read at once; empty
    // once it had to go away.
    std::string Resume();
    // True when a blocked write had to be let go.
    bool Rescued();

private:
    std::mutex m_lock;
    FifoDriver m_fifo;
    std::unique_ptr<LateAction> m_rescue;
};

}  // namespace CapgateTest
