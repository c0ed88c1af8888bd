// TCP relay loop: every accepted local connection is paired with its own
// connection to the target and bytes are copied both ways.
//
// All sockets are non-blocking and each direction of a pair holds at most one
// chunk that its receiver has not taken yet; while it does, the relay stops
// reading from that direction's source. A slow receiver therefore slows down
// only its own sender, and no byte is ever dropped. An end of stream on one
// side is passed on as a shutdown for writing towards the partner; the pair
// closes when both directions have ended or one of them fails, or when one
// direction has ended and neither has moved a byte for the linger time (a
// peer that neither reads nor closes must not hold its descriptors for ever).
// A socket that is not read for the time being (its chunk waits for the
// partner) is still watched for its peer's end of stream, hang-up or error, so
// that a peer that has gone while its partner was stuck counts as an ended
// direction too; its bytes are still read and passed on once the partner takes
// them. When a new connection is waiting and finds no descriptor left, the
// spare pipes go first and then the least recently active pair with an ended
// direction gives way, so that finished clients whose target neither reads nor
// closes do not lock new ones out for the linger time.
//
// Listening uses the largest backlog the system allows, and every pass takes
// connections until the queue is empty, so that a burst of clients is not
// dropped by a full accept queue.
//
// On Linux the chunk normally moves through a kernel pipe (splice), so the
// bytes never enter user space; the plain user-buffer copy serves when no pipe
// is available or the kernel refuses to splice these sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <memory>
#include <vector>

#include "EventPoll.h"
#include "LoopTables.h"
#include "Output.h"
#include "Relay.h"
#include "Sockets.h"

namespace Portrelay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 1000;        // longest timed wait for accepting to resume
constexpr int kRoundsPerEvent = 16;  // chunks moved per readiness report, for fairness
constexpr size_t kSparePipes = 32;
// The receiver's segment size is checked again after this many reads.
constexpr unsigned kReadsPerSizing = 64;
// After running out of descriptors, accepting waits this long unless a pair
// closes earlier.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The system's largest listen backlog (a larger one is cut to it anyway).
int ListenBacklog()
{
    std::ifstream in("/proc/sys/net/core/somaxconn");
    long value = 0;
    if (in >> value && value > 0) {
        return value > INT_MAX ? INT_MAX : static_cast<int>(value);
    }
    return SOMAXCONN;
}

bool IsResourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool IsDescriptorShortage(int error)
{
    return error == EMFILE || error == ENFILE;
}

struct Pipe {
    int read = -1;
    int write = -1;
    bool Valid() const { return read >= 0; }
    void Close()
    {
        if (read >= 0) {
            ::close(read);
        }
        if (write >= 0) {
            ::close(write);
        }
        read = write = -1;
    }
};

// Empty pipes for the splice path, reused so that a busy relay does not create
// and close a pipe per chunk.
class PipePool {
public:
    explicit PipePool(int capacity) : m_capacity(capacity) {}
    ~PipePool() { Trim(); }
    PipePool(const PipePool&) = delete;
    PipePool& operator=(const PipePool&) = delete;

    bool Take(Pipe& pipe)
    {
        if (!m_spare.empty()) {
            pipe = m_spare.back();
            m_spare.pop_back();
            return true;
        }
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            return false;
        }
        pipe.read = fds[0];
        pipe.write = fds[1];
        if (m_capacity > 65536) {
            ::fcntl(pipe.write, F_SETPIPE_SZ, m_capacity);
        }
        return true;
    }
    // The pipe must be empty.
    void Give(Pipe& pipe)
    {
        if (m_spare.size() < kSparePipes) {
            m_spare.push_back(pipe);
            pipe = Pipe();
        } else {
            pipe.Close();
        }
    }
    // Closes the spare pipes; false when there was none.
    bool Trim()
    {
        const bool any = !m_spare.empty();
        for (Pipe& p : m_spare) {
            p.Close();
        }
        m_spare.clear();
        return any;
    }

private:
    int m_capacity;
    std::vector<Pipe> m_spare;
};

