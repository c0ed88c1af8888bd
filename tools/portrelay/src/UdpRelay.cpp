// UDP relay loop: every client (source address and port) gets its own socket
// towards the target; the target's answers on that socket go back to the
// client from the service socket.
//
// Datagrams are taken and given in batches (recvmmsg, sendmmsg), so that a
// busy relay makes one system call for many datagrams; each still gets its own
// progress line. Sockets are non-blocking. A datagram that a full send buffer
// refuses waits in a queue of its socket (and the socket waits for room)
// instead of holding up the loop; all queues together hold at most a fixed
// number of bytes, and what does not fit is dropped and counted, as the
// network would drop it. Answers are taken only from the target's address
// (on any port: a server may answer from a port of its own for the exchange,
// as TFTP servers do), so that other hosts cannot inject datagrams into a
// client's flow; what others send is dropped and counted, in lines that come
// at most once per report interval.
//
// A client keeps its socket however long it stays quiet; when descriptors run
// out, the least recently active client gives way to a new one. Nothing is
// timed, so the loop waits without a limit.

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "EventPoll.h"
#include "LoopTables.h"
#include "Output.h"
#include "Relay.h"
#include "Sockets.h"

namespace Portrelay {

namespace {

constexpr int kBatchesPerEvent = 4;  // per readiness report, for fairness
constexpr size_t kMaxBatch = 64;
constexpr size_t kArenaBytes = 2 * 1024 * 1024;  // receive slots of one batch together
constexpr size_t kMaxQueuedToTarget = 256;       // datagrams per client
// What a queued datagram costs beyond its bytes (its record and allocation).
constexpr size_t kQueuedOverhead = 64;

struct Datagram {
    sockaddr_in to{};
    std::string bytes;
};

// A client and its socket towards the target (the entry's one descriptor).
// Every client is in the tables' order of recent activity until it retires.
struct Client : LoopEntry<Client> {
    Client(int socket, const sockaddr_in& from) : fd(socket), peer(from) { fds[0] = fd; }

    const int fd;
    const sockaddr_in peer;
    std::deque<std::string> toTarget;  // refused by a full send buffer, in order
    uint32_t mask = 0;
    bool full = false;       // the queue reached its cap and has not drained to half since
    unsigned batchMark = 0;  // the receive batch that last used this client
};

uint64_t PeerKey(const sockaddr_in& a)
{
    return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool IsDescriptorShortage(int error)
{
    return error == EMFILE || error == ENFILE;
}

// One datagram to send: its bytes and where to.
struct Outgoing {
    const char* data;
    size_t size;
    const sockaddr_in* to;
};

bool SameDestination(const sockaddr_in* a, const sockaddr_in* b)
{
    return a == b || (a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port);
}

// Runs of datagrams of one size to one destination leave as one segmented
// send (UDP_SEGMENT): the kernel takes them through its output path once and
// cuts them into the same datagrams again. A kernel or device that cannot
// segment refuses the first such send, and from then on every datagram is sent
// on its own.
bool segmenting = true;
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;  // below the largest UDP payload

bool RefusesSegmenting(int error)
{
    return error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP ||
           error == EMSGSIZE;
}

// Sends `items` in order through `fd` in batches. Returns how many were sent;
// stops at a full send buffer (`error` 0) or at a failure (`error` set).
size_t SendBatch(int fd, const Outgoing* items, size_t count, int& error)
{
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    size_t span[kMaxBatch];  // datagrams per message
    union Control {
        cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(uint16_t))];
    } control[kMaxBatch];
    size_t sent = 0;
    error = 0;
    while (sent < count) {
        size_t m = 0;
        size_t next = sent;
        while (next < count && m < kMaxBatch && next - sent < kMaxBatch) {
            const Outgoing& o = items[next];
            size_t run = 1;
            if (segmenting && o.size > 0) {
                while (next + run < count && run < kMaxSegments && next + run - sent < kMaxBatch &&
                       items[next + run].size == o.size && SameDestination(items[next + run].to, o.to) &&
                       (run + 1) * o.size <= kMaxSegmentedBytes) {
                    ++run;
                }
            }
            const size_t firstIov = next - sent;
            for (size_t k = 0; k < run; ++k) {
                iov[firstIov + k].iov_base = const_cast<char*>(items[next + k].data);
                iov[firstIov + k].iov_len = items[next + k].size;
            }
            std::memset(&msgs[m], 0, sizeof msgs[m]);
            msgs[m].msg_hdr.msg_name = const_cast<sockaddr_in*>(o.to);
            msgs[m].msg_hdr.msg_namelen = sizeof *o.to;
            msgs[m].msg_hdr.msg_iov = &iov[firstIov];
            msgs[m].msg_hdr.msg_iovlen = run;
            if (run > 1) {
                std::memset(&control[m], 0, sizeof control[m]);
                msgs[m].msg_hdr.msg_control = control[m].bytes;
                msgs[m].msg_hdr.msg_controllen = sizeof control[m].bytes;
                cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t segment = static_cast<uint16_t>(o.size);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            span[m++] = run;
            next += run;
        }
        const int done = ::sendmmsg(fd, msgs, static_cast<unsigned>(m), 0);
        if (done > 0) {
            for (int k = 0; k < done; ++k) {
                sent += span[k];
            }
            continue;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && span[0] > 1 && RefusesSegmenting(errno)) {
            segmenting = false;
            continue;
        }
        if (done < 0 && !WouldBlock(errno)) {
            error = errno;
        }
        break;
    }
    return sent;
}

class UdpRelay {
public:
    UdpRelay(int service, const RelayOptions& options)
        : m_service(service), m_options(options), m_slotSize(static_cast<size_t>(options.packetSize)),
          m_slots(Clamp(kArenaBytes / m_slotSize)),
          m_arena(std::make_unique<char[]>(m_slots * m_slotSize)), m_targetSocket{"UDP", &m_options.over,
                                                                                  options.recvBuffer,
                                                                                  options.sendBuffer},
          m_output(m_poll)
    {}

