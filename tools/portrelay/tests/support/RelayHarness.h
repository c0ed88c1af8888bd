// Test harness for portrelay: runs the program as a child process with its
// output captured in files, and provides loopback peers (echo, sink and
// scripted servers) and small socket helpers with deadlines.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Program.h"
#include "vesper_testsupport/Loopback.h"
#include "vesper_testsupport/UniqueFd.h"
#include "vesper_testsupport/WaitUntil.h"

namespace PortrelayTest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string ProgramPath();

// FreePort(SOCK_STREAM or SOCK_DGRAM): a port of 127.0.0.1 that was free a moment ago.
using VesperTest::FreePort;

struct ChildOptions {
    std::vector<std::string> args;  // without argv[0]
    std::string netns;              // run inside this named network namespace
    long nofile = 0;                // RLIMIT_NOFILE for the child (0: inherit)
    bool inProcess = false;         // run RunProgram in the forked child instead of exec
    Portrelay::ProgramHooks hooks;  // for inProcess runs
    bool stdoutPipe = false;        // standard output is a pipe that the test reads (or not)
    bool stderrPipe = false;        // standard error is a pipe of its own that the test reads (or not)
};

// Options that run the program with `args`, everything else as by default.
ChildOptions WithArgs(std::vector<std::string> args);
// Options of a relay from 127.0.0.1:listen to 127.0.0.1:target, over TCP, or
// over UDP when `udp` ("--udp" first).
ChildOptions RelayOptions(uint16_t listen, uint16_t target, bool udp = false);

// The program running in a child process. Standard output and standard error
// go to files of their own, read back at any time.
class Child {
public:
    explicit Child(const ChildOptions& options);
    ~Child();  // kills and reaps the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until the stream contains `text` (true) or the deadline passes.
    bool WaitStdout(const std::string& text, milliseconds timeout = seconds(20)) const;
    bool WaitStderr(const std::string& text, milliseconds timeout = seconds(20)) const;
    // Waits until `text` occurs at least `count` times.
    bool WaitCount(bool onStdout, const std::string& text, size_t count,
                   milliseconds timeout = seconds(20)) const;
    // Exit status after the child ended by itself; -1 on timeout, 128+signal
    // after a signal.
    int WaitExit(milliseconds timeout = seconds(20));
    // Stops the child (SIGTERM, then SIGKILL if it has not ended 10 seconds later) and
    // reaps it.
    void Kill();
    bool Running();
    // Number of descriptors the child holds open.
    int OpenDescriptors() const;
    // The reading end of the standard output pipe (ChildOptions::stdoutPipe), or -1.
    int StdoutPipe() const { return m_pipe; }
    // The reading end of the standard error pipe (ChildOptions::stderrPipe), or -1.
    int StderrPipe() const { return m_errPipe; }
    // Stops the child (SIGSTOP) and waits until it is seen stopped; SIGCONT resumes it.
    bool StopAndWait() const;
    // Resident memory of the child, in bytes: now, and the most it ever had.
    long ResidentBytes() const { return StatusBytes("VmRSS"); }
    long PeakResidentBytes() const { return StatusBytes("VmHWM"); }
    // CPU time (user + system) the child has used so far, in seconds.
    double CpuSeconds() const;
    // The state letter of the child's /proc/<pid>/stat ('T' when stopped), '?'
    // when unknown.
    char State() const;
    // Times the child has gone to sleep so far (voluntary context switches of
    // its main thread); -1 when unknown.
    long Sleeps() const;
    // True when the program runs under an emulator process (cross builds), whose
    // own threads and timers then show in the figures above.
    bool Emulated() const { return m_emulated; }

private:
    pid_t m_pid = -1;
    bool m_emulated = false;
    bool m_reaped = false;
    int m_status = 0;
    long StatusBytes(const char* key) const;
    int m_pipe = -1;
    int m_errPipe = -1;
    std::string m_dir;
};