// One direction of a pair: bytes read from `from`, written to `to`.
struct Direction {
    int from = -1;
    int to = -1;
    size_t pending = 0;              // bytes read from `from` that `to` has not taken yet
    Pipe pipe;                       // holds the pending bytes on the splice path...
    std::unique_ptr<char[]> buffer;  // ...or here, from `offset`, on the copy path
                                     // (each held only while bytes wait)
    size_t offset = 0;
    bool ended = false;     // end of stream read from `from`
    bool endSeen = false;   // `from` reported its peer's end (or a failure) while not read
    bool passedOn = false;  // `to` shut down for writing after the last byte
    size_t readSize = 0;    // bytes asked for per read (0: not sized yet)
    unsigned readsSinceSizing = 0;

    bool WantsRead() const { return !ended && pending == 0; }
    // Not read for the time being: `from` is watched for its peer's end only.
    bool WatchesEnd() const { return !ended && !endSeen && pending > 0; }
    bool Over() const { return ended || endSeen; }
};

// The local connection and its target connection (the entry's descriptors, in
// that order). Once a direction has ended the pair lingers: it enters the
// tables' order of recent activity, from which it may give way.
struct Pair : LoopEntry<Pair> {
    Pair(int localFd, int targetFd) : local(localFd), target(targetFd)
    {
        fds[0] = local;
        fds[1] = target;
        up.from = down.to = local;
        up.to = down.from = target;
    }
    ~Pair()
    {
        for (Direction* d : {&up, &down}) {
            d->pipe.Close();  // may still hold bytes nobody will take
        }
    }

    const int local;
    const int target;
    bool connecting = true;
    Direction up;            // local -> target
    Direction down;          // target -> local
    uint32_t localMask = 0;  // registered interest; 0 means not registered
    uint32_t targetMask = 0;
    Clock::time_point lastActive{};  // while lingering
};

enum class Step { Done, Blocked, Failed };

// What freeing descriptors for a new connection achieved.
enum class Freed { Now, AfterSweep, NoneWaiting, Nothing };

class TcpRelay {
public:
    TcpRelay(int service, const RelayOptions& options)
        : m_service(service), m_options(options), m_pipes(options.packetSize),
          m_useSplice(options.useSplice), m_targetSocket{"TCP", &m_options.over, options.recvBuffer,
                                                         options.sendBuffer},
          m_linger(std::chrono::milliseconds(options.tcpLingerMs)), m_output(m_poll)
    {}

    ~TcpRelay()
    {
        m_scratch.Close();
        if (m_reserved >= 0) {
            ::close(m_reserved);
        }
        ::close(m_service);
    }

    int Run();

private:
    void AcceptReady();
    bool Shortage(int error);
    Freed FreeDescriptors(int error);
    bool ConnectionWaits() const;
    void ReportShortage(int error);
    void OpenTarget(int local);
    void FinishConnect(Pair* p);
    size_t ReadSize(int to) const;
    void Handle(Pair* p, const EventPoll::Event& ev);
    void Pump(Pair* p, Direction& d);
    Step Read(Pair* p, Direction& d);
    Step Flush(Pair* p, Direction& d);
    Step Forward(Pair* p, Direction& d, size_t size);
    void PassOnEnd(Pair* p, Direction& d);
    void MarkClosing(Pair* p);
    void UpdateInterest(Pair* p);
    bool Apply(int fd, uint32_t& current, uint32_t wanted);
    void Sweep();
    void Linger(Pair* p);
    void Active(Pair* p);
    void ExpireLingering();
    void PauseAccepting();
    void ResumeAccepting();
    int WaitTimeout() const;

    int m_service;
    RelayOptions m_options;
    EventPoll m_poll;
    PipePool m_pipes;
    Pipe m_scratch;                        // empty between chunks on the splice path
    std::unique_ptr<char[]> m_readBuffer;  // the copy path's chunk, shared by all pairs
    bool m_useSplice;
    TargetSocketOptions m_targetSocket;
    // Every pair under both its descriptors; lingering pairs in order of last
    // activity; pairs that close at the end of the pass.
    LoopTables<Pair> m_pairs;
    int m_reserved = -1;  // the next pair's target socket, made before accepting
    bool m_acceptPaused = false;
    bool m_acceptAfterSweep = false;  // a pair gave way: accept again once it is closed
    bool m_shortageReported = false;
    Clock::time_point m_resumeAt{};
    Clock::duration m_linger;
    Clock::time_point m_now{};
    bool m_moved = false;  // bytes moved while handling the current event
    OutputInterest m_output;
};