    ~UdpRelay() { ::close(m_service); }  // the tables close the clients' sockets

    int Run();

private:
    static size_t Clamp(size_t slots) { return slots < 8 ? 8 : slots > kMaxBatch ? kMaxBatch : slots; }
    char* Slot(size_t i) const { return m_arena.get() + i * m_slotSize; }
    int Receive(int fd, sockaddr_in* from);
    void ClientDatagrams();
    Client* ClientFor(const sockaddr_in& peer);
    Client* NewClient(const sockaddr_in& peer);
    bool EvictLeastRecent();
    void SendToTarget(Client* c, const size_t* slots, size_t count);
    void FlushToTarget(Client* c);
    void TargetAnswers(Client* c);
    void SendAnswers(Client* c, size_t count);
    void FlushAnswers();
    bool FromTarget(const sockaddr_in& from) const;
    void Stranger(int fd, const sockaddr_in& from);
    bool StrangerReportDue();
    void ReportStrangers();
    void QueueFull(Client* c);
    void QueueDrained(Client* c);
    bool Queue(size_t size);
    void Dequeued(size_t size);
    void Retire(Client* c);
    void Forget(Client* c);
    void UpdateInterest(Client* c);
    void UpdateServiceInterest();

    int m_service;
    RelayOptions m_options;
    EventPoll m_poll;
    size_t m_slotSize;
    size_t m_slots;
    std::unique_ptr<char[]> m_arena;
    mmsghdr m_msgs[kMaxBatch];
    iovec m_iov[kMaxBatch];
    sockaddr_in m_from[kMaxBatch];
    TargetSocketOptions m_targetSocket;
    // Every client under its socket, in order of last activity; retired clients
    // close at the end of the pass. `m_byPeer` finds a client by its address.
    LoopTables<Client> m_clients;
    std::unordered_map<uint64_t, Client*> m_byPeer;
    std::deque<Datagram> m_answers;  // refused by the service socket, in order
    uint32_t m_serviceMask = 0;
    unsigned m_batch = 0;
    size_t m_queuedBytes = 0;
    uint64_t m_dropped = 0;        // datagrams dropped since the last report
    uint64_t m_strangers = 0;      // datagrams from others than the target, since the last report
    bool m_strangerNamed = false;  // the current run of such datagrams has had its line
    std::chrono::steady_clock::time_point m_nextStrangerReport{};
    bool m_dropping = false;
    size_t m_fullQueues = 0;     // clients whose queue is at its cap (Client::full)
    uint64_t m_fullDropped = 0;  // datagrams dropped at a client's cap since the last report
    bool m_fullReported = false;
    OutputInterest m_output;
};

int UdpRelay::Run()
{
    if (!m_poll.IsOpen()) {
        std::fprintf(stderr, "(UDP) Select error: %s\n", ErrorText(errno).c_str());
        return 1;
    }
    UpdateServiceInterest();
    for (;;) {
        m_output.BeforeWait();
        const int n = m_poll.Wait(-1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "(UDP) Select error: %s\n", ErrorText(errno).c_str());
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            const EventPoll::Event& ev = m_poll[i];
            if (ev.fd == m_service) {
                if (ev.writable) {
                    FlushAnswers();
                }
                if (ev.readable) {
                    ClientDatagrams();
                }
                UpdateServiceInterest();
                continue;
            }
            Client* c = m_clients.Lookup(ev.fd);
            if (!c || c->sweeping) {
                continue;
            }
            if (ev.writable) {
                FlushToTarget(c);
            }
            if (!c->sweeping && ev.readable) {
                TargetAnswers(c);
            }
            if (!c->sweeping) {
                UpdateInterest(c);
            }
        }
        UpdateServiceInterest();
        m_clients.Sweep();
    }
}

// Receives one batch into the slots; returns the number of datagrams, 0 when
// none waits, -1 on a failure (errno set).
int UdpRelay::Receive(int fd, sockaddr_in* from)
{
    for (size_t i = 0; i < m_slots; ++i) {
        m_iov[i].iov_base = Slot(i);
        m_iov[i].iov_len = m_slotSize;
        std::memset(&m_msgs[i], 0, sizeof m_msgs[i]);
        m_msgs[i].msg_hdr.msg_name = &from[i];
        m_msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
        m_msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        const int n = ::recvmmsg(fd, m_msgs, static_cast<unsigned>(m_slots), MSG_DONTWAIT, nullptr);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        if (WouldBlock(errno)) {
            return 0;
        }
        return -1;
    }
}

void UdpRelay::ClientDatagrams()
{
    for (int round = 0; round < kBatchesPerEvent; ++round) {
        const int n = Receive(m_service, m_from);
        if (n < 0) {
            FlushOutput();
            std::fprintf(stderr, "(UDP) Socket %d receive error! %s\n", m_service, ErrorText(errno).c_str());
            return;
        }
        if (n == 0) {
            return;
        }
        ++m_batch;
        Client* owner[kMaxBatch];
        for (int i = 0; i < n; ++i) {
            // An empty datagram is a datagram too: it is forwarded like any other.
            Client* c = ClientFor(m_from[i]);
            owner[i] = c;
            std::fprintf(stdout, "...Send data [%d bytes] to %d\n", static_cast<int>(m_msgs[i].msg_len),
                         c ? c->fd : -1);
        }
        // Each client's datagrams leave in one batch, in the order they came.
        bool done[kMaxBatch] = {};
        size_t slots[kMaxBatch];
        for (int i = 0; i < n; ++i) {
            if (done[i] || !owner[i]) {
                continue;
            }
            size_t count = 0;
            for (int j = i; j < n; ++j) {
                if (owner[j] != owner[i]) {
                    continue;
                }
                done[j] = true;
                slots[count++] = static_cast<size_t>(j);
            }
            Client* c = owner[i];
            if (c->sweeping) {
                continue;
            }
            SendToTarget(c, slots, count);
            if (!c->sweeping) {
                UpdateInterest(c);
            }
        }
        if (static_cast<size_t>(n) < m_slots) {
            return;
        }
    }
}

Client* UdpRelay::ClientFor(const sockaddr_in& peer)
{
    const auto found = m_byPeer.find(PeerKey(peer));
    Client* c = found != m_byPeer.end() ? found->second : NewClient(peer);
    if (c) {
        c->batchMark = m_batch;
        m_clients.Touch(c);
    }
    return c;
}

Client* UdpRelay::NewClient(const sockaddr_in& peer)
{
    int fd = NewSocket(SOCK_DGRAM);
    // Out of descriptors: the least recently active client gives way.
    if (fd < 0 && IsDescriptorShortage(errno) && EvictLeastRecent()) {
        fd = NewSocket(SOCK_DGRAM);
    }
    fd = CreateTargetSocket(SOCK_DGRAM, m_targetSocket, fd);
    if (fd < 0) {
        const int error = errno;
        FlushOutput();
        std::fprintf(stderr, "(UDP) Create target UDP forward connection fail! %s\n",
                     ErrorText(error).c_str());
        return nullptr;
    }
    Client* c = m_clients.Enter(std::make_unique<Client>(fd, peer));
    m_byPeer[PeerKey(peer)] = c;
    return c;
}

// Closes the least recently active client at once (its descriptor is needed
// now). Clients of the batch being handled are never chosen: their datagrams
// are on the way. Retired clients close at the end of the pass anyway.
bool UdpRelay::EvictLeastRecent()
{
    Client* c = m_clients.LeastRecent([this](const Client& k) { return k.batchMark == m_batch; });
    if (!c) {
        return m_clients.Sweep();
    }
    Forget(c);
    m_clients.Destroy(c);
    return true;
}

bool UdpRelay::Queue(size_t size)
{
    const size_t cost = size + kQueuedOverhead;
    if (m_queuedBytes + cost > m_options.udpQueueBudget) {
        if (!m_dropping) {
            FlushOutput();
            std::fprintf(stderr, "(UDP) Send queues are full (%zu bytes), dropping datagrams\n",
                         m_options.udpQueueBudget);
        }
        m_dropping = true;
        ++m_dropped;
        return false;
    }
    m_queuedBytes += cost;
    return true;
}

void UdpRelay::Dequeued(size_t size)
{
    m_queuedBytes -= size + kQueuedOverhead;
    if (m_dropping && m_queuedBytes <= m_options.udpQueueBudget / 2) {
        FlushOutput();
        std::fprintf(stderr, "(UDP) %llu datagram(s) dropped while send queues were full\n",
                     static_cast<unsigned long long>(m_dropped));
        m_dropping = false;
        m_dropped = 0;
    }
}

void UdpRelay::SendToTarget(Client* c, const size_t* slots, size_t count)
{
    size_t sent = 0;
    if (c->toTarget.empty()) {
        Outgoing out[kMaxBatch];
        for (size_t i = 0; i < count; ++i) {
            out[i] = Outgoing{Slot(slots[i]), m_msgs[slots[i]].msg_len, &m_options.target};
        }
        int error = 0;
        sent = SendBatch(c->fd, out, count, error);
        if (error != 0) {
            FlushOutput();
            std::fprintf(stderr, "(UDP) Socket %d send error, closed! %s\n", c->fd, ErrorText(error).c_str());
            Retire(c);
            return;
        }
    }
    for (size_t i = sent; i < count; ++i) {
        const size_t size = m_msgs[slots[i]].msg_len;
        if (c->toTarget.size() >= kMaxQueuedToTarget) {
            QueueFull(c);
            continue;
        }
        if (Queue(size)) {
            c->toTarget.emplace_back(Slot(slots[i]), size);
        }
    }
}

void UdpRelay::FlushToTarget(Client* c)
{
    while (!c->toTarget.empty()) {
        Outgoing out[kMaxBatch];
        size_t count = 0;
        for (const std::string& d : c->toTarget) {
            if (count == kMaxBatch) {
                break;
            }
            out[count++] = Outgoing{d.data(), d.size(), &m_options.target};
        }
        int error = 0;
        const size_t sent = SendBatch(c->fd, out, count, error);
        for (size_t i = 0; i < sent; ++i) {
            Dequeued(c->toTarget.front().size());
            c->toTarget.pop_front();
        }
        if (c->full && c->toTarget.size() <= kMaxQueuedToTarget / 2) {
            QueueDrained(c);
        }
        if (error != 0) {
            FlushOutput();
            std::fprintf(stderr, "(UDP) Socket %d send error, closed! %s\n", c->fd, ErrorText(error).c_str());
            Retire(c);
            return;
        }
        if (sent < count) {
            return;
        }
    }
}

// Answers must come from the target's address; the port is not compared: a
// server may answer from another port of its own (TFTP servers answer every
// request from a port of the exchange's own). Datagrams sent to 0.0.0.0 reach
// this host, whose answers come from the loopback address.
bool UdpRelay::FromTarget(const sockaddr_in& from) const
{
    const in_addr_t target = m_options.target.sin_addr.s_addr == htonl(INADDR_ANY)
                                 ? htonl(INADDR_LOOPBACK)
                                 : m_options.target.sin_addr.s_addr;
    return from.sin_family == AF_INET && from.sin_addr.s_addr == target;
}

// A datagram from another sender is dropped. The first of a run (until the
// target is heard again) is reported with its sender, and the run's count
// follows once the target answers, so that a flood costs two lines, not one per
// datagram. Runs as short as one datagram between two answers must not cost two
// lines each: such a report comes at most once per report interval; runs within
// the interval are only counted, and their count comes with the first line after
// it. Only these events read the clock; nothing is timed while the relay waits.
void UdpRelay::Stranger(int fd, const sockaddr_in& from)
{
    if (!m_strangerNamed && StrangerReportDue()) {
        ReportStrangers();  // what earlier runs dropped, if the interval held it back
        std::fprintf(stderr,
                     "(UDP) Socket %d got a datagram from %s:%u, not the target, dropping such datagrams\n",
                     fd, DottedAddress(from.sin_addr).c_str(), static_cast<unsigned>(ntohs(from.sin_port)));
        m_strangerNamed = true;
    }
    ++m_strangers;
}

// True, and the next interval started, when a line about other senders may
// come now.
bool UdpRelay::StrangerReportDue()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextStrangerReport) {
        return false;
    }
    m_nextStrangerReport = now + std::chrono::milliseconds(m_options.udpReportIntervalMs);
    return true;
}

