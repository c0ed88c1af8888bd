#include "ZorvanLink.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <utility>

#include "Descriptors.h"
#include "Log.h"
#include "NameLookup.h"
#include "Net.h"

namespace Interactions {

namespace {

constexpr int kSocketBufferSize = 65536;
constexpr int kSocketTimeoutSeconds = 15;
constexpr int kSocketRetryMs = 2000;
constexpr int kConnectRetryMs = 3000;
constexpr int kNetworkRetryMs = 3000;
constexpr int kFullLogAttempts = 5;  // attempts logged in full before the suppression line
constexpr int kBrokenAfter = 2;      // failures in a row after which the link reports broken
// A name lookup ends after this long at the latest, whatever the resolver's own time-outs and
// tries add up to (the system's lookup gave up after two tries of 5 s on a silent server).
constexpr int kResolveLimitMs = 10000;
// Slices used only when no wake descriptor could be made.
constexpr int kFallbackReadSliceMs = 10;
constexpr int kFallbackPendingSliceMs = 5;
constexpr int kFallbackWaitSliceMs = 100;
// Reader steps (a frame, or a header) done per hold of the lock when many frames came in
// one receive.
constexpr int kStepsPerLock = 64;

}  // namespace

ZorvanLink::ZorvanLink(std::string name, std::string host, uint16_t port, std::string clientId)
    : m_name(std::move(name)), m_host(std::move(host)), m_port(port), m_clientId(std::move(clientId)),
      m_socket(-1), m_failures(0), m_wakeAtFree(0), m_state(WorkerState::Idle), m_errorKind(""),
      m_errorText(""), m_session(0), m_broken(true), m_pending(false), m_lastHeartbeat(Clock::now()),
      m_resetRequest(false), m_started(false)
{}

ZorvanLink::~ZorvanLink()
{
    Stop();
}

// ---- scripts' side ----------------------------------------------------------------------

ZorvanLink::Status ZorvanLink::GetStatus()
{
    VESPERLIB::CriticalLock::Scoped guard(m_lock);
    return Status{m_state, m_errorKind, m_errorText, m_pending.load(std::memory_order_acquire)};
}

ZorvanLink::Status ZorvanLink::GetStatusAndFrame(uint8_t* frame, size_t* size)
{
    VESPERLIB::CriticalLock::Scoped guard(m_lock);
    *size = CopyFront(frame);
    return Status{m_state, m_errorKind, m_errorText, *size != 0};
}

size_t ZorvanLink::CopyPendingFrame(uint8_t* out)
{
    // Under the lock: a new connection discards the pending frame under the same lock.
    VESPERLIB::CriticalLock::Scoped guard(m_lock);
    return CopyFront(out);
}

size_t ZorvanLink::CopyFront(uint8_t* out) const
{
    const size_t size = m_frames.FrontSize();
    if (size != 0) {
        std::memcpy(out, m_frames.Front(), size);
    }
    return size;
}

void ZorvanLink::ClearPending()
{
    {
        VESPERLIB::CriticalLock::Scoped guard(m_lock);
        if (m_frames.Empty()) {
            return;
        }
        m_frames.Pop();
        m_pending.store(!m_frames.Empty(), std::memory_order_release);
        // The worker is woken only when it waits for this; a worker reading the socket
        // goes on by itself.
        if (m_wakeAtFree == 0 || (m_frames.Free() < m_wakeAtFree && !m_frames.Empty())) {
            return;
        }
        m_wakeAtFree = 0;
    }
    m_wake.Notify();
}

int ZorvanLink::GetCurrentSession()
{
    VESPERLIB::CriticalLock::Scoped guard(m_lock);
    return m_broken ? -1 : m_session;
}

int ZorvanLink::GetTimeToLastHeartbeat()
{
    VESPERLIB::CriticalLock::Scoped guard(m_lock);
    if (m_state != WorkerState::Normal) {
        return 0;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastHeartbeat).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool ZorvanLink::Start()
{
    if (m_started) {
        return true;
    }
    m_started = true;
    {
        // Seen at once by the scripts, not only when the worker gets to run.
        VESPERLIB::CriticalLock::Scoped guard(m_lock);
        m_state = WorkerState::Connecting;
    }
    if (!Go(this, 0)) {
        // No thread: nothing to stop later, and the object stays idle.
        m_started = false;
        VESPERLIB::CriticalLock::Scoped guard(m_lock);
        m_state = WorkerState::Idle;
    }
    return true;
}

bool ZorvanLink::Stop()
{
    if (m_started) {
        m_started = false;
        Terminate();
        Join();
        Final();
    }
    return true;
}

void ZorvanLink::UseNameServers(std::string servers)
{
    VESPERLIB::CriticalLock::Scoped guard(m_lock);
    m_nameServers = std::move(servers);
}

void ZorvanLink::Reset()
{
    m_resetRequest.store(true, std::memory_order_release);
    m_wake.Notify();
}

void ZorvanLink::Terminate()
{
    VESPERLIB::Thread::Terminate();
    m_wake.Notify();
}

ZorvanLink::SendResult ZorvanLink::SendFrame(const uint8_t* data, size_t size, bool heartbeat)
{
    // The send lock keeps the descriptor open and unused by others (the worker clears it
    // and closes it under this lock); the worker goes on receiving while a send waits.
    VESPERLIB::CriticalLock::Scoped sending(m_sendLock);
    if (heartbeat) {
        VESPERLIB::CriticalLock::Scoped guard(m_lock);
        m_lastHeartbeat = Clock::now();
    }
    const int sock = m_socket.load(std::memory_order_acquire);
    if (sock < 0) {
        return SendResult::NotConnected;
    }
    // The whole frame within the 15 s send timeout: a short send is completed, and a
    // send that cannot go on waits for room at most until the deadline (taken when the
    // first wait begins: a send that goes at once needs no clock).
    int64_t deadline = -1;
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL: a peer that has gone away must not kill the host with SIGPIPE.
        const ssize_t n = send(sock, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadline < 0) {
                deadline = Net::NowMs() + int64_t{kSocketTimeoutSeconds} * 1000;
            }
            if (Net::WaitFor(sock, POLLOUT, -1, deadline, kSocketTimeoutSeconds * 1000) == Net::Wait::Ready) {
                continue;
            }
        } else if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (sent != 0) {
            // Half a frame is on the wire: the server can no longer find frame
            // boundaries. End the connection; the worker sees it and reconnects.
            shutdown(sock, SHUT_RDWR);
        }
        return SendResult::Failed;
    }
    return SendResult::Sent;
}