int TcpRelay::Run()
{
    if (!m_poll.IsOpen()) {
        std::fprintf(stderr, "(TCP) Select error: %s\n", ErrorText(errno).c_str());
        return 1;
    }
    if (::listen(m_service, ListenBacklog()) != 0) {
        std::fprintf(stderr, "Listen on service socket error (TCP): %s\n", ErrorText(errno).c_str());
        return 1;
    }
    m_poll.Add(m_service, EventPoll::kRead);
    for (;;) {
        m_output.BeforeWait();  // progress lines leave whenever the loop would wait
        const int n = m_poll.Wait(WaitTimeout());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "(TCP) Select error: %s\n", ErrorText(errno).c_str());
            return 1;
        }
        m_now = Clock::now();
        if (m_acceptPaused && m_now >= m_resumeAt) {
            ResumeAccepting();
        }
        for (int i = 0; i < n; ++i) {
            const EventPoll::Event& ev = m_poll[i];
            if (ev.fd == m_service) {
                if (!m_acceptPaused) {
                    AcceptReady();
                }
                continue;
            }
            Pair* p = m_pairs.Lookup(ev.fd);
            if (p && !p->sweeping) {
                Handle(p, ev);
            }
        }
        ExpireLingering();
        Sweep();
        // Connections that waited for the descriptors of pairs that gave way.
        while (m_acceptAfterSweep) {
            m_acceptAfterSweep = false;
            AcceptReady();
            Sweep();
        }
    }
}

// Only a pause in accepting and the oldest lingering pair are timed.
// Otherwise the wait has no limit: a pass woken by the clock would find
// nothing to do, and arming that timer before every sleep costs a busy relay
// a measurable share of its time.
int TcpRelay::WaitTimeout() const
{
    const Pair* oldest = m_pairs.Oldest();
    if (!m_acceptPaused && !oldest) {
        return -1;
    }
    const Clock::time_point now = Clock::now();
    long long ms = LLONG_MAX;
    if (m_acceptPaused) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_resumeAt - now).count();
        ms = left < kWaitMs ? left : kWaitMs;
    }
    if (oldest) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(oldest->lastActive + m_linger - now)
                .count() +
            1;
        if (left < ms) {
            ms = left;
        }
    }
    return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Enters a pair with an ended direction into the linger order.
void TcpRelay::Linger(Pair* p)
{
    if (p->listed || p->sweeping) {
        return;
    }
    Active(p);
}

// Bytes moved on a lingering pair: its time starts again.
void TcpRelay::Active(Pair* p)
{
    m_pairs.Touch(p);  // to the most recent end
    p->lastActive = m_now;
}

void TcpRelay::ExpireLingering()
{
    while (m_pairs.Oldest() && m_pairs.Oldest()->lastActive + m_linger <= m_now) {
        Pair* p = m_pairs.Oldest();
        std::fflush(stdout);
        std::fprintf(stderr, "(TCP) Socket %d idle since one direction ended, closed!\n", p->local);
        MarkClosing(p);  // leaves the linger order
    }
}

void TcpRelay::PauseAccepting()
{
    if (!m_acceptPaused) {
        m_acceptPaused = true;
        m_poll.Remove(m_service);
    }
    m_resumeAt = Clock::now() + kAcceptPause;
    m_pipes.Trim();  // spare pipes hold descriptors that connections need more
}

void TcpRelay::ResumeAccepting()
{
    if (!m_acceptPaused) {
        return;
    }
    m_acceptPaused = false;
    m_poll.Add(m_service, EventPoll::kRead);
}

// Out of descriptors for a new connection: spare pipes are closed (the accept is
// tried again at once), else the least recently active pair with an ended
// direction gives way. That pair is closed in the sweep at the end of the pass,
// not here: events of this pass may still name its descriptors, which the new
// connection would take over. Other shortages (memory) make accepting pause.
Freed TcpRelay::FreeDescriptors(int error)
{
    if (!IsDescriptorShortage(error)) {
        return Freed::Nothing;
    }
    if (m_pipes.Trim()) {
        return Freed::Now;
    }
    if (!ConnectionWaits()) {
        return Freed::NoneWaiting;
    }
    Pair* p = m_pairs.Oldest();
    if (!p) {
        return Freed::Nothing;
    }
    std::fflush(stdout);
    std::fprintf(stderr,
                 "(TCP) Socket %d idle since one direction ended, closed to free descriptors for a new "
                 "connection!\n",
                 p->local);
    MarkClosing(p);  // leaves the linger order
    m_acceptAfterSweep = true;
    return Freed::AfterSweep;
}