void UdpRelay::ReportStrangers()
{
    FlushOutput();
    if (m_strangers > 0) {
        std::fprintf(stderr, "(UDP) %llu datagram(s) from other senders than the target dropped\n",
                     static_cast<unsigned long long>(m_strangers));
    }
    m_strangers = 0;
}

// A client's queue holds at most kMaxQueuedToTarget datagrams; what comes
// beyond is dropped. The first such drop while no queue is at its cap is
// reported, and the count follows once every full queue has drained to half.
void UdpRelay::QueueFull(Client* c)
{
    if (!c->full) {
        c->full = true;
        ++m_fullQueues;
    }
    if (!m_fullReported) {
        FlushOutput();
        std::fprintf(stderr, "(UDP) Socket %d send queue is full (%zu datagrams), dropping datagrams\n",
                     c->fd, kMaxQueuedToTarget);
        m_fullReported = true;
    }
    ++m_fullDropped;
}

void UdpRelay::QueueDrained(Client* c)
{
    c->full = false;
    if (--m_fullQueues > 0) {
        return;
    }
    FlushOutput();
    std::fprintf(stderr, "(UDP) %llu datagram(s) dropped while a client's send queue was full\n",
                 static_cast<unsigned long long>(m_fullDropped));
    m_fullDropped = 0;
    m_fullReported = false;
}

