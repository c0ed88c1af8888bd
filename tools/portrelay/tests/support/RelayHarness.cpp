/*
 * Gives relay tests a forked child process under observation, deadline-bound socket calls, and
 * in-process peers for the relay to talk to. A test typically builds ChildOptions, constructs a
 * Child from them, connects through the relay with the socket helpers, and checks captured output,
 * /proc figures or server counters. The blocking-style helpers turn a timeout into one
 * steady-clock deadline that all their retries share. Each server runs background threads that
 * sleep until a socket or an eventfd is ready; its destructor writes that eventfd and then joins.
 * Servers share only atomic counters with the test thread while they run.
 */
#include "RelayHarness.h"

#include "vesper_testsupport/Child.h"
#include "vesper_testsupport/ReadFile.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace PortrelayTest {

// gcov's counter writer, present in coverage builds only.
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace {

// An in-process child ends with _exit (the test process's own exit handlers must
// not run twice), which skips the counters of a coverage build: they are
// written here, after closing the relay's descriptors and lifting the limit, which
// a child limited to a handful of descriptors would otherwise lack for the files.
void WriteCoverageCounters()
{
    // The symbol is weak, so its address is null when no coverage runtime is linked in, and the
    // function then does nothing.
    if (!__gcov_dump) {
        return;
    }
    rlimit limit{};
    // The cap at 65536 keeps the closing loop short when the soft limit is huge or unlimited. With
    // a soft limit of 1024 the loop closes 3 to 1023; descriptors 0 to 2 stay open.
    const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                          ? static_cast<long>(limit.rlim_cur)
                          : 65536;
    for (long fd = 3; fd < last; ++fd) {
        ::close(static_cast<int>(fd));
    }
    limit.rlim_cur = limit.rlim_max;  // a limit of three leaves none even then
    ::setrlimit(RLIMIT_NOFILE, &limit);
    __gcov_dump();
}

}  // namespace

