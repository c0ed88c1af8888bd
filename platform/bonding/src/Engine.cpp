#include "Engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ev.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>

#include "Wire.h"

namespace bonding {

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

namespace {

uint64_t NowUs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

const char* StateName(int state)
{
    static const char* const names[] = {"idle", "connecting", "connected", "broken", "dead"};
    return state >= 0 && state <= 4 ? names[state] : "unknown";
}

// IPv4 literal or host name; false when it names nothing.
bool Resolve(const char* host, unsigned short port, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    if (host == nullptr || *host == '\0') {
        out.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_pton(AF_INET, host, &out.sin_addr) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

int UdpSocket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        const int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return fd;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

Socket::~Socket()
{
    if (fd >= 0)
        close(fd);
}

bool ReplayWindow::Accept(uint64_t sequence)
{
    if (!any) {
        any = true;
        highest = sequence;
        bits = 1;
        ++accepted;
        return true;
    }
    if (sequence > highest) {
        const uint64_t shift = sequence - highest;
        bits = shift >= 64 ? 1 : (bits << shift) | 1;
        highest = sequence;
        ++accepted;
        return true;
    }
    const uint64_t back = highest - sequence;
    if (back >= 64 || (bits & (uint64_t(1) << back)) != 0)
        return false;
    bits |= uint64_t(1) << back;
    ++accepted;
    return true;
}

int64_t ReplayWindow::Missing() const
{
    if (!any)
        return 0;
    // Every accepted number lies in 0..highest, so accepted - 1 <= highest.
    const uint64_t gaps = highest - static_cast<uint64_t>(accepted - 1);
    return static_cast<int64_t>(std::min<uint64_t>(gaps, INT64_MAX));
}

}  // namespace bonding

using namespace bonding;

struct k_bonding::impl::Watch {
    ev_io io;
    std::shared_ptr<Socket> socket;
    impl* owner;
};

k_bonding::impl::impl()
{
    uuid_t id;
    uuid_generate(id);
    std::memcpy(session.data(), id, 16);
}

k_bonding::impl::~impl()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        // Tell the peers at once rather than letting their pipes time out.
        for (auto& entry : pipes)
            if (entry.second->keyed)
                SendSessionLocked(*entry.second, kBye, nullptr, 0);
        stopping = true;
    }
    if (thread.joinable()) {
        NotifyLoop();
        thread.join();
    }
    connectedChanged.notify_all();
    queueFilled.notify_all();
    Wipe(longTerm.data(), longTerm.size());
    if (!options.crypto_password.empty())
        Wipe(&options.crypto_password[0], options.crypto_password.size());
}

void k_bonding::impl::NotifyLoop()
{
    // ev_async_send is the one libev call that other threads may make; the watcher exists
    // while the loop runs, which the lock tells.
    std::lock_guard<std::mutex> hold(lock);
    if (wake != nullptr)
        ev_async_send(loop, wake);
}

bool k_bonding::impl::Running()
{
    std::lock_guard<std::mutex> hold(lock);
    return started;
}

int k_bonding::impl::Start(const k_bonding_options_t& newOptions)
{
    Key key{};
    const bool withCrypto = !newOptions.crypto_password.empty();
    if (withCrypto && !DeriveLongTermKey(newOptions.crypto_password, key))
        return -1;
    std::unique_lock<std::mutex> hold(lock);
    if (stopping)
        return -1;
    const bool renegotiate = started;
    if (!options.crypto_password.empty())
        Wipe(&options.crypto_password[0], options.crypto_password.size());
    options = newOptions;
    crypto = withCrypto;
    longTerm = key;
    Wipe(key.data(), key.size());
    started = true;
    if (!queue)
        queue.reset(new QueueSlot[kQueueSlots]);
    const uint64_t now = NowMs();
    std::vector<int> forget;
    for (auto& entry : pipes) {
        Pipe& pipe = *entry.second;
        if (!pipe.client) {
            forget.push_back(pipe.id);  // made under the old key: the peer comes back with a hello
            continue;
        }
        pipe.keys.reset();
        pipe.keyed = false;
        pipe.helloPending = false;
        SetStateLocked(pipe, kConnecting, now);
    }
    for (int id : forget)
        DropPipeLocked(id, true);
    ++changeGeneration;
    const std::size_t pipeCount = pipes.size();
    if (!thread.joinable()) {
        loop = ev_loop_new(EVBACKEND_EPOLL | EVFLAG_NOENV);
        if (loop == nullptr) {
            started = false;
            return -1;
        }
        thread = std::thread([this] { LoopMain(); });
    } else {
        hold.unlock();
        NotifyLoop();
    }
    bond_log(0, 3, "engine %s with %zu pipe(s), %s", renegotiate ? "restarted" : "started", pipeCount,
             withCrypto ? "encrypted" : "in the clear");
    return 0;
}

int k_bonding::impl::AddClientPipe(int weight, const char* host, unsigned short port, const char* local)
{
    sockaddr_in remote;
    if (host == nullptr || *host == '\0' || port == 0 || !Resolve(host, port, remote))
        return -1;
    const int fd = UdpSocket();
    if (fd < 0)
        return -2;
    auto socket = std::make_shared<Socket>(fd, Socket::kClient);
    if (local != nullptr && *local != '\0') {
        sockaddr_in bindTo;
        if (inet_pton(AF_INET, local, &bindTo.sin_addr) == 1) {
            bindTo.sin_family = AF_INET;
            bindTo.sin_port = 0;
            if (bind(fd, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0)
                return -3;
        } else if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, local,
                              static_cast<socklen_t>(strnlen(local, IFNAMSIZ))) != 0) {
            return -3;
        }
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        return -4;
    auto pipe = std::make_shared<Pipe>();
    pipe->client = true;
    pipe->weight = std::max(weight, 1);
    pipe->socket = socket;
    pipe->peer = remote;
    pipe->info.cwnd = 0;
    int id;
    {
        std::lock_guard<std::mutex> hold(lock);
        id = nextPipe++;
        pipe->id = id;
        socket->owner = id;
        pipe->info.state = kIdle;
        if (started)
            SetStateLocked(*pipe, kConnecting, NowMs());
        pipes[id] = pipe;
        ++changeGeneration;
    }
    NotifyLoop();
    bond_log(4, 3, "pipe %d towards %s:%u added", id, host, static_cast<unsigned>(port));
    return id;
}

bool k_bonding::impl::RemovePipe(int id)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        if (pipes.find(id) == pipes.end())
            return false;
        DropPipeLocked(id, true);
        ++changeGeneration;
    }
    NotifyLoop();
    return true;
}