void UdpRelay::TargetAnswers(Client* c)
{
    for (int round = 0; round < kBatchesPerEvent; ++round) {
        const int n = Receive(c->fd, m_from);
        if (n < 0) {
            FlushOutput();
            std::fprintf(stderr, "(UDP) Socket %d receive error! %s\n", c->fd, ErrorText(errno).c_str());
            Retire(c);
            return;
        }
        if (n == 0) {
            return;
        }
        SendAnswers(c, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < m_slots) {
            return;
        }
    }
}

// Sends the answers of the slots (those from the target) to the client; only
// they count as the client's activity.
void UdpRelay::SendAnswers(Client* c, size_t count)
{
    const sockaddr_in& to = c->peer;
    Outgoing out[kMaxBatch];
    size_t valid = 0;
    for (size_t i = 0; i < count; ++i) {
        if (FromTarget(m_from[i])) {
            out[valid++] = Outgoing{Slot(i), m_msgs[i].msg_len, &to};
        } else {
            Stranger(c->fd, m_from[i]);
        }
    }
    if (valid > 0) {
        m_clients.Touch(c);
        // The run has ended: a named run's count completes its report; runs
        // held back by the interval are counted once it has passed.
        if (m_strangerNamed || (m_strangers > 0 && StrangerReportDue())) {
            ReportStrangers();
        }
        m_strangerNamed = false;
    }
    size_t sent = 0;
    if (m_answers.empty()) {
        int error = 0;
        sent = SendBatch(m_service, out, valid, error);
        if (error != 0) {
            // Nothing is closed: the service socket serves every client.
            FlushOutput();
            std::fprintf(stderr, "(UDP) Socket %d send error: %s\n", m_service, ErrorText(error).c_str());
            ++sent;  // that answer is given up
        }
    }
    for (size_t i = sent; i < valid; ++i) {
        if (Queue(out[i].size)) {
            m_answers.push_back(Datagram{to, std::string(out[i].data, out[i].size)});
        }
    }
}