size_t Count(const std::string& haystack, const std::string& needle);

// WaitUntil(condition, timeout): for counters that other threads move.
using VesperTest::WaitUntil;

// ---- sockets --------------------------------------------------------------------------
using Fd = VesperTest::UniqueFd;
using VesperTest::LocalPort;
using VesperTest::Loopback;
// Connects to 127.0.0.1:port, retrying while the port refuses, until timeout.
Fd ConnectTcp(uint16_t port, milliseconds timeout = seconds(20));
// Connects once; the socket is non-blocking.
Fd ConnectTcpNonBlocking(uint16_t port);
// A UDP socket bound to `address` (host order) and `port`.
Fd BindUdp(uint16_t port = 0, uint32_t address = INADDR_LOOPBACK);

bool WriteAll(int fd, const void* data, size_t size, milliseconds timeout = seconds(30));
bool WriteAll(int fd, const std::string& data, milliseconds timeout = seconds(30));
// Reads exactly `size` bytes; false on end of stream, error or timeout.
bool ReadExactly(int fd, std::string& out, size_t size, milliseconds timeout = seconds(30));
// Reads until end of stream; false on error or timeout.
bool ReadToEnd(int fd, std::string& out, milliseconds timeout = seconds(30));
// True when the peer closed (end of stream or reset) within the timeout.
bool WaitPeerClosed(int fd, milliseconds timeout = seconds(20));
// One datagram, or false on timeout.
bool ReceiveDatagram(int fd, std::string& out, milliseconds timeout, sockaddr_in* from = nullptr);
bool SendDatagram(int fd, uint16_t port, const std::string& data);

std::string Pattern(size_t size, uint32_t seed);

// ---- servers --------------------------------------------------------------------------
// A TCP server on 127.0.0.1 running each accepted connection through `handler`
// on its own thread. Stops (and joins) on destruction.
class ThreadedTcpServer {
public:
    using Handler = std::function<void(int fd)>;
    // `address` in host order; the loopback address by default.
    explicit ThreadedTcpServer(Handler handler, uint16_t port = 0, uint32_t address = INADDR_LOOPBACK);
    ~ThreadedTcpServer();
    uint16_t Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }

private:
    void AcceptLoop();
    Handler m_handler;
    Fd m_listener;
    Fd m_wake;
    uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
    std::atomic<bool> m_stop{false};
};

// A TCP echo server for many connections at once (one epoll thread). At end of
// stream it sends what is left, shuts down writing and closes.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    uint16_t Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }
    int Ended() const { return m_ended.load(); }

private:
    void Loop();
    Fd m_listener;
    Fd m_epoll;
    Fd m_wake;
    uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_ended{0};
    std::thread m_thread;
};

// A UDP server that answers every datagram with `prefix` + the datagram.
class UdpEchoServer {
public:
    explicit UdpEchoServer(std::string prefix = std::string(), uint16_t port = 0,
                           uint32_t address = INADDR_LOOPBACK);
    ~UdpEchoServer();
    uint16_t Port() const { return m_port; }
    int Received() const { return m_received.load(); }
    // Source port of the last datagram received (the relay's target socket).
    uint16_t LastSourcePort() const { return m_lastSource.load(); }

private:
    void Loop();
    std::string m_prefix;
    Fd m_socket;
    Fd m_wake;
    uint16_t m_port = 0;
    std::atomic<int> m_received{0};
    std::atomic<uint16_t> m_lastSource{0};
    std::thread m_thread;
};

// Raises this process's RLIMIT_NOFILE soft limit to at least `wanted` (up to the
// hard limit); returns the soft limit in force.
long RaiseFileLimit(long wanted);

bool IsRoot();

// Runs `fn` on a thread of its own that has joined the named network
// namespace; sockets it creates stay in that namespace. Returns false (and
// does not run `fn`) when the namespace cannot be joined.
bool InNetns(const std::string& name, const std::function<void()>& fn);

}  // namespace PortrelayTest
