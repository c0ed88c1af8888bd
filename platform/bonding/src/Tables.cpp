// The engine's tables under its lock: options and start, pipes and listeners added and
// removed, the lists and records scripts read, pipe states, the link's device.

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
#include <chrono>
#include <cmath>
#include <cstring>

#include "Wire.h"

using namespace Bonding;

namespace {

// Tries the cheap cases first: no host means any local address, a dotted address is parsed
// directly, and the rest goes to getaddrinfo, of which the first result is taken. That lookup can
// block for long, so callers resolve before they take the engine's lock.
bool Resolve(const char* host, unsigned short port, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    if (host == nullptr || *host == '\0') {
        out.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_pton(AF_INET, host, &out.sin_addr) == 1) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

int UdpSocket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // Asks for 4 MiB each way. The results are ignored because the kernel may cap the size,
        // and a smaller buffer still works.
        const int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return fd;
}

}  // namespace

// Takes the lock itself, so a caller must have released it first; the mutex is not recursive.
// libev may merge several wake-ups into one, which is why changes are tracked by changeGeneration
// and not by counting wakes.
void k_bonding::impl::NotifyLoop()
{
    // ev_async_send is the one libev call that other threads may make; the watcher exists
    // while the loop runs, which the lock tells.
    std::lock_guard<std::mutex> hold(lock);
    if (wake != nullptr) {
        ev_async_send(loop, wake);
    }
}

bool k_bonding::impl::Running()
{
    std::lock_guard<std::mutex> hold(lock);
    return started;
}

// Serves both the first start and a restart with new options. The key is derived before the lock
// is taken, so a password that yields no key leaves a running engine as it was. On a restart,
// client pipes keep their sockets and shake hands again, while accepted pipes are dropped. Returns
// 0, or -1 when the key, the loop or a stop in progress prevents it.
int k_bonding::impl::Start(const k_bonding_options_t& newOptions)
{
    Key key{};
    const bool withCrypto = !newOptions.crypto_password.empty();
    if (withCrypto && !DeriveLongTermKey(newOptions.crypto_password, key)) {
        return -1;
    }
    std::unique_lock<std::mutex> hold(lock);
    if (stopping) {
        return -1;
    }
    const bool renegotiate = started;
    if (!options.crypto_password.empty()) {
        // Overwritten before the assignment, which could otherwise leave the old password's bytes
        // behind in memory.
        Wipe(&options.crypto_password[0], options.crypto_password.size());
    }
    options = newOptions;
    crypto = withCrypto;
    longTerm = key;
    Wipe(key.data(), key.size());
    started = true;
    if (!queue) {
        queue.reset(new QueueSlot[kQueueSlots]);
    }
    const uint64_t now = NowMs();
    // Ids are gathered first and dropped after the loop, because DropPipeLocked erases from the
    // map being walked.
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
    for (int id : forget) {
        DropPipeLocked(id, true);
    }
    ++changeGeneration;
    // Read while the lock is held; on a restart the log line below runs after it was released.
    const std::size_t pipeCount = pipes.size();
    if (!thread.joinable()) {
        // EVFLAG_NOENV keeps the environment from overriding the chosen backend.
        loop = ev_loop_new(EVBACKEND_EPOLL | EVFLAG_NOENV);
        if (loop == nullptr) {
            started = false;
            return -1;
        }
        thread = std::thread([this] { LoopMain(); });
    } else {
        // NotifyLoop locks the same mutex, so holding it here would deadlock.
        hold.unlock();
        NotifyLoop();
    }
    bond_log(0, 3, "engine %s with %zu pipe(s), %s", renegotiate ? "restarted" : "started", pipeCount,
             withCrypto ? "encrypted" : "in the clear");
    return 0;
}

// Prepares the socket completely before taking the lock, so that name lookup and system calls hold
// up nobody. Returns the pipe's id, or -1 for an unusable address, -2 when no socket could be
// made, -3 when the local side could not be bound and -4 when connect failed.
int k_bonding::impl::AddClientPipe(int weight, const char* host, unsigned short port, const char* local)
{
    sockaddr_in remote;
    if (host == nullptr || *host == '\0' || port == 0 || !Resolve(host, port, remote)) {
        return -1;
    }
    const int fd = UdpSocket();
    if (fd < 0) {
        return -2;
    }
    auto socket = std::make_shared<Socket>(fd, Socket::kClient);
    if (local != nullptr && *local != '\0') {
        sockaddr_in bindTo;
        // `local` is either an IPv4 address or, if it does not parse as one, the name of a network
        // device. With an address, port 0 lets the kernel choose the port.
        if (inet_pton(AF_INET, local, &bindTo.sin_addr) == 1) {
            bindTo.sin_family = AF_INET;
            bindTo.sin_port = 0;
            if (bind(fd, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0) {
                return -3;
            }
        } else if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, local,
                              static_cast<socklen_t>(strnlen(local, IFNAMSIZ))) != 0) {
            return -3;
        }
    }
    // On a UDP socket this sends nothing: it fixes the destination, and the kernel then passes up
    // datagrams from that peer alone.
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        return -4;
    }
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
        // Before the engine starts the pipe stays idle, and Start later moves it to connecting.
        // The id is set by now because the state change logs it.
        if (started) {
            SetStateLocked(*pipe, kConnecting, NowMs());
        }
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
        if (pipes.find(id) == pipes.end()) {
            return false;
        }
        DropPipeLocked(id, true);
        ++changeGeneration;
    }
    NotifyLoop();
    return true;
}