void k_bonding::impl::DropPipeLocked(int id, bool tellPeer)
{
    auto found = pipes.find(id);
    if (found == pipes.end())
        return;
    if (tellPeer && found->second->keyed)
        SendSessionLocked(*found->second, kBye, nullptr, 0);
    bond_log(4, 3, "pipe %d: %s -> dead", id, StateName(found->second->info.state));
    found->second->info.state = kDead;
    pipes.erase(found);
    connectedChanged.notify_all();
}

int k_bonding::impl::AddListener(const char* address, unsigned short port)
{
    sockaddr_in where;
    if (!Resolve(address, port, where))
        return -1;
    const int fd = UdpSocket();
    if (fd < 0)
        return -2;
    auto socket = std::make_shared<Socket>(fd, Socket::kListener);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        return -3;
    socklen_t size = sizeof where;
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
    const int id = ntohs(where.sin_port);
    {
        std::lock_guard<std::mutex> hold(lock);
        if (listeners.count(id) != 0)
            return -3;
        auto listener = std::make_shared<Listener>();
        listener->id = id;
        listener->socket = socket;
        socket->owner = id;
        listeners[id] = listener;
        ++changeGeneration;
    }
    NotifyLoop();
    bond_log(0, 3, "listening on %s:%d", address != nullptr && *address != '\0' ? address : "*", id);
    return id;
}

bool k_bonding::impl::RemoveListener(int id)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = listeners.find(id);
        if (found == listeners.end())
            return false;
        std::vector<int> served;
        for (auto& entry : pipes)
            if (!entry.second->client && entry.second->socket == found->second->socket)
                served.push_back(entry.first);
        for (int pipe : served)
            DropPipeLocked(pipe, true);
        listeners.erase(found);
        ++changeGeneration;
    }
    NotifyLoop();
    return true;
}

int k_bonding::impl::GetPipes(std::vector<int>& out)
{
    std::lock_guard<std::mutex> hold(lock);
    int n = 0;
    for (auto& entry : pipes) {
        out.push_back(entry.first);
        ++n;
    }
    return n;
}

int k_bonding::impl::GetConnections(std::vector<int>& out)
{
    std::lock_guard<std::mutex> hold(lock);
    std::map<std::array<uint8_t, 16>, int> live;
    for (auto& entry : pipes) {
        const Pipe& pipe = *entry.second;
        if (!pipe.havePeerSession)
            continue;
        auto known = connectionIds.find(pipe.peerSession);
        const int id = known != connectionIds.end() ? known->second : nextConnection++;
        live[pipe.peerSession] = id;
    }
    connectionIds = live;  // peers without a pipe are forgotten
    std::vector<int> ids;
    for (auto& entry : live)
        ids.push_back(entry.second);
    std::sort(ids.begin(), ids.end());
    out.insert(out.end(), ids.begin(), ids.end());
    return static_cast<int>(ids.size());
}

int k_bonding::impl::GetPipeState(int id)
{
    std::lock_guard<std::mutex> hold(lock);
    auto found = pipes.find(id);
    if (found != pipes.end())
        return found->second->info.state;
    return id > 0 && id < nextPipe ? kDead : -1;
}

std::shared_ptr<k_pipe_info_t> k_bonding::impl::GetPipeInfo(int id, bool peer)
{
    std::lock_guard<std::mutex> hold(lock);
    auto found = pipes.find(id);
    if (found == pipes.end())
        return nullptr;
    const Pipe& pipe = *found->second;
    if (peer)
        return pipe.havePeerInfo ? std::make_shared<k_pipe_info_t>(pipe.peerInfo) : nullptr;
    return std::make_shared<k_pipe_info_t>(pipe.info);
}