namespace {

// Cuts the remaining time to whole milliseconds and never goes negative, because poll takes a
// negative timeout as "wait forever". With 1.9 ms left it gives 1, and past the deadline 0, so
// poll still looks once without waiting.
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for readiness until the deadline, working out the remaining time again after each
// interrupting signal so that signals cannot stretch the wait. True also covers a hang-up or error
// on the descriptor, since poll reports those unasked; the caller's next send or recv tells which
// it was.
bool WaitFd(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, RemainingMs(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

std::string ProgramPath()
{
    return PORTRELAY_BINARY;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& haystack, const std::string& needle)
{
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// ---- child process ---------------------------------------------------------------------

ChildOptions WithArgs(std::vector<std::string> args)
{
    ChildOptions options;
    options.args = std::move(args);
    return options;
}

ChildOptions RelayOptions(uint16_t listen, uint16_t target, bool udp)
{
    ChildOptions options;
    if (udp) {
        options.args.push_back("--udp");
    }
    options.args.insert(options.args.end(), {"--listen", "127.0.0.1:" + std::to_string(listen), "--to",
                                             "127.0.0.1:" + std::to_string(target)});
    return options;
}

// Everything the child needs (paths, argument vector, pipes, namespace descriptor) is prepared
// before the fork. Setup failures in the child show only as exit codes: 120 when an output file or
// /dev/null cannot be opened, 121 when the namespace cannot be joined, 127 when exec fails. If
// fork itself fails, m_pid is -1, which Running and Kill treat as no child.
Child::Child(const ChildOptions& options)
{
    char pattern[] = "/tmp/portrelay-test-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    // Without a directory of its own the child's files land directly in /tmp; the destructor
    // recognises that value and then removes nothing.
    m_dir = dir ? dir : "/tmp";
    const std::string outPath = m_dir + "/stdout";
    const std::string errPath = m_dir + "/stderr";

    std::vector<std::string> argvText;
    // A cross build runs the program through the same emulator as the tests.
    const std::string emulator = PORTRELAY_EMULATOR;
    m_emulated = !emulator.empty() && !options.inProcess;
    if (m_emulated) {
        argvText.push_back(emulator);
    }
    argvText.push_back(ProgramPath());
    for (const auto& a : options.args) {
        argvText.push_back(a);
    }
    // These pointers lead into the strings of argvText, so that vector must be complete before
    // this loop and must not change afterwards. The closing null is required by exec and is left
    // out of the count given to RunProgram.
    std::vector<char*> argv;
    for (auto& a : argvText) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    // If the pipe cannot be made both ends stay -1, and the child's output goes to the file
    // instead. Close-on-exec does not affect the child's stream, because dup2 clears that flag on
    // the copy.
    if (options.stdoutPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
    }
    int errPipeFds[2] = {-1, -1};
    if (options.stderrPipe && ::pipe2(errPipeFds, O_CLOEXEC) != 0) {
        errPipeFds[0] = errPipeFds[1] = -1;
    }
    int nsFd = -1;
    if (!options.netns.empty()) {
        nsFd = ::open(("/run/netns/" + options.netns).c_str(), O_RDONLY | O_CLOEXEC);
    }

    // Text still buffered in stdio would be copied by fork, and an in-process child would then
    // flush the test's own output into the captured files.
    std::fflush(stdout);
    std::fflush(stderr);
    m_pid = ::fork();
    if (m_pid == 0) {
        // The files are created even when a pipe takes the stream; the file then simply stays
        // empty, so Stdout and Stderr show nothing of piped output.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) {
            ::_exit(120);
        }
        ::dup2(in, 0);
        ::dup2(pipeFds[1] >= 0 ? pipeFds[1] : out, 1);
        ::dup2(errPipeFds[1] >= 0 ? errPipeFds[1] : err, 2);
        // Joining has to come before the descriptors from 3 upwards are closed, as nsFd is one of
        // them.
        if (!options.netns.empty() && (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0)) {
            ::_exit(121);
        }
        // Nothing of the test process may leak into the relay.
        ::close_range(3, ~0U, 0);
        ::signal(SIGPIPE, SIG_DFL);
        // The limit is lowered only after the setup above, whose opens would fail under a very
        // small one.
        if (options.nofile > 0) {
            rlimit r{static_cast<rlim_t>(options.nofile), static_cast<rlim_t>(options.nofile)};
            rlimit old{};
            ::getrlimit(RLIMIT_NOFILE, &old);
            // Only the soft limit drops. Keeping the hard limit is what allows
            // WriteCoverageCounters to raise the soft limit again at the end.
            r.rlim_max = old.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
        // The hooks are objects in this process's memory and would not survive an exec, so they
        // take effect only here. _exit does not flush stdio, hence the explicit flushes, and these
        // must come before the counters are written.
        if (options.inProcess) {
            const int rc =
                Portrelay::RunProgram(static_cast<int>(argv.size() - 1), argv.data(), options.hooks);
            std::fflush(stdout);
            std::fflush(stderr);
            WriteCoverageCounters();
            ::_exit(rc);
        }
        // The emulator may be a bare command name, so it is looked up in PATH; the program itself
        // is run by its exact path.
        if (!emulator.empty()) {
            ::execvp(argv[0], argv.data());
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (nsFd >= 0) {
        ::close(nsFd);
    }
    // The parent must give up its copy of the writing end, or a reader of m_pipe would never see
    // end of stream after the child exits.
    if (pipeFds[1] >= 0) {
        ::close(pipeFds[1]);
    }
    m_pipe = pipeFds[0];
    if (errPipeFds[1] >= 0) {
        ::close(errPipeFds[1]);
    }
    m_errPipe = errPipeFds[0];
}

// The child is ended first, so nothing writes to the files any more, and the files go before the
// directory because rmdir removes only an empty one.
Child::~Child()
{
    Kill();
    if (m_pipe >= 0) {
        ::close(m_pipe);
    }
    if (m_errPipe >= 0) {
        ::close(m_errPipe);
    }
    if (m_dir != "/tmp") {
        ::unlink((m_dir + "/stdout").c_str());
        ::unlink((m_dir + "/stderr").c_str());
        ::rmdir(m_dir.c_str());
    }
}

std::string Child::Stdout() const
{
    return VesperTest::ReadFile(m_dir + "/stdout");
}
std::string Child::Stderr() const
{
    return VesperTest::ReadFile(m_dir + "/stderr");
}

bool Child::WaitCount(bool onStdout, const std::string& text, size_t count, milliseconds timeout) const
{
    // Output files offer no readiness event; poll them gently.
    return WaitUntil([&] { return Count(onStdout ? Stdout() : Stderr(), text) >= count; }, timeout,
                     milliseconds(5));
}

bool Child::WaitStdout(const std::string& text, milliseconds timeout) const
{
    return WaitCount(true, text, 1, timeout);
}
bool Child::WaitStderr(const std::string& text, milliseconds timeout) const
{
    return WaitCount(false, text, 1, timeout);
}

// Polls with WNOHANG every 2 ms, so even a zero timeout checks once. The status is kept in
// m_status, so later calls give the same answer after the child was reaped here or in Running. An
// exit with 3 gives 3; death by SIGKILL gives 128 + 9 = 137. After a timeout the child is
// untouched and the call can be repeated.
int Child::WaitExit(milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!m_reaped) {
        const pid_t r = ::waitpid(m_pid, &m_status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            break;
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    if (WIFEXITED(m_status)) {
        return WEXITSTATUS(m_status);
    }
    if (WIFSIGNALED(m_status)) {
        return 128 + WTERMSIG(m_status);
    }
    return -1;
}

// Not a pure query: when the child has ended, this reaps it and keeps the status for a later
// WaitExit.
bool Child::Running()
{
    if (m_reaped || m_pid <= 0) {
        return false;
    }
    const pid_t r = ::waitpid(m_pid, &m_status, WNOHANG);
    if (r == m_pid) {
        m_reaped = true;
        return false;
    }
    return true;
}

void Child::Kill()
{
    // The guard matters beyond saving work: kill with pid -1 would signal every process this user
    // may signal, and the number of a reaped child may already belong to another process. It also
    // makes a second call, such as the destructor's, do nothing.
    if (m_pid <= 0 || m_reaped) {
        return;
    }
    // SIGTERM first, so that a program of a coverage build writes its counters (a stopped
    // child is continued to take it); SIGKILL for one that has not ended a while later.
    ::kill(m_pid, SIGTERM);
    ::kill(m_pid, SIGCONT);
    // A -1 here means the child has not been reaped yet, so SIGKILL follows. That signal cannot be
    // caught or ignored, which is why the next wait has no deadline.
    if (WaitExit(seconds(10)) == -1 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {}
    }
    m_reaped = true;
}

// kill returns before the stop has necessarily taken effect, so the state is polled until it reads
// 'T'. A child that has already ended never shows that letter, and the call then gives up after 10
// seconds.
bool Child::StopAndWait() const
{
    if (::kill(m_pid, SIGSTOP) != 0) {
        return false;
    }
    // /proc offers no event for a stop.
    return WaitUntil([this] { return State() == 'T'; }, seconds(10), milliseconds(2));
}

int Child::OpenDescriptors() const
{
    return VesperTest::ProcOpenFds(m_pid);
}

long Child::Sleeps() const
{
    return VesperTest::ProcStatusNumber(m_pid, "voluntary_ctxt_switches");
}

// The kernel gives these figures in units of 1024 bytes, so 2048 becomes 2097152. A negative
// reading is passed on as -1 rather than scaled.
long Child::StatusBytes(const char* key) const
{
    const long kib = VesperTest::ProcStatusNumber(m_pid, key);
    return kib < 0 ? -1 : kib * 1024;
}

char Child::State() const
{
    return VesperTest::ProcState(m_pid);
}

double Child::CpuSeconds() const
{
    return VesperTest::ProcCpuSeconds(m_pid);
}

// ---- sockets --------------------------------------------------------------------------

Fd ConnectTcp(uint16_t port, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Each attempt takes a new socket, because POSIX leaves the state of a socket unspecified
        // after a failed connect. Any failure is retried, not just a refusal, and the deadline is
        // checked only between attempts, so at least one is made.
        Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = Loopback(port);
        if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            return s;
        }
        if (Clock::now() >= deadline) {
            return Fd();
        }
        std::this_thread::sleep_for(milliseconds(10));  // the relay is still starting
    }
}

Fd ConnectTcpNonBlocking(uint16_t port)
{
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(port);
    // EINPROGRESS is the normal answer while the handshake runs and counts as success here. The
    // returned socket may therefore not be connected yet; its final result shows once it becomes
    // writable.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        return Fd();
    }
    return s;
}

Fd BindUdp(uint16_t port, uint32_t address)
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = VesperTest::Ipv4Address(address, port);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return Fd();
    }
    return s;
}

// Sends first and waits only when the socket buffer is full. MSG_DONTWAIT keeps the deadline in
// force even on a blocking socket, and MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE that would end the test process. After false, part of the data may already have gone
// out. A size of zero succeeds without touching the socket.
bool WriteAll(int fd, const void* data, size_t size, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFd(fd, POLLOUT, deadline)) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& data, milliseconds timeout)
{
    return WriteAll(fd, data.data(), data.size(), timeout);
}

// What arrived before a failure stays in `out`, so a test can look at a short read.
bool ReadExactly(int fd, std::string& out, size_t size, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    out.clear();
    char buf[65536];
    while (out.size() < size) {
        if (!WaitFd(fd, POLLIN, deadline)) {
            return false;
        }
        // Never asks for more than is still missing, so bytes after `size` stay in the socket for
        // the next read. For 70000 bytes the first call asks for 65536, and once those are in, the
        // next asks for 4464.
        const size_t want = size - out.size() < sizeof buf ? size - out.size() : sizeof buf;
        const ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        return false;
    }
    return true;
}

// Ends well only when recv returns 0, the peer's orderly end of stream; a reset gives false. `out`
// keeps whatever came before a failure.
bool ReadToEnd(int fd, std::string& out, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    out.clear();
    char buf[65536];
    for (;;) {
        if (!WaitFd(fd, POLLIN, deadline)) {
            return false;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            return true;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;
        }
        return false;
    }
}

// Reads and throws away any data still queued, since the end of stream shows only behind it.
// Unlike ReadToEnd, a reset counts as closed too.
bool WaitPeerClosed(int fd, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    char buf[4096];
    for (;;) {
        if (!WaitFd(fd, POLLIN, deadline)) {
            return false;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            return true;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return true;
        }
    }
}

bool ReceiveDatagram(int fd, std::string& out, milliseconds timeout, sockaddr_in* from)
{
    const auto deadline = Clock::now() + timeout;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    std::vector<char> buf(70000);
    for (;;) {
        if (!WaitFd(fd, POLLIN, deadline)) {
            return false;
        }
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const ssize_t n =
            ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
        // Zero is a valid result here: an empty datagram, not an end of stream as on TCP.
        if (n >= 0) {
            out.assign(buf.data(), static_cast<size_t>(n));
            if (from) {
                *from = a;
            }
            return true;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
    }
}

bool SendDatagram(int fd, uint16_t port, const std::string& data)
{
    sockaddr_in a = Loopback(port);
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
}

// Fills the string from a xorshift generator, so equal arguments give equal bytes and a shorter
// pattern is a prefix of a longer one with the same seed. Both ends of a test can thus build the
// expected data without sharing it.
std::string Pattern(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    // The added 1 keeps seed 0 from starting at zero, a state the shifts could never leave. Seed 0
    // starts at 1, the first round makes it 270369 (hex 42021), and the first byte is its low
    // part, hex 21.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// ---- servers --------------------------------------------------------------------------

namespace {
Fd ListenLoopback(uint16_t port, int backlog, uint32_t address = INADDR_LOOPBACK)
{
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Address reuse lets a fixed port be bound again while old connections on it are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = VesperTest::Ipv4Address(address, port);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), backlog) != 0) {
        return Fd();
    }
    return s;
}
}  // namespace