// accept() reports EMFILE whether or not a connection is queued (and the next
// pair's target socket is made before accepting), so a pair gives way, and a
// refusal is reported, only for a connection that is really there.
bool TcpRelay::ConnectionWaits() const
{
    pollfd listener{m_service, POLLIN, 0};
    int n;
    do {
        n = ::poll(&listener, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (listener.revents & POLLIN) != 0;
}

// Handles an accept that lacks `error`'s resource; true when it may be tried
// again at once. With no connection queued the pass just ends: the listener
// stays in the poll set and the next connection tries again.
bool TcpRelay::Shortage(int error)
{
    switch (FreeDescriptors(error)) {
    case Freed::Now:
        return true;
    case Freed::AfterSweep:
    case Freed::NoneWaiting:
        return false;
    case Freed::Nothing:
        break;
    }
    ReportShortage(error);
    return false;
}

void TcpRelay::ReportShortage(int error)
{
    // Connections stay queued until descriptors free up; say so once.
    if (!m_shortageReported) {
        std::fprintf(stderr, "(TCP) Accept local service connection fail! %s\n", ErrorText(error).c_str());
    }
    m_shortageReported = true;
    PauseAccepting();
}

// Takes connections until the queue is empty (or descriptors run out).
void TcpRelay::AcceptReady()
{
    while (!m_acceptPaused) {
        // The target socket is made before the connection is taken: without a
        // descriptor for it, the connection waits in the queue instead of being
        // accepted only to be closed again.
        if (m_reserved < 0) {
            m_reserved = NewSocket(SOCK_STREAM);
            if (m_reserved < 0 && IsResourceShortage(errno)) {
                if (Shortage(errno)) {
                    continue;
                }
                return;
            }
        }
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const int fd =
            ::accept4(m_service, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;
            }
            if (IsResourceShortage(error)) {
                if (Shortage(error)) {
                    continue;
                }
                return;
            }
            std::fprintf(stderr, "(TCP) Accept local service connection fail! %s\n",
                         ErrorText(error).c_str());
            continue;
        }
        m_shortageReported = false;
        std::fprintf(
            stdout,
            "(TCP) Got a new local service connection, from %s:%u, creating the target (remote) connection "
            "now... \n",
            DottedAddress(from.sin_addr).c_str(), static_cast<unsigned>(ntohs(from.sin_port)));
        OpenTarget(fd);
    }
}

void TcpRelay::OpenTarget(int local)
{
    const int target = CreateTargetSocket(SOCK_STREAM, m_targetSocket, m_reserved);
    m_reserved = -1;
    bool started = false;
    if (target < 0) {
        if (IsResourceShortage(errno)) {
            PauseAccepting();
        }
    } else {
        // A non-blocking connect interrupted by a signal goes on in the background.
        const int rc =
            ::connect(target, reinterpret_cast<const sockaddr*>(&m_options.target), sizeof m_options.target);
        if (rc == 0 || errno == EINPROGRESS || errno == EINTR) {
            std::fprintf(stdout,
                         "(TCP) New connection fd %d, target connection socket fd %d, connecting...\n", local,
                         target);
            Pair* p = m_pairs.Enter(std::make_unique<Pair>(local, target));
            UpdateInterest(p);  // the local side's data waits until the target is up
            started = true;
        } else {
            const int error = errno;
            std::fflush(stdout);
            std::fprintf(stderr, "Fail to connect target (%s) with error: %s\n", "TCP",
                         ErrorText(error).c_str());
            ::close(target);
        }
    }
    if (!started) {
        std::fflush(stdout);
        std::fprintf(
            stderr, "(TCP) Since could not create target socket, the local connection is forced to close!\n");
        ::close(local);
    }
}

void TcpRelay::FinishConnect(Pair* p)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(p->target, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "(TCP) Target connection failed! socket fd %d. Error: %s\n", p->target,
                     ErrorText(error).c_str());
        MarkClosing(p);
        return;
    }
    std::fprintf(stdout, "(TCP) Target connection established, socket fd %d.\n", p->target);
    p->connecting = false;
    UpdateInterest(p);
}