// Takes the pipe out of the table, doing nothing for an unknown id. The goodbye has to go out
// first, while the pipe still has its keys. The state is set to dead before the erase because
// others may still share the pipe, as HandleSessionLocked does while it handles a datagram.
// Raising changeGeneration is left to the callers.
void k_bonding::impl::DropPipeLocked(int id, bool tellPeer)
{
    auto found = pipes.find(id);
    if (found == pipes.end()) {
        return;
    }
    if (tellPeer && found->second->keyed) {
        SendSessionLocked(*found->second, kBye, nullptr, 0);
    }
    bond_log(4, 3, "pipe %d: %s -> dead", id, StateName(found->second->info.state));
    found->second->info.state = kDead;
    pipes.erase(found);
    connectedChanged.notify_all();
}

// A listener's id is the port it is bound to. Returns that id, or -1 for an unresolved address, -2
// when no socket could be made and -3 when the port is taken.
int k_bonding::impl::AddListener(const char* address, unsigned short port)
{
    sockaddr_in where;
    if (!Resolve(address, port, where)) {
        return -1;
    }
    const int fd = UdpSocket();
    if (fd < 0) {
        return -2;
    }
    auto socket = std::make_shared<Socket>(fd, Socket::kListener);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        return -3;
    }
    socklen_t size = sizeof where;
    // With port 0 the kernel picks one, so the real port is read back and becomes the id.
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
    const int id = ntohs(where.sin_port);
    {
        std::lock_guard<std::mutex> hold(lock);
        // Binding can succeed for the same port on two different local addresses, but the id would
        // then name two listeners.
        if (listeners.count(id) != 0) {
            return -3;
        }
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
        if (found == listeners.end()) {
            return false;
        }
        // Pipes accepted through this listener share its socket, which is how they are recognised.
        // They are dropped before the listener goes, so their goodbyes still have a socket to
        // leave by.
        std::vector<int> served;
        for (auto& entry : pipes) {
            if (!entry.second->client && entry.second->socket == found->second->socket) {
                served.push_back(entry.first);
            }
        }
        for (int pipe : served) {
            DropPipeLocked(pipe, true);
        }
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

// Counts peers, not pipes: pipes with the same peer session form one connection. A peer keeps its
// id from call to call while it has a pipe; if a call finds it gone, it gets a new id on its
// return. The ids are appended to `out`.
int k_bonding::impl::GetConnections(std::vector<int>& out)
{
    std::lock_guard<std::mutex> hold(lock);
    std::map<std::array<uint8_t, 16>, int> live;
    for (auto& entry : pipes) {
        const Pipe& pipe = *entry.second;
        if (!pipe.havePeerSession) {
            continue;
        }
        auto known = connectionIds.find(pipe.peerSession);
        const int id = known != connectionIds.end() ? known->second : nextConnection++;
        live[pipe.peerSession] = id;
    }
    connectionIds = live;  // peers without a pipe are forgotten
    std::vector<int> ids;
    for (auto& entry : live) {
        ids.push_back(entry.second);
    }
    // The map is ordered by session bytes, so the ids come out of it in no useful order.
    std::sort(ids.begin(), ids.end());
    out.insert(out.end(), ids.begin(), ids.end());
    return static_cast<int>(ids.size());
}

int k_bonding::impl::GetPipeState(int id)
{
    std::lock_guard<std::mutex> hold(lock);
    auto found = pipes.find(id);
    if (found != pipes.end()) {
        return found->second->info.state;
    }
    // Tells a removed pipe from an id not yet given out: with nextPipe at 5, a missing 3 is dead
    // and 7 gives -1.
    return id > 0 && id < nextPipe ? kDead : -1;
}

// Hands out a copy, so the caller can read it without the lock while the engine goes on changing
// the original. Null means an unknown pipe or, for `peer`, that no report has come yet.
std::shared_ptr<k_pipe_info_t> k_bonding::impl::GetPipeInfo(int id, bool peer)
{
    std::lock_guard<std::mutex> hold(lock);
    auto found = pipes.find(id);
    if (found == pipes.end()) {
        return nullptr;
    }
    const Pipe& pipe = *found->second;
    if (peer) {
        return pipe.havePeerInfo ? std::make_shared<k_pipe_info_t>(pipe.peerInfo) : nullptr;
    }
    return std::make_shared<k_pipe_info_t>(pipe.info);
}

void k_bonding::impl::SetStateLocked(Pipe& pipe, int state, uint64_t now)
{
    // Repeating a state changes nothing, so brokenSinceMs keeps the moment the pipe first broke.
    if (pipe.info.state == state) {
        return;
    }
    bond_log(4, 3, "pipe %d: %s -> %s", pipe.id, StateName(pipe.info.state), StateName(state));
    pipe.info.state = state;
    if (state == kBroken) {
        pipe.brokenSinceMs = now;
    }
    if (state == kConnected) {
        pipe.stats.Started(now, pipe.info);
    }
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

// Returns once the device is released, as far as bounded waiting allows: first for the loop to
// apply the change, then for other holders to finish. A call with no device attached returns at
// once.
void k_bonding::impl::DetachTun()
{
    std::unique_lock<std::mutex> hold(lock);
    if (!tun) {
        return;
    }
    // A weak reference shows when the last owner has let go without keeping the device alive
    // itself.
    std::weak_ptr<Socket> gone = tun;
    tun.reset();
    const uint64_t wanted = ++changeGeneration;
    if (thread.joinable() && !stopping) {
        // Unlocked around the wake-up, which takes the lock itself. If the loop catches up in
        // between, nothing is missed, since wait_for tests the condition before it sleeps.
        hold.unlock();
        NotifyLoop();
        hold.lock();
        // The loop lets go of the device at its next pass; bounded in case it has ended.
        loopSynced.wait_for(hold, std::chrono::seconds(5),
                            [&] { return appliedGeneration >= wanted || stopping; });
    }
    hold.unlock();
    // A send on another thread may hold the device a moment longer.
    for (int i = 0; i < 500 && !gone.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