ThreadedTcpServer::ThreadedTcpServer(Handler handler, uint16_t port, uint32_t address)
    : m_handler(std::move(handler)), m_listener(ListenLoopback(port, 128, address)),
      m_wake(::eventfd(0, EFD_CLOEXEC))
{
    // Port 0 lets the kernel choose, so the real number is read back from the bound socket. The
    // thread starts last, when every member it uses is set.
    m_port = LocalPort(m_listener.get());
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

// The acceptor sleeps in poll without a timeout, so setting m_stop would not wake it; the eventfd
// does. It is joined before the workers because it alone adds to m_workers. Joining a worker waits
// for its handler to return, so a handler must not wait forever on a connection the test still
// holds open.
ThreadedTcpServer::~ThreadedTcpServer()
{
    m_stop = true;
    const uint64_t one = 1;
    if (::write(m_wake.get(), &one, sizeof one) < 0) {}
    m_acceptor.join();
    for (auto& w : m_workers) {
        w.join();
    }
}

void ThreadedTcpServer::AcceptLoop()
{
    while (!m_stop) {
        pollfd p[2] = {{m_listener.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            continue;
        }
        // Checked before the listener, so a stop request wins over connections that are still
        // waiting.
        if (p[1].revents) {
            return;
        }
        const int fd = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++m_accepted;
        // The worker owns the descriptor and closes it once the handler returns; a handler must
        // not close it itself, since the number could by then belong to another connection.
        m_workers.emplace_back([this, fd] {
            m_handler(fd);
            ::close(fd);
        });
    }
}

EchoServer::EchoServer()
    : m_listener(ListenLoopback(0, 4096)), m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_wake(::eventfd(0, EFD_CLOEXEC))
{
    // The listener must be non-blocking because Loop accepts until accept4 fails; a blocking one
    // would hang the single thread after the last waiting client.
    m_port = LocalPort(m_listener.get());
    ::fcntl(m_listener.get(), F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_listener.get();
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_listener.get(), &ev);
    ev.data.fd = m_wake.get();
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_wake.get(), &ev);
    m_thread = std::thread([this] { Loop(); });
}

EchoServer::~EchoServer()
{
    const uint64_t one = 1;
    if (::write(m_wake.get(), &one, sizeof one) < 0) {}
    m_thread.join();
}

// Runs all connections on one thread, so `conns` needs no lock. A connection is watched either for
// input or, while it has unsent bytes, for output only. It is not read in that state, so a client
// that does not read its echo is held back and at most one buffer of 65536 bytes is kept for it.
void EchoServer::Loop()
{
    struct Conn {
        std::string pending;
        bool ended = false;
    };
    std::map<int, Conn> conns;
    std::vector<epoll_event> events(256);
    char buf[65536];
    auto arm = [&](int fd, const Conn& c) {
        epoll_event ev{};
        // Watching for output only while something is pending matters: an idle socket is nearly
        // always writable, and level-triggered epoll would report it without pause.
        ev.events = (c.pending.empty() ? EPOLLIN : EPOLLOUT);
        ev.data.fd = fd;
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, fd, &ev);
    };
    // Closing the descriptor also takes it out of the epoll set. The map entry is destroyed here,
    // so callers must not use their Conn reference afterwards.
    auto finish = [&](int fd) {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        conns.erase(fd);
        ++m_ended;
    };
    for (;;) {
        // An interrupted wait returns -1, which skips the loop below and waits again. Ready
        // descriptors beyond the 256 slots are reported by the next call.
        const int n = ::epoll_wait(m_epoll.get(), events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<size_t>(i)].data.fd;
            if (fd == m_wake.get()) {
                // Connections still open at shutdown are closed here without being added to
                // m_ended.
                for (auto& c : conns) {
                    ::close(c.first);
                }
                return;
            }
            if (fd == m_listener.get()) {
                for (;;) {
                    const int c = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) {
                        break;
                    }
                    ++m_accepted;
                    conns[c];
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.fd = c;
                    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, c, &ev);
                }
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end()) {
                continue;
            }
            Conn& c = it->second;
            if (!c.pending.empty()) {
                const ssize_t w = ::send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
                if (w > 0) {
                    c.pending.erase(0, static_cast<size_t>(w));
                }
                // A full socket buffer only means trying again later; any other error means the
                // client is gone, so its unsent bytes are dropped with the connection.
                if (w < 0 && errno != EAGAIN) {
                    ::close(fd);
                    conns.erase(it);
                    ++m_ended;
                    continue;
                }
                if (c.pending.empty() && c.ended) {
                    finish(fd);
                    continue;
                }
                arm(fd, c);
                continue;
            }
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r > 0) {
                const ssize_t w = ::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
                // A failed send counts as nothing sent, so the whole block becomes pending and a
                // real error shows at the next attempt. If 65536 bytes were read and 40000 sent,
                // the last 25536 are kept.
                const size_t sent = w > 0 ? static_cast<size_t>(w) : 0;
                if (sent < static_cast<size_t>(r)) {
                    c.pending.assign(buf + sent, static_cast<size_t>(r) - sent);
                }
                arm(fd, c);
            } else if (r == 0 || errno != EAGAIN) {
                finish(fd);
            }
        }
    }
}