// Bytes to ask for per read towards `to`: whole segments of that connection.
// A chunk that ends in a part of a segment makes the kernel send the part as a
// small segment of its own, which costs as much to send, pace and receive as a
// full one; so a read asks for the largest multiple of the receiving side's
// segment size that the packet size allows. The segment size grows as the
// peer's window opens and may shrink with the path, so Read takes it again
// every kReadsPerSizing reads.
size_t TcpRelay::ReadSize(int to) const
{
    return WholeSegmentsOf(to, static_cast<size_t>(m_options.packetSize));
}

void TcpRelay::Handle(Pair* p, const EventPoll::Event& ev)
{
    if (p->connecting) {
        if (ev.fd == p->target) {
            FinishConnect(p);
        }
        return;
    }
    const bool isLocal = ev.fd == p->local;
    Direction& fromFd = isLocal ? p->up : p->down;
    Direction& intoFd = isLocal ? p->down : p->up;
    m_moved = false;
    if (ev.readable && fromFd.WantsRead()) {
        Pump(p, fromFd);
    } else if (ev.peerEnded && !fromFd.ended) {
        // Not read now: the end is noted (and no longer watched); the bytes
        // before it are still read once the partner has taken the chunk.
        fromFd.endSeen = true;
    }
    if (!p->sweeping && ev.writable && intoFd.pending > 0) {
        Pump(p, intoFd);
    }
    if (p->sweeping) {
        return;
    }
    if (p->up.Over() || p->down.Over()) {
        if (!p->listed) {
            Linger(p);
        } else if (m_moved) {
            Active(p);
        }
    }
    UpdateInterest(p);
}

void TcpRelay::Pump(Pair* p, Direction& d)
{
    for (int round = 0; round < kRoundsPerEvent && !p->sweeping; ++round) {
        if (d.pending > 0 && Flush(p, d) != Step::Done) {
            return;
        }
        if (d.ended) {
            PassOnEnd(p, d);
            return;
        }
        if (Read(p, d) != Step::Done) {
            return;
        }
    }
}

Step TcpRelay::Read(Pair* p, Direction& d)
{
    if (d.readSize == 0 || ++d.readsSinceSizing >= kReadsPerSizing) {
        d.readsSinceSizing = 0;
        d.readSize = ReadSize(d.to);
    }
    const size_t want = d.readSize;
    if (m_useSplice && (m_scratch.Valid() || m_pipes.Take(m_scratch))) {
        for (;;) {
            errno = 0;
            const ssize_t n =
                ::splice(d.from, nullptr, m_scratch.write, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                // Hand the chunk straight on; what the receiver does not take now stays
                // in this pipe, which then belongs to the direction until drained.
                m_moved = true;
                d.pending = static_cast<size_t>(n);
                d.pipe = m_scratch;
                m_scratch = Pipe();
                return Flush(p, d) == Step::Failed ? Step::Failed : Step::Done;
            }
            if (n == 0) {
                break;  // end of stream: reported below
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return Step::Blocked;
            }
            if (errno == EINVAL || errno == ENOSYS) {
                m_useSplice = false;  // this kernel cannot splice these sockets
                m_scratch.Close();
                m_pipes.Trim();
                return Read(p, d);
            }
            break;  // a receive failure: reported below
        }
    } else {
        if (!m_readBuffer) {
            m_readBuffer = std::make_unique<char[]>(static_cast<size_t>(m_options.packetSize));
        }
        for (;;) {
            errno = 0;
            const ssize_t n = ::recv(d.from, m_readBuffer.get(), want, 0);
            if (n > 0) {
                m_moved = true;
                return Forward(p, d, static_cast<size_t>(n));
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return Step::Blocked;
            }
            break;
        }
    }
    const int error = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "(TCP) Socket %d receive error, closed! %s\n", d.from, ErrorText(error).c_str());
    if (error == 0) {
        d.ended = true;  // a clean end: the other direction goes on
        PassOnEnd(p, d);
        return Step::Blocked;
    }
    MarkClosing(p);
    return Step::Failed;
}

