// A simulated modem on a pseudo-terminal, for the tests of the serial layer and the tool.
//
// The test owns the master side and hands the slave path to the code under test. The modem
// plays a transcript: it waits for an expected command, then sends the answer in parts,
// each after its delay. Every byte the other side writes is recorded with the monotonic
// time it arrived.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ModemchatTest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pseudo-terminal pair. The test keeps a descriptor of its own on the slave side (the
// "holder"): the line settings live on while the tool opens and closes the port, the test
// can read them back, and the master never sees a hang-up between two runs.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return m_master; }
    int holder() const { return m_holder; }
    const std::string& slave_path() const { return m_slavePath; }

    struct termios Settings() const;
    void SetSettings(const struct termios& settings);

private:
    int m_master = -1;
    int m_holder = -1;
    std::string m_slavePath;
};

struct AnswerPart {
    int delay_ms;  // after the previous part (the first: after the command arrived)
    std::string bytes;
};

struct Exchange {
    std::string expect;  // empty: answers at once, without waiting for anything
    std::vector<AnswerPart> answer;
    std::function<void()> on_match;  // runs in the modem's thread before the answer is queued
    bool endless = false;            // send answer[0] again and again, every answer[0].delay_ms
};

struct Received {
    Clock::time_point at;
    std::string bytes;
};

class SimModem {
public:
    explicit SimModem(Pty& pty);
    ~SimModem();
    SimModem(const SimModem&) = delete;
    SimModem& operator=(const SimModem&) = delete;

    // The transcript; with `repeat` it starts over after its last exchange. Call before Start.
    void Play(std::vector<Exchange> script, bool repeat = false);
    void Start();
    void Stop();

    std::vector<Received> Log() const;
    std::string AllReceived() const;
    std::size_t Matched() const;
    // Waits until `count` exchanges have matched; false on time-out.
    bool WaitMatched(std::size_t count, milliseconds timeout) const;

private:
    struct Outgoing {
        Clock::time_point due;
        std::string bytes;
        bool endless;
        int interval_ms;
        std::string original;  // what an endless part sends each time
    };

    void Run();
    void Consume(const std::string& bytes, Clock::time_point at);

    Pty& m_pty;
    std::vector<Exchange> m_script;
    bool m_repeat = false;
    std::size_t m_next = 0;
    std::string m_unmatched;
    std::vector<Outgoing> m_outgoing;  // in sending order

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Received> m_log;
    std::size_t m_matched = 0;

    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    bool m_running = false;
};

// Result of running a program to its end.
struct RunResult {
    int status = -1;  // exit status, or -signal
    std::string out;
    std::string err;
    Clock::time_point started;
    Clock::time_point ended;
    bool timed_out = false;
};

// How a program is run besides its arguments.
struct RunOptions {
    // The reading end of standard output is closed before the program writes anything:
    // every write to it fails with EPIPE (or kills the program with SIGPIPE).
    bool stdout_reader_gone = false;
    // Set to the program's process id right after it started (0 before), for tests that
    // signal it while it runs.
    std::atomic<int>* pid = nullptr;
};

// Runs `program` with `args` (argv[0] is `argv0`), standard input from /dev/null, standard
// output and error collected. Killed after `limit`. `emulator`, when not empty, runs the
// program (user-mode emulation of a cross build). The program starts with the default
// action for SIGPIPE, SIGTERM, SIGINT and SIGHUP, whatever the test process was given.
RunResult RunProgram(const std::string& program, const std::string& argv0,
                     const std::vector<std::string>& args, milliseconds limit,
                     const std::string& emulator = "", const RunOptions& options = {});

}  // namespace ModemchatTest