void UdpRelay::FlushAnswers()
{
    while (!m_answers.empty()) {
        Outgoing out[kMaxBatch];
        size_t count = 0;
        for (const Datagram& d : m_answers) {
            if (count == kMaxBatch) {
                break;
            }
            out[count++] = Outgoing{d.bytes.data(), d.bytes.size(), &d.to};
        }
        int error = 0;
        size_t sent = SendBatch(m_service, out, count, error);
        if (error != 0) {
            FlushOutput();
            std::fprintf(stderr, "(UDP) Socket %d send error: %s\n", m_service, ErrorText(error).c_str());
            ++sent;  // that answer is given up
        }
        for (size_t i = 0; i < sent; ++i) {
            Dequeued(m_answers.front().bytes.size());
            m_answers.pop_front();
        }
        if (sent < count) {
            return;
        }
    }
}

// Takes the client out of the tables and the activity order and gives its
// queue back to the budget.
void UdpRelay::Forget(Client* c)
{
    m_byPeer.erase(PeerKey(c->peer));
    m_clients.Unlink(c);
    for (const std::string& d : c->toTarget) {
        Dequeued(d.size());
    }
    c->toTarget.clear();
    if (c->full) {
        QueueDrained(c);
    }
}

// The client leaves the tables at once, so that its next datagram opens a new
// socket; the descriptor itself is closed at the end of the pass.
void UdpRelay::Retire(Client* c)
{
    if (m_clients.MarkForSweep(c)) {
        Forget(c);
    }
}

void UdpRelay::UpdateInterest(Client* c)
{
    const uint32_t wanted = EventPoll::kRead | (c->toTarget.empty() ? 0u : EventPoll::kWrite);
    if (wanted == c->mask) {
        return;
    }
    const bool ok = c->mask == 0 ? m_poll.Add(c->fd, wanted) : m_poll.Modify(c->fd, wanted);
    if (!ok) {
        Retire(c);  // never reported: its answers could not be returned
        return;
    }
    c->mask = wanted;
}

void UdpRelay::UpdateServiceInterest()
{
    const uint32_t wanted = EventPoll::kRead | (m_answers.empty() ? 0u : EventPoll::kWrite);
    if (wanted == m_serviceMask) {
        return;
    }
    if (m_serviceMask == 0) {
        m_poll.Add(m_service, wanted);
    } else {
        m_poll.Modify(m_service, wanted);
    }
    m_serviceMask = wanted;
}

}  // namespace

int RunUdpRelay(int serviceFd, const RelayOptions& options)
{
    UdpRelay relay(serviceFd, options);
    return relay.Run();
}

}  // namespace Portrelay