// ---- worker -----------------------------------------------------------------------------

void ZorvanLink::SetFailure(const char* kind, const char* text)
{
    VESPERLIB::CriticalLock::Scoped guard(m_lock);
    m_errorKind = kind;
    m_errorText = text;
    m_state = WorkerState::Retrying;
}

bool ZorvanLink::WaitUnlessTerminated(int ms)
{
    const int64_t deadline = Net::NowMs() + ms;
    while (!IsTerminated()) {
        const Net::Wait w = Net::WaitFor(-1, 0, m_wake.Fd(), deadline, kFallbackWaitSliceMs);
        if (w == Net::Wait::TimedOut) {
            return !IsTerminated();
        }
        if (w == Net::Wait::Failed) {
            // poll() on our own descriptor failed: fall back to a plain sleep slice.
            usleep(static_cast<useconds_t>(kFallbackWaitSliceMs) * 1000u);
        }
    }
    return false;
}

void ZorvanLink::CloseSocket(int* sock)
{
    if (*sock < 0) {
        return;
    }
    // Not while a send uses it.
    VESPERLIB::CriticalLock::Scoped sending(m_sendLock);
    VESPERLIB::CriticalLock::Scoped guard(m_lock);
    if (m_socket.load(std::memory_order_relaxed) == *sock) {
        m_socket.store(-1, std::memory_order_release);
    }
    close(*sock);
    *sock = -1;
}