UdpEchoServer::UdpEchoServer(std::string prefix, uint16_t port, uint32_t address)
    : m_prefix(std::move(prefix)), m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      m_wake(::eventfd(0, EFD_CLOEXEC))
{
    // Binding comes before the port is read back, so that a port of 0 is already replaced by the
    // number the kernel chose.
    sockaddr_in a = VesperTest::Ipv4Address(address, port);
    if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        m_socket.reset();
    }
    m_port = LocalPort(m_socket.get());
    m_thread = std::thread([this] { Loop(); });
}

UdpEchoServer::~UdpEchoServer()
{
    const uint64_t one = 1;
    if (::write(m_wake.get(), &one, sizeof one) < 0) {}
    m_thread.join();
}

// Serves one datagram at a time until the eventfd is written.
void UdpEchoServer::Loop()
{
    std::vector<char> buf(70000);
    for (;;) {
        pollfd p[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            continue;
        }
        if (p[1].revents) {
            return;
        }
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(m_socket.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            continue;
        }
        // Both values are updated before the answer goes out, so a client that has its answer
        // finds its datagram already counted.
        ++m_received;
        m_lastSource = ntohs(from.sin_port);
        std::string answer = m_prefix + std::string(buf.data(), static_cast<size_t>(n));
        ::sendto(m_socket.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

// Never lowers a limit that is already high enough. An unprivileged process with soft 1024 and
// hard 4096 that wants 10000 is refused 10000, falls back to 4096 and returns 4096, so callers
// must compare the result with what they asked for.
long RaiseFileLimit(long wanted)
{
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < static_cast<rlim_t>(wanted)) {
        rlimit want = r;
        want.rlim_cur = static_cast<rlim_t>(wanted);
        if (want.rlim_max < want.rlim_cur) {
            want.rlim_max = want.rlim_cur;  // root may raise the hard limit
        }
        if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
            // A refused setrlimit changes neither value, so the soft limit is raised separately
            // here, as far as the old hard limit allows.
            want.rlim_max = r.rlim_max;
            want.rlim_cur = r.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &want);
        }
        ::getrlimit(RLIMIT_NOFILE, &r);
    }
    return static_cast<long>(r.rlim_cur);
}

bool IsRoot()
{
    return ::geteuid() == 0;
}

bool InNetns(const std::string& name, const std::function<void()>& fn)
{
    bool joined = false;
    // setns moves only the calling thread, so a short-lived thread leaves the test's own threads
    // where they are and nothing has to be switched back. An exception leaving `fn` would end the
    // process, as it cannot cross the thread boundary.
    std::thread worker([&] {
        Fd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (ns.get() < 0 || ::setns(ns.get(), CLONE_NEWNET) != 0) {
            return;
        }
        joined = true;
        fn();
    });
    // The join makes the plain bool readable here without an atomic, and keeps the captured
    // references valid for as long as the thread runs.
    worker.join();
    return joined;
}

}  // namespace PortrelayTest