void k_bonding::impl::SetStateLocked(Pipe& pipe, int state, uint64_t now)
{
    if (pipe.info.state == state)
        return;
    bond_log(4, 3, "pipe %d: %s -> %s", pipe.id, StateName(pipe.info.state), StateName(state));
    pipe.info.state = state;
    if (state == kBroken)
        pipe.brokenSinceMs = now;
    if (state == kConnected)
        pipe.stats.Started(now, pipe.info);
    connectedChanged.notify_all();
}

void k_bonding::impl::AttachTun(int fd)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        tun = std::make_shared<Socket>(fd, Socket::kTun);
        ++changeGeneration;
    }
    NotifyLoop();
}

void k_bonding::impl::DetachTun()
{
    std::unique_lock<std::mutex> hold(lock);
    if (!tun)
        return;
    std::weak_ptr<Socket> gone = tun;
    tun.reset();
    const uint64_t wanted = ++changeGeneration;
    if (thread.joinable() && !stopping) {
        hold.unlock();
        NotifyLoop();
        hold.lock();
        // The loop lets go of the device at its next pass; bounded in case it has ended.
        loopSynced.wait_for(hold, std::chrono::seconds(5),
                            [&] { return appliedGeneration >= wanted || stopping; });
    }
    hold.unlock();
    // A send on another thread may hold the device a moment longer.
    for (int i = 0; i < 500 && !gone.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- sending ---------------------------------------------------------------------------

Pipe* k_bonding::impl::ChoosePipeLocked()
{
    int total = 0;
    Pipe* best = nullptr;
    for (auto& entry : pipes) {
        Pipe& pipe = *entry.second;
        if (pipe.info.state != kConnected || !pipe.keyed)
            continue;
        pipe.currentWeight += pipe.weight;
        total += pipe.weight;
        if (best == nullptr || pipe.currentWeight > best->currentWeight)
            best = &pipe;
    }
    if (best != nullptr)
        best->currentWeight -= total;
    return best;
}

bool k_bonding::impl::SendSessionLocked(Pipe& pipe, uint8_t type, const uint8_t* body, std::size_t length)
{
    if (!pipe.keyed || !SessionBodyFits(type, length))
        return false;
    uint8_t datagram[kMaxDatagram];
    datagram[0] = type;
    Put32(datagram + 1, static_cast<uint32_t>(pipe.peerPipe));
    const uint64_t sequence = pipe.txSequence++;
    Put64(datagram + 5, sequence);
    std::size_t total = kSessionHeader + length;
    if (crypto && pipe.keys) {
        SealSession(pipe.keys->tx, sequence, datagram, kSessionHeader, body, length,
                    datagram + kSessionHeader);
        total += kTagBytes;
    } else if (length > 0) {
        std::memcpy(datagram + kSessionHeader, body, length);
    }
    const ssize_t sent = sendto(pipe.socket->fd, datagram, total, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&pipe.peer), sizeof pipe.peer);
    if (sent < 0)
        return false;
    pipe.info.longterm_tx_pkgs_bytes += static_cast<int64_t>(total);
    return true;
}

int k_bonding::impl::Send(const void* data, unsigned length, int waitMs)
{
    if (data == nullptr || length == 0 || length > kMaxPayload)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    std::shared_ptr<Pipe> chosen;
    std::shared_ptr<Socket> socket;
    sockaddr_in peer{};
    int peerPipe = 0;
    std::shared_ptr<const SessionKeys> keys;
    uint64_t sequence = 0;
    bool withCrypto = false;
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            if (stopping)
                return -2;
            if (Pipe* best = ChoosePipeLocked()) {
                chosen = pipes[best->id];
                break;
            }
            if (connectedChanged.wait_until(hold, deadline) == std::cv_status::timeout)
                return -3;  // no pipe connected in time
        }
        sequence = chosen->txSequence++;
        keys = chosen->keys;
        socket = chosen->socket;
        peer = chosen->peer;
        peerPipe = chosen->peerPipe;
        withCrypto = crypto;
    }
    uint8_t datagram[kSessionHeader + kMaxPayload + kTagBytes];
    datagram[0] = kData;
    Put32(datagram + 1, static_cast<uint32_t>(peerPipe));
    Put64(datagram + 5, sequence);
    std::size_t total = kSessionHeader + length;
    if (withCrypto && keys) {
        SealSession(keys->tx, sequence, datagram, kSessionHeader, static_cast<const uint8_t*>(data), length,
                    datagram + kSessionHeader);
        total += kTagBytes;
    } else {
        std::memcpy(datagram + kSessionHeader, data, length);
    }
    for (;;) {
        const ssize_t sent = sendto(socket->fd, datagram, total, MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        if (sent >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            std::lock_guard<std::mutex> hold(lock);
            chosen->info.error_code = errno;
            return -4;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return -5;  // the socket stayed full
        pollfd ready{socket->fd, POLLOUT, 0};
        poll(&ready, 1, static_cast<int>(left.count()));
    }
    std::lock_guard<std::mutex> hold(lock);
    chosen->info.longterm_tx_pkgs += 1;
    chosen->info.longterm_tx_bytes += length;
    chosen->info.longterm_tx_pkgs_bytes += static_cast<int64_t>(total);
    return static_cast<int>(length);
}

int k_bonding::impl::Recv(void* buffer, unsigned length, int waitMs)
{
    if (buffer == nullptr)
        return -1;
    std::unique_lock<std::mutex> hold(queueLock);
    if (queueCount == 0) {
        queueFilled.wait_for(hold, std::chrono::milliseconds(std::max(waitMs, 0)),
                             [this] { return queueCount != 0; });
        if (queueCount == 0)
            return 0;
    }
    const QueueSlot& slot = queue[queueHead];
    const unsigned size = slot.length;
    const bool fits = size <= length;
    if (fits)
        std::memcpy(buffer, slot.data, size);
    queueHead = (queueHead + 1) % kQueueSlots;
    --queueCount;
    return fits ? static_cast<int>(size) : -2;
}

void k_bonding::impl::DeliverLocked(const uint8_t* data, std::size_t length)
{
    if (length == 0 || length > kMaxPayload) {
        ++droppedMalformed;  // a slot holds kMaxPayload bytes; callers bound it already
        return;
    }
    if (tun) {
        // A full device queue loses the packet, as a full link would.
        if (write(tun->fd, data, length) < 0 && errno != EAGAIN)
            ++droppedMalformed;
        return;
    }
    std::lock_guard<std::mutex> hold(queueLock);
    if (!queue || queueCount == kQueueSlots) {
        ++droppedQueueFull;
        return;
    }
    QueueSlot& slot = queue[(queueHead + queueCount) % kQueueSlots];
    slot.length = static_cast<uint16_t>(length);
    std::memcpy(slot.data, data, length);
    if (queueCount++ == 0)
        queueFilled.notify_one();
}

// ---- the loop thread -------------------------------------------------------------------

namespace {

void OnWake(struct ev_loop* loop, ev_async* watcher, int)
{
    auto* engine = static_cast<k_bonding::impl*>(watcher->data);
    std::lock_guard<std::mutex> hold(engine->lock);
    if (engine->stopping) {
        ev_break(loop, EVBREAK_ALL);
        return;
    }
    engine->SyncWatchesLocked();
}

void OnTick(struct ev_loop* loop, ev_timer* watcher, int)
{
    auto* engine = static_cast<k_bonding::impl*>(watcher->data);
    std::lock_guard<std::mutex> hold(engine->lock);
    if (engine->stopping) {
        ev_break(loop, EVBREAK_ALL);
        return;
    }
    engine->OnTickLocked(NowMs());
}

void OnPrepare(struct ev_loop*, ev_prepare* watcher, int)
{
    auto* engine = static_cast<k_bonding::impl*>(watcher->data);
    std::lock_guard<std::mutex> hold(engine->lock);
    engine->OnPrepareLocked();
}

void OnIo(struct ev_loop*, ev_io* watcher, int)
{
    auto* watch = static_cast<k_bonding::impl::Watch*>(watcher->data);
    watch->owner->OnReadable(*watch->socket);
}

}  // namespace

void k_bonding::impl::OnPrepareLocked()
{
    // Runs before libev updates epoll in this iteration: what was retired two iterations
    // ago has been taken out of epoll since.
    ++iteration;
    retired.erase(std::remove_if(retired.begin(), retired.end(),
                                 [this](const auto& entry) { return entry.first + 1 < iteration; }),
                  retired.end());
}

void k_bonding::impl::LoopMain()
{
    ev_async wakeWatcher;
    ev_timer tickWatcher;
    ev_prepare prepareWatcher;
    ev_prepare_init(&prepareWatcher, OnPrepare);
    prepareWatcher.data = this;
    ev_async_init(&wakeWatcher, OnWake);
    wakeWatcher.data = this;
    ev_timer_init(&tickWatcher, OnTick, 0.0, static_cast<double>(kTickMs) / 1000.0);
    tickWatcher.data = this;
    {
        std::lock_guard<std::mutex> hold(lock);
        ev_async_start(loop, &wakeWatcher);
        ev_timer_again(loop, &tickWatcher);
        ev_prepare_start(loop, &prepareWatcher);
        prepare = &prepareWatcher;
        wake = &wakeWatcher;
        tick = &tickWatcher;
        SyncWatchesLocked();
    }
    ev_run(loop, 0);
    std::lock_guard<std::mutex> hold(lock);
    for (auto& entry : watches) {
        ev_io_stop(loop, &entry.second->io);
        retired.emplace_back(iteration, std::move(entry.second->socket));
    }
    watches.clear();
    ev_timer_stop(loop, &tickWatcher);
    ev_async_stop(loop, &wakeWatcher);
    ev_prepare_stop(loop, &prepareWatcher);
    wake = nullptr;
    tick = nullptr;
    prepare = nullptr;
    ev_loop_destroy(loop);
    loop = nullptr;
    retired.clear();  // epoll is gone
    appliedGeneration = changeGeneration;
    loopSynced.notify_all();
}

void k_bonding::impl::SyncWatchesLocked()
{
    std::map<int, std::shared_ptr<Socket>> wanted;
    for (auto& entry : pipes)
        if (entry.second->client)
            wanted[entry.second->socket->fd] = entry.second->socket;
    for (auto& entry : listeners)
        wanted[entry.second->socket->fd] = entry.second->socket;
    if (tun)
        wanted[tun->fd] = tun;
    for (auto it = watches.begin(); it != watches.end();) {
        auto keep = wanted.find(it->first);
        if (keep == wanted.end() || keep->second != it->second->socket) {
            ev_io_stop(loop, &it->second->io);
            retired.emplace_back(iteration, std::move(it->second->socket));
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& entry : wanted) {
        if (watches.count(entry.first) != 0)
            continue;
        auto watch = std::make_unique<Watch>();
        watch->socket = entry.second;
        watch->owner = this;
        ev_io_init(&watch->io, OnIo, entry.first, EV_READ);
        watch->io.data = watch.get();
        ev_io_start(loop, &watch->io);
        watches[entry.first] = std::move(watch);
    }
    appliedGeneration = changeGeneration;
    loopSynced.notify_all();
}

void k_bonding::impl::OnReadable(Socket& socket)
{
    // Hold the socket: handling a datagram may remove its pipe.
    std::shared_ptr<Socket> keep;
    uint8_t buffer[kMaxDatagram + 64];
    std::lock_guard<std::mutex> hold(lock);
    for (auto& entry : watches)
        if (entry.second->socket.get() == &socket)
            keep = entry.second->socket;
    if (!keep)
        return;
    for (int i = 0; i < 64 && !stopping; ++i) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n;
        if (socket.kind == Socket::kTun)
            n = read(socket.fd, buffer, sizeof buffer);
        else
            n = recvfrom(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // EAGAIN, or an error the next datagram reports again (ICMP refusals)
        }
        if (static_cast<std::size_t>(n) > sizeof buffer) {
            ++droppedMalformed;  // longer than any datagram of ours: only its head was read
            continue;
        }
        const uint64_t now = NowMs();
        if (socket.kind == Socket::kTun) {
            // Out over one of the connected pipes, chosen as send() chooses.
            if (n == 0 || static_cast<std::size_t>(n) > kMaxPayload)
                continue;
            Pipe* best = ChoosePipeLocked();
            if (best == nullptr)
                continue;
            if (SendSessionLocked(*best, kData, buffer, static_cast<std::size_t>(n))) {
                best->info.longterm_tx_pkgs += 1;
                best->info.longterm_tx_bytes += n;
            }
            continue;
        }
        HandleDatagramLocked(socket, buffer, static_cast<std::size_t>(n), from, now);
    }
}

void k_bonding::impl::LogCryptoDropLocked(const char* what, uint64_t now)
{
    // At most one line a second: a flood of forged datagrams must not flood the log too.
    if (now - lastCryptoLogMs < 1000 && lastCryptoLogMs != 0)
        return;
    lastCryptoLogMs = now;
    bond_log(3, 3, "dropped %s datagram(s): %lld failed authentication, %lld replayed so far", what,
             static_cast<long long>(droppedAuth), static_cast<long long>(droppedReplay));
}

void k_bonding::impl::HandleDatagramLocked(Socket& socket, const uint8_t* data, std::size_t length,
                                           const sockaddr_in& from, uint64_t now)
{
    if (!started || length == 0)
        return;
    switch (data[0]) {
    case kHello:
        if (socket.kind == Socket::kListener)
            HandleHelloLocked(socket, data, length, from, now);
        else
            ++droppedMalformed;
        break;
    case kHelloAck:
        if (socket.kind == Socket::kClient)
            HandleAckLocked(socket, data, length, now);
        else
            ++droppedMalformed;
        break;
    case kData:
    case kKeepalive:
    case kKeepaliveAck:
    case kBye:
        HandleSessionLocked(socket, data, length, from, now);
        break;
    default:
        ++droppedMalformed;
        break;
    }
}

// The header (type, version, a random nonce) travels in the clear; with a pass phrase the
// body is sealed under the long-term key, with that nonce and the type and version as its
// associated data.
std::size_t k_bonding::impl::WrapHandshakeLocked(uint8_t type, const uint8_t* body, std::size_t length,
                                                 uint8_t* datagram)
{
    datagram[0] = type;
    datagram[1] = kVersion;
    RandomBytes(datagram + 2, 24);
    if (!crypto) {
        std::memcpy(datagram + kHelloHeader, body, length);
        return kHelloHeader + length;
    }
    SealHello(longTerm, datagram + 2, datagram, 2, body, length, datagram + kHelloHeader);
    return kHelloHeader + length + kTagBytes;
}

void k_bonding::impl::SendHelloLocked(Pipe& pipe, uint64_t now)
{
    RandomBytes(pipe.ownNonce.data(), pipe.ownNonce.size());
    uint8_t body[kHelloBody];
    std::memcpy(body, session.data(), 16);
    Put32(body + 16, static_cast<uint32_t>(pipe.id));
    std::memcpy(body + 20, pipe.ownNonce.data(), 32);
    Put64(body + 52, NowUs());
    uint8_t datagram[kHelloHeader + kHelloBody + kTagBytes];
    const std::size_t total = WrapHandshakeLocked(kHello, body, kHelloBody, datagram);
    if (pipe.helloPending)
        ++pipe.info.handshake_loss;  // the previous hello went unanswered
    pipe.helloPending = true;
    pipe.helloSentMs = now;
    pipe.info.last_handshake_time = now;
    if (::send(pipe.socket->fd, datagram, total, MSG_NOSIGNAL) > 0)
        pipe.info.longterm_tx_pkgs_bytes += static_cast<int64_t>(total);
}

void k_bonding::impl::HandleHelloLocked(Socket& socket, const uint8_t* data, std::size_t length,
                                        const sockaddr_in& from, uint64_t now)
{
    uint8_t body[kHelloBody];
    if (crypto) {
        if (length != kHelloHeader + kHelloBody + kTagBytes ||
            !OpenHello(longTerm, data + 2, data, 2, data + kHelloHeader, length - kHelloHeader, body)) {
            ++droppedAuth;
            LogCryptoDropLocked("handshake", now);
            return;
        }
    } else {
        if (length != kHelloHeader + kHelloBody) {
            ++droppedMalformed;
            return;
        }
        std::memcpy(body, data + kHelloHeader, kHelloBody);
    }
    if (data[1] != kVersion) {
        ++droppedMalformed;
        return;
    }
    std::array<uint8_t, 16> peerSession;
    std::memcpy(peerSession.data(), body, 16);
    const int clientPipe = static_cast<int>(Get32(body + 16));
    Nonce clientNonce;
    std::memcpy(clientNonce.data(), body + 20, 32);
    const uint64_t clientTime = Get64(body + 52);

    Pipe* pipe = nullptr;
    for (auto& entry : pipes) {
        Pipe& p = *entry.second;
        if (!p.client && p.socket.get() == &socket && p.havePeerSession && p.peerSession == peerSession &&
            p.peerPipe == clientPipe)
            pipe = &p;
    }
    if (pipe == nullptr) {
        // Hellos are cheap to send (in the clear, anyone can): a listener takes a bounded
        // number of pipes, and forgets those that never confirm their keys.
        std::size_t accepted = 0;
        for (auto& entry : pipes)
            accepted += entry.second->client ? 0 : 1;
        if (accepted >= kMaxPeerPipes) {
            ++droppedMalformed;
            return;
        }
        auto created = std::make_shared<Pipe>();
        created->client = false;
        created->id = nextPipe++;
        created->peerSession = peerSession;
        created->havePeerSession = true;
        created->peerPipe = clientPipe;
        created->peer = from;
        for (auto& entry : listeners)
            if (entry.second->socket.get() == &socket)
                created->socket = entry.second->socket;
        if (!created->socket)
            return;
        created->info.state = kIdle;
        pipes[created->id] = created;
        pipe = created.get();
        SetStateLocked(*pipe, kConnecting, now);
        bond_log(7, 4, "pipe %d accepted from %s:%u", pipe->id, inet_ntoa(from.sin_addr),
                 static_cast<unsigned>(ntohs(from.sin_port)));
    }
    // A repeated hello (our answer was lost) gets the same answer; a new one new keys.
    if (!(pipe->peerNonce == clientNonce) || (!pipe->pending && !pipe->pendingClear)) {
        pipe->peerNonce = clientNonce;
        RandomBytes(pipe->ownNonce.data(), pipe->ownNonce.size());
        if (crypto) {
            auto keys = std::make_shared<SessionKeys>();
            DeriveSessionKeys(longTerm, clientNonce, pipe->ownNonce, keys->rx, keys->tx);
            pipe->pending = keys;
        } else {
            pipe->pendingClear = true;
        }
        pipe->pendingWindow = ReplayWindow();
        pipe->pendingPeer = from;
    }
    pipe->info.last_handshake_time = now;
    uint8_t ack[kAckBody];
    std::memcpy(ack, session.data(), 16);
    Put32(ack + 16, static_cast<uint32_t>(pipe->id));
    Put32(ack + 20, static_cast<uint32_t>(clientPipe));
    std::memcpy(ack + 24, clientNonce.data(), 32);
    std::memcpy(ack + 56, pipe->ownNonce.data(), 32);
    Put64(ack + 88, clientTime);
    uint8_t datagram[kHelloHeader + kAckBody + kTagBytes];
    const std::size_t total = WrapHandshakeLocked(kHelloAck, ack, kAckBody, datagram);
    if (sendto(socket.fd, datagram, total, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
               sizeof from) > 0)
        pipe->info.longterm_tx_pkgs_bytes += static_cast<int64_t>(total);
}

void k_bonding::impl::HandleAckLocked(Socket& socket, const uint8_t* data, std::size_t length, uint64_t now)
{
    auto found = pipes.find(socket.owner);
    if (found == pipes.end())
        return;
    Pipe& pipe = *found->second;
    uint8_t body[kAckBody];
    if (crypto) {
        if (length != kHelloHeader + kAckBody + kTagBytes ||
            !OpenHello(longTerm, data + 2, data, 2, data + kHelloHeader, length - kHelloHeader, body)) {
            ++pipe.info.rx_dropped_auth;
            ++droppedAuth;
            LogCryptoDropLocked("handshake", now);
            return;
        }
    } else {
        if (length != kHelloHeader + kAckBody) {
            ++droppedMalformed;
            return;
        }
        std::memcpy(body, data + kHelloHeader, kAckBody);
    }
    if (!pipe.helloPending || static_cast<int>(Get32(body + 20)) != pipe.id ||
        std::memcmp(body + 24, pipe.ownNonce.data(), 32) != 0) {
        ++pipe.info.rx_dropped_replay;  // an answer to a hello that is not the current one
        ++droppedReplay;
        return;
    }
    pipe.helloPending = false;
    std::memcpy(pipe.peerSession.data(), body, 16);
    pipe.havePeerSession = true;
    pipe.peerPipe = static_cast<int>(Get32(body + 16));
    std::memcpy(pipe.peerNonce.data(), body + 56, 32);
    if (crypto) {
        auto keys = std::make_shared<SessionKeys>();
        DeriveSessionKeys(longTerm, pipe.ownNonce, pipe.peerNonce, keys->tx, keys->rx);
        pipe.keys = keys;
    }
    pipe.missingBefore = SaturatingAdd(pipe.missingBefore, pipe.window.Missing());
    pipe.window = ReplayWindow();
    pipe.txSequence = 0;
    pipe.keyed = true;
    pipe.info.last_handshake_ack_time = now;
    pipe.info.last_rx_time = now;
    PipeStats::HandshakeRoundTrip(Get64(body + 88), NowUs(), pipe.info);
    SetStateLocked(pipe, kConnected, now);
    // The first keepalive confirms the keys to the listener side.
    SendControlLocked(pipe, kKeepalive, 0, now);
    bond_log(7, 4, "pipe %d: handshake done, peer pipe %d", pipe.id, pipe.peerPipe);
}

void k_bonding::impl::SendControlLocked(Pipe& pipe, uint8_t type, uint64_t echo, uint64_t now)
{
    uint8_t body[kReportBody];
    Put64(body, type == kKeepalive ? NowUs() : echo);
    Put64(body + 8, now);
    PutInfo(body + 16, pipe.info);
    if (SendSessionLocked(pipe, type, body, sizeof body) && type == kKeepalive) {
        pipe.keepaliveSentMs = now;
        pipe.stats.KeepaliveSent(pipe.info);
    }
}

void k_bonding::impl::HandleSessionLocked(Socket& socket, const uint8_t* data, std::size_t length,
                                          const sockaddr_in& from, uint64_t now)
{
    if (length < kSessionHeader + (crypto ? kTagBytes : 0)) {
        ++droppedMalformed;
        return;
    }
    const int id = static_cast<int>(Get32(data + 1));
    auto found = pipes.find(id);
    if (found == pipes.end() || found->second->socket.get() != &socket) {
        ++droppedMalformed;  // a pipe this socket does not carry (removed, or never ours)
        return;
    }
    std::shared_ptr<Pipe> keep = found->second;
    Pipe& pipe = *keep;
    const uint64_t sequence = Get64(data + 5);
    uint8_t body[kMaxSessionBody];
    const std::size_t bodyLength = length - kSessionHeader - (crypto ? kTagBytes : 0);
    if (!SessionBodyFits(data[0], bodyLength)) {
        ++droppedMalformed;  // longer than its kind may be: never copied anywhere
        return;
    }
    bool promoted = false;
    if (crypto) {
        bool opened = pipe.keys && OpenSession(pipe.keys->rx, sequence, data, kSessionHeader,
                                               data + kSessionHeader, length - kSessionHeader, body);
        if (!opened && pipe.pending &&
            OpenSession(pipe.pending->rx, sequence, data, kSessionHeader, data + kSessionHeader,
                        length - kSessionHeader, body)) {
            opened = true;
            promoted = true;
        }
        if (!opened) {
            ++pipe.info.rx_dropped_auth;
            ++droppedAuth;
            LogCryptoDropLocked("session", now);
            return;
        }
    } else {
        // In the clear nothing proves who sent a datagram: it counts only from the address
        // the pipe has, or from where the pending handshake's hello came (the peer moved,
        // as address translation does). A third party who knows the port moves nothing.
        const bool fromPending = pipe.pendingClear && SameAddress(from, pipe.pendingPeer);
        if (!fromPending && !(pipe.keyed && SameAddress(from, pipe.peer))) {
            ++droppedMalformed;
            return;
        }
        promoted = fromPending;
        std::memcpy(body, data + kSessionHeader, bodyLength);
    }
    if (promoted) {
        // The client proved it holds the new keys: they replace the old ones.
        ReplayWindow& fresh = pipe.pendingWindow;
        if (!fresh.Accept(sequence)) {
            ++pipe.info.rx_dropped_replay;
            ++droppedReplay;
            return;
        }
        pipe.missingBefore = SaturatingAdd(pipe.missingBefore, pipe.window.Missing());
        pipe.window = fresh;
        pipe.pendingWindow = ReplayWindow();
        if (crypto)
            pipe.keys = pipe.pending;
        pipe.pending.reset();
        pipe.pendingClear = false;
        pipe.keyed = true;
        pipe.txSequence = 0;
        pipe.info.last_handshake_ack_time = now;
    } else if (!pipe.window.Accept(sequence)) {
        ++pipe.info.rx_dropped_replay;
        ++droppedReplay;
        LogCryptoDropLocked("replayed", now);
        return;
    }
    pipe.info.rx_missing = SaturatingAdd(pipe.missingBefore, pipe.window.Missing());
    pipe.info.last_rx_time = now;
    // The peer moved (address translation): followed only once the datagram proved itself,
    // authenticated under the pipe's keys or, in the clear, the first after a fresh handshake.
    if (!pipe.client && !SameAddress(pipe.peer, from))
        pipe.peer = from;
    if (pipe.info.state != kConnected)
        SetStateLocked(pipe, kConnected, now);
    switch (data[0]) {
    case kData:
        pipe.info.longterm_rx_pkgs += 1;
        pipe.info.longterm_rx_bytes += static_cast<int64_t>(bodyLength);
        DeliverLocked(body, bodyLength);
        break;
    case kKeepalive:
    case kKeepaliveAck:
        if (bodyLength != kReportBody) {
            ++droppedMalformed;
            break;
        }
        // The peer's clock is moved onto ours modulo 2^64: defined for any value it sends.
        GetInfo(body + 16, pipe.peerInfo, now - Get64(body + 8));
        pipe.havePeerInfo = true;
        PipeStats::PeerReport(pipe.peerInfo, pipe.info);
        if (data[0] == kKeepalive)
            SendControlLocked(pipe, kKeepaliveAck, Get64(body), now);
        else
            pipe.stats.KeepaliveAnswered(Get64(body), NowUs(), options.min_rto, pipe.info);
        break;
    case kBye:
        if (pipe.client) {
            // The listener side let go: start over with a new handshake.
            pipe.keyed = false;
            pipe.keys.reset();
            SetStateLocked(pipe, kBroken, now);
        } else {
            DropPipeLocked(pipe.id, false);
            ++changeGeneration;
        }
        break;
    }
}

void k_bonding::impl::OnTickLocked(uint64_t now)
{
    if (!started)
        return;
    const uint64_t brokenAfter = BrokenAfterMs(options.max_net_latency);
    std::vector<int> forget;
    for (auto& entry : pipes) {
        Pipe& pipe = *entry.second;
        pipe.info.cwnd = options.send_window_size;
        if (pipe.client &&
            (pipe.info.state == kConnecting || pipe.info.state == kBroken || pipe.info.state == kIdle)) {
            if (pipe.info.state == kIdle)
                SetStateLocked(pipe, kConnecting, now);
            if (!pipe.helloPending || now - pipe.helloSentMs >= kHelloRetryMs)
                SendHelloLocked(pipe, now);
        }
        if (pipe.info.state == kConnected && now - pipe.info.last_rx_time > brokenAfter) {
            SetStateLocked(pipe, kBroken, now);
            if (pipe.client) {
                pipe.helloPending = false;
                SendHelloLocked(pipe, now);
            }
        }
        if (!pipe.client && pipe.info.state == kBroken && now - pipe.brokenSinceMs > kForgetBrokenMs)
            forget.push_back(pipe.id);
        if (!pipe.client && !pipe.keyed && now - pipe.info.last_handshake_time > kForgetUnconfirmedMs)
            forget.push_back(pipe.id);
        if (pipe.keyed && pipe.info.state == kConnected && now - pipe.keepaliveSentMs >= kKeepaliveMs) {
            SendControlLocked(pipe, kKeepalive, 0, now);
        }
        pipe.stats.Roll(now, pipe.info);
    }
    for (int id : forget)
        DropPipeLocked(id, false);
    if (!forget.empty())
        ++changeGeneration;
    if (changeGeneration != appliedGeneration)
        SyncWatchesLocked();
}

// ---- the public face -------------------------------------------------------------------

k_bonding::k_bonding() : m_impl(new impl()) {}
k_bonding::~k_bonding() = default;
int k_bonding::start(const k_bonding_options_t& options)
{
    return m_impl->Start(options);
}
int k_bonding::add_client_pipe(int weight, const char* host, unsigned short port, const char* local)
{
    return m_impl->AddClientPipe(weight, host, port, local);
}
bool k_bonding::remove_pipe(int pipe)
{
    return m_impl->RemovePipe(pipe);
}
int k_bonding::add_listener(const char* address, unsigned short port)
{
    return m_impl->AddListener(address, port);
}
bool k_bonding::remove_listener(int listener)
{
    return m_impl->RemoveListener(listener);
}
int k_bonding::get_pipes(std::vector<int>& pipes)
{
    return m_impl->GetPipes(pipes);
}
int k_bonding::get_connections(std::vector<int>& connections)
{
    return m_impl->GetConnections(connections);
}
int k_bonding::get_pipe_state(int pipe)
{
    return m_impl->GetPipeState(pipe);
}
std::shared_ptr<k_pipe_info_t> k_bonding::get_pipe_info(int pipe)
{
    return m_impl->GetPipeInfo(pipe, false);
}
std::shared_ptr<k_pipe_info_t> k_bonding::get_peer_pipe_info(int pipe)
{
    return m_impl->GetPipeInfo(pipe, true);
}
int k_bonding::send(const void* data, unsigned length, int wait_ms)
{
    return m_impl->Send(data, length, wait_ms);
}
int k_bonding::recv(void* buffer, unsigned length, int wait_ms)
{
    return m_impl->Recv(buffer, length, wait_ms);
}