void ZorvanLink::BeginAttempt()
{
    if (m_failures == kFullLogAttempts) {
        Log(LogLevel::Err,
            "*** Too many connecting fail messages, depressed the messages until it connecting done.");
    }
    if (m_failures > kBrokenAfter) {
        VESPERLIB::CriticalLock::Scoped guard(m_lock);
        m_broken = true;
        m_errorKind = "BROKEN";
        m_errorText = "Connection broken";
        m_state = WorkerState::Error;
    }
}

ZorvanLink::Step ZorvanLink::ResolveHost(in_addr* address)
{
    std::string servers;
    {
        VESPERLIB::CriticalLock::Scoped guard(m_lock);
        servers = m_nameServers;
    }
    // A reset asked for before this attempt is void (as it is when receiving starts); one
    // asked for while the lookup waits on a nameserver abandons the lookup.
    m_resetRequest.store(false, std::memory_order_release);
    NameLookup lookup(m_host, servers);
    const int64_t deadline = Net::NowMs() + kResolveLimitMs;
    while (!lookup.Done()) {
        if (IsTerminated()) {
            return Step::Terminated;
        }
        if (m_resetRequest.load(std::memory_order_acquire)) {
            return Step::Reset;
        }
        const Net::Wait w = lookup.Wait(m_wake.Fd(), deadline, kFallbackWaitSliceMs);
        if (w == Net::Wait::TimedOut || w == Net::Wait::Failed) {
            break;
        }
    }
    if (IsTerminated()) {
        return Step::Terminated;
    }
    if (lookup.Found(address)) {
        Log(LogLevel::L3, "Resolved '%s'->'%s'", Shown(m_host).c_str(), Net::DottedAddress(*address).c_str());
        return Step::Done;
    }
    Log(LogLevel::L3, "Could not resolve '%s', assume it be an IP address.", Shown(m_host).c_str());
    return Net::ParseIPv4(m_host, address) ? Step::Done : Step::Failed;
}