// Copy path: sends a chunk from the shared read buffer; only what the receiver
// refuses is copied into a buffer of the direction's own.
Step TcpRelay::Forward(Pair* p, Direction& d, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(d.to, m_readBuffer.get() + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        const int error = n < 0 ? errno : EPIPE;
        std::fflush(stdout);
        std::fprintf(stderr, "(TCP) Socket %d send error, closed! %s\n", d.to, ErrorText(error).c_str());
        MarkClosing(p);
        return Step::Failed;
    }
    if (sent < size) {
        d.pending = size - sent;
        d.offset = 0;
        d.buffer = std::make_unique<char[]>(d.pending);
        std::memcpy(d.buffer.get(), m_readBuffer.get() + sent, d.pending);
    }
    return Step::Done;
}

Step TcpRelay::Flush(Pair* p, Direction& d)
{
    while (d.pending > 0) {
        ssize_t n;
        if (d.pipe.Valid()) {
            n = ::splice(d.pipe.read, nullptr, d.to, nullptr, d.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        } else {
            n = ::send(d.to, d.buffer.get() + d.offset, d.pending, MSG_NOSIGNAL);
        }
        if (n > 0) {
            m_moved = true;
            d.pending -= static_cast<size_t>(n);
            d.offset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Step::Blocked;
        }
        const int error = n < 0 ? errno : EPIPE;
        std::fflush(stdout);
        std::fprintf(stderr, "(TCP) Socket %d send error, closed! %s\n", d.to, ErrorText(error).c_str());
        MarkClosing(p);
        return Step::Failed;
    }
    d.offset = 0;
    d.buffer.reset();
    if (d.pipe.Valid()) {
        if (!m_scratch.Valid()) {
            m_scratch = d.pipe;
            d.pipe = Pipe();
        } else {
            m_pipes.Give(d.pipe);
        }
    }
    return Step::Done;
}

void TcpRelay::PassOnEnd(Pair* p, Direction& d)
{
    if (d.passedOn || d.pending > 0) {
        return;
    }
    ::shutdown(d.to, SHUT_WR);
    d.passedOn = true;
    if (p->up.passedOn && p->down.passedOn) {
        MarkClosing(p);
    }
}

// The pair leaves the linger order at once and closes in the sweep.
void TcpRelay::MarkClosing(Pair* p)
{
    m_pairs.MarkForSweep(p);
}

void TcpRelay::UpdateInterest(Pair* p)
{
    uint32_t local = 0;
    uint32_t target = 0;
    if (p->connecting) {
        target = EventPoll::kWrite;
    } else {
        if (p->up.WantsRead()) {
            local |= EventPoll::kRead;
        } else if (p->up.WatchesEnd()) {
            local |= EventPoll::kPeerEnd;
        }
        if (p->down.pending > 0) {
            local |= EventPoll::kWrite;
        }
        if (p->down.WantsRead()) {
            target |= EventPoll::kRead;
        } else if (p->down.WatchesEnd()) {
            target |= EventPoll::kPeerEnd;
        }
        if (p->up.pending > 0) {
            target |= EventPoll::kWrite;
        }
    }
    // A descriptor the poll set refuses would never be reported: give up the pair.
    if (!Apply(p->local, p->localMask, local) || !Apply(p->target, p->targetMask, target)) {
        MarkClosing(p);
    }
}

// A descriptor with nothing to wait for is taken out of the poll set, so that a
// hang-up it can no longer act on is not reported over and over.
bool TcpRelay::Apply(int fd, uint32_t& current, uint32_t wanted)
{
    if (current == wanted) {
        return true;
    }
    bool ok = true;
    if (wanted == 0) {
        m_poll.Remove(fd);
    } else if (current == 0) {
        ok = m_poll.Add(fd, wanted);
    } else {
        ok = m_poll.Modify(fd, wanted);
    }
    current = ok ? wanted : 0;
    return ok;
}

void TcpRelay::Sweep()
{
    if (m_pairs.Sweep()) {
        ResumeAccepting();  // descriptors were freed
    }
}

}  // namespace

int RunTcpRelay(int serviceFd, const RelayOptions& options)
{
    TcpRelay relay(serviceFd, options);
    return relay.Run();
}

}  // namespace Portrelay