int ZorvanLink::OpenSocket(bool logFully)
{
    // Never at 0-2, where the log could take it for a standard stream the host closed.
    const int sock =
        Descriptors::Create([] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
    if (sock < 0) {
        return -1;
    }
    const int bufferSize = kSocketBufferSize;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    if (logFully) {
        Log(LogLevel::L3, "Optimized socket sender/receiver socket buffer to %d", kSocketBufferSize);
    }
    timeval timeout{};
    timeout.tv_sec = kSocketTimeoutSeconds;
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (logFully) {
        Log(LogLevel::L3, "Set connection timeout to %d", kSocketTimeoutSeconds);
    }
    return sock;
}

ZorvanLink::Step ZorvanLink::ConnectWithin(int sock, const in_addr& address, int64_t deadlineMs)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(m_port);
    peer.sin_addr = address;
    // Non-blocking connect, bounded by the same 15 s as the send timeout, so that a stop
    // request does not have to wait for it.
    const int rc = connect(sock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    bool connected = rc == 0;
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        for (;;) {
            const Net::Wait w = Net::WaitFor(sock, POLLOUT, m_wake.Fd(), deadlineMs, kFallbackWaitSliceMs);
            if (IsTerminated()) {
                return Step::Terminated;
            }
            if (w == Net::Wait::Woken) {
                continue;
            }
            if (w == Net::Wait::Ready) {
                int error = 0;
                socklen_t length = sizeof error;
                connected = getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
            break;
        }
    }
    if (!connected) {
        return Step::Failed;
    }
    // Blocking from now on: sends are bounded by the send timeout, reads happen only after
    // poll() reported data.
    const int flags = fcntl(sock, F_GETFL);
    if (flags >= 0) {
        fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
    }
    return Step::Done;
}

ZorvanLink::Attempt ZorvanLink::RecordFailure(const char* kind, const char* text, int waitMs)
{
    ++m_failures;
    SetFailure(kind, text);
    return WaitUnlessTerminated(waitMs) ? Attempt::Failed : Attempt::Terminated;
}

ZorvanLink::Attempt ZorvanLink::ConnectOnce(int* socketOut)
{
    *socketOut = -1;
    BeginAttempt();
    const bool logFully = m_failures < kFullLogAttempts;

    in_addr address{};
    Step step = ResolveHost(&address);
    if (step == Step::Terminated) {
        return Attempt::Terminated;
    }
    if (step == Step::Reset) {
        return Attempt::Reset;
    }
    if (step == Step::Done) {
        if (logFully) {
            Log(LogLevel::L3, "Trying connect to ZORVAN interaction server at %s:%u...",
                Net::DottedAddress(address).c_str(), static_cast<unsigned>(m_port));
        }
        const int sock = OpenSocket(logFully);
        if (sock < 0) {
            if (logFully) {
                Log(LogLevel::Err, "Fail to create a TCP socket! (Wait 2 seconds)");
            }
            return RecordFailure("SOCKET", "Create socket fail", kSocketRetryMs);
        }
        step = ConnectWithin(sock, address, Net::NowMs() + int64_t{kSocketTimeoutSeconds} * 1000);
        if (step == Step::Done) {
            *socketOut = sock;
            return Attempt::Connected;
        }
        close(sock);
        if (step == Step::Terminated) {
            return Attempt::Terminated;
        }
    }
    // A failed connect, or a host that is neither a known name nor an address.
    if (logFully) {
        Log(LogLevel::Err, "Fail connect to ZORVAN interaction server! (Wait 3 seconds)");
    }
    return RecordFailure("CONNECT", "Connect server address fail", kConnectRetryMs);
}

bool ZorvanLink::QueueFrame()
{
    if (m_frames.Push(m_reader.Data(), m_reader.Size())) {
        m_pending.store(true, std::memory_order_release);
        return true;
    }
    // Woken once half the queue is free again, so that a server far ahead of the scripts
    // costs one wake-up per many frames, not one per frame.
    const size_t half = FrameQueue::kCapacity / 2;
    const size_t need = FrameQueue::kRecordHeader + m_reader.Size();
    m_wakeAtFree = need > half ? need : half;
    return false;
}

bool ZorvanLink::FramesTaken()
{
    VESPERLIB::CriticalLock::Scoped guard(m_lock);
    if (m_frames.Empty()) {
        return true;
    }
    m_wakeAtFree = FrameQueue::kCapacity;
    return false;
}

void ZorvanLink::WaitForWake()
{
    Net::WaitFor(-1, 0, m_wake.Fd(), -1, kFallbackPendingSliceMs);
}

void ZorvanLink::ReceiveLoop(int sock)
{
    size_t inputAt = 0;  // m_input[inputAt, inputEnd) is not given to the reader yet
    size_t inputEnd = 0;
    bool held = false;        // the reader holds a complete frame the queue had no room for
    bool ended = false;       // the socket reported its end or an error
    bool mayHoldMore = true;  // the last receive filled the buffer: more may be waiting
    for (;;) {
        if (IsTerminated() || m_resetRequest.load(std::memory_order_acquire)) {
            return;
        }
        // Every whole frame received goes to the queue while it has room, many frames per
        // hold of the lock, so that a script polling meanwhile is rarely in the way.
        bool full = false;
        while (!full && (held || inputAt < inputEnd)) {
            VESPERLIB::CriticalLock::Scoped guard(m_lock);
            for (int step = 0; step < kStepsPerLock; ++step) {
                if (held) {
                    if (!QueueFrame()) {
                        full = true;
                        break;
                    }
                    held = false;
                    m_reader.Release();
                }
                if (inputAt == inputEnd) {
                    break;
                }
                size_t n = inputEnd - inputAt;
                if (n > m_reader.Wanted()) {
                    n = m_reader.Wanted();
                }
                std::memcpy(m_reader.WritePointer(), m_input + inputAt, n);
                inputAt += n;
                const FrameReader::Result r = m_reader.Commit(n);
                m_resyncLog.Report(r);
                held = r.event == FrameReader::Event::FrameComplete;
            }
        }
        if (held) {
            WaitForWake();  // for the scripts to make room
            continue;
        }
        inputAt = inputEnd = 0;
        if (ended) {
            // What came before the end goes to the scripts first.
            if (FramesTaken()) {
                Log(LogLevel::Err, "Socket read fail!");
                return;
            }
            WaitForWake();
            continue;
        }
        if (!mayHoldMore) {
            const Net::Wait w = Net::WaitFor(sock, POLLIN, m_wake.Fd(), -1, kFallbackReadSliceMs);
            if (w == Net::Wait::Failed) {
                Log(LogLevel::Err, "Socket select/read fail!");
                return;
            }
            if (w != Net::Wait::Ready) {
                continue;
            }
        }
        // Whatever the socket holds, in one call.
        const ssize_t n = recv(sock, m_input, kInputSize, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            mayHoldMore = false;
            continue;
        }
        if (n <= 0) {
            ended = true;
            continue;
        }
        inputEnd = static_cast<size_t>(n);
        mayHoldMore = inputEnd == kInputSize;
    }
}

void* ZorvanLink::Run(void* /*argument*/)
{
    m_failures = 0;
    m_wake.Drain();
    int sock = -1;
    for (;;) {
        {
            VESPERLIB::CriticalLock::Scoped guard(m_lock);
            m_state = WorkerState::Connecting;
        }
        if (IsTerminated()) {
            break;
        }
        Attempt attempt = Attempt::Failed;
        while ((attempt = ConnectOnce(&sock)) == Attempt::Failed) {}
        if (attempt == Attempt::Terminated) {
            break;
        }
        if (attempt == Attempt::Reset) {
            // Asked for while the lookup waited: the attempt starts over at once.
            Log(LogLevel::L3, "User manual control to reset...");
            SetFailure("RESET", "Manual control to reset");
            m_resetRequest.store(false, std::memory_order_release);
            continue;
        }

        m_failures = 0;
        {
            VESPERLIB::CriticalLock::Scoped guard(m_lock);
            // Wraps past the largest value and never comes back to 0.
            uint32_t next = static_cast<uint32_t>(m_session) + 1u;
            if (next == 0) {
                next = 1;
            }
            m_session = static_cast<int>(next);
            m_broken = false;
            m_state = WorkerState::Normal;
            m_socket.store(sock, std::memory_order_release);
            m_lastHeartbeat = Clock::now();
            // Receiving starts on the new connection: a reset asked for before it is void,
            // and a frame still pending from the previous connection is discarded, in the
            // same step, so that no one sees "NORMAL" with the old frame.
            m_resetRequest.store(false, std::memory_order_release);
            m_frames.Clear();
            m_wakeAtFree = 0;
            m_pending.store(false, std::memory_order_release);
            m_reader.Restart();
        }
        if (IsTerminated()) {
            break;
        }
        ReceiveLoop(sock);
        {
            // Frames queued behind the pending one would have stayed in the closed socket;
            // the pending one stays until the next connection, as it always did.
            VESPERLIB::CriticalLock::Scoped guard(m_lock);
            m_frames.KeepFront();
            m_wakeAtFree = 0;
        }
        m_resyncLog.ConnectionEnded();
        CloseSocket(&sock);
        if (IsTerminated()) {
            break;
        }
        if (m_resetRequest.load(std::memory_order_acquire)) {
            Log(LogLevel::L3, "User manual control to reset...");
            SetFailure("RESET", "Manual control to reset");
            m_resetRequest.store(false, std::memory_order_release);
            continue;
        }
        Log(LogLevel::L3, "Network wrong, wait 3 seconds to retry...");
        SetFailure("NET", "Network send/recv error");
        m_resetRequest.store(false, std::memory_order_release);
        if (!WaitUnlessTerminated(kNetworkRetryMs)) {
            break;
        }
    }
    Log(LogLevel::L3, "Work task terminated.");
    CloseSocket(&sock);
    VESPERLIB::CriticalLock::Scoped guard(m_lock);
    m_state = WorkerState::Idle;
    return nullptr;
}

}  // namespace Interactions
