// The event-loop thread: its life with the engine's, the watchers of the descriptors,
// reading datagrams and dispatching them by kind, the tick (hellos, keepalives, states,
// forgetting, rates).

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

// Runs a libev loop on one thread that watches sockets and a tunnel descriptor and feeds what it
// reads to the engine's handlers. Each Watch ties an ev_io to a strong reference on its Socket, so
// the object outlives its removal from the pipe or listener tables. Other threads change those
// tables under the engine's lock; SyncWatchesLocked, run from a wake-up or the tick, then brings
// the watchers in line and publishes the generation it has applied. Sockets no longer watched pass
// through the retired list before release. Setting stopping under the lock is what ends the loop.
struct k_bonding::impl::Watch {
    ev_io io;
    std::shared_ptr<Socket> socket;
    impl* owner;
};

k_bonding::impl::impl() : staged(new QueueSlot[kReadBatch])
{
    uuid_t id;
    // A uuid_t is 16 bytes, so session must hold at least that many; each engine object gets an id
    // of its own.
    uuid_generate(id);
    std::memcpy(session.data(), id, 16);
}

// The order matters: stopping is set under the lock, the loop thread is joined, and only then do
// the openers go, because the loop creates openers on demand and pushes into them. The secrets are
// wiped last, once nothing is left running that could use them.
k_bonding::impl::~impl()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        // Tell the peers at once rather than letting their pipes time out.
        for (auto& entry : pipes) {
            if (entry.second->keyed) {
                SendSessionLocked(*entry.second, kBye, nullptr, 0);
            }
        }
        stopping = true;
    }
    if (thread.joinable()) {
        NotifyLoop();
        thread.join();
    }
    // Done without the lock, since an opener finishing its batch has to take it in
    // AcceptOpenedBatch.
    for (auto& opener : openers) {
        opener.reset();  // each takes the lock once more, sees the engine stopping, and ends
    }
    connectedChanged.notify_all();
    queueFilled.notify_all();
    Wipe(longTerm.data(), longTerm.size());
    if (!options.crypto_password.empty()) {
        Wipe(&options.crypto_password[0], options.crypto_password.size());
    }
}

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

// Checks stopping as OnWake does, so the loop also ends at the next tick if no wake-up reaches it.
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

// The one callback that does not take the lock: OnReadable locks the same non-recursive mutex
// itself, and reads the socket outside it.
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
    // A socket retired in iteration 5 is kept at the prepare of 6 (5 + 1 < 6 is false), because
    // libev applies the pending removal only after that callback. At the prepare of 7 the test
    // holds and the reference goes.
    retired.erase(std::remove_if(retired.begin(), retired.end(),
                                 [this](const auto& entry) { return entry.first + 1 < iteration; }),
                  retired.end());
}

// The three watchers live on this stack frame, so the pointers to them are published and cleared
// under the lock, and are null again before the frame ends.
void k_bonding::impl::LoopMain()
{
    readBuffers.reset(new uint8_t[kReadBatch * kReadSlot]);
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
        // With ev_timer_again the first tick comes one full period from now; the 0.0 given at
        // initialisation is not used.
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
        // The sockets move to retired rather than being released here, so they stay referenced
        // until ev_loop_destroy has closed the epoll descriptor.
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
    // Marks every change as applied, so that a thread waiting on loopSynced for a generation is
    // not left waiting for a loop that has ended.
    appliedGeneration = changeGeneration;
    loopSynced.notify_all();
}

// Must run on the loop thread with the lock held, as libev's start and stop calls are not
// thread-safe. It works out the wanted set afresh and applies the difference, so calling it with
// nothing changed is harmless.
void k_bonding::impl::SyncWatchesLocked()
{
    std::map<int, std::shared_ptr<Socket>> wanted;
    for (auto& entry : pipes) {
        if (entry.second->client) {
            wanted[entry.second->socket->fd] = entry.second->socket;
        }
    }
    for (auto& entry : listeners) {
        wanted[entry.second->socket->fd] = entry.second->socket;
    }
    if (tun) {
        wanted[tun->fd] = tun;
    }
    for (auto it = watches.begin(); it != watches.end();) {
        auto keep = wanted.find(it->first);
        // The descriptor number alone is not enough, since numbers are reused: if 7 now belongs to
        // another Socket, the old watcher is stopped here and the loop below starts a new one.
        if (keep == wanted.end() || keep->second != it->second->socket) {
            ev_io_stop(loop, &it->second->io);
            retired.emplace_back(iteration, std::move(it->second->socket));
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& entry : wanted) {
        if (watches.count(entry.first) != 0) {
            continue;
        }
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
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& entry : watches) {
            if (entry.second->socket.get() == &socket) {
                keep = entry.second->socket;
            }
        }
    }
    if (!keep) {
        return;
    }
    if (socket.kind == Socket::kTun) {
        ReadTun(socket);
        return;
    }
    // Batches of datagrams per system call, read without the engine's lock; a few batches
    // per wake-up, so that one busy socket does not starve the others.
    mmsghdr messages[kReadBatch];
    iovec parts[kReadBatch];
    sockaddr_in from[kReadBatch];
    // At most four batches per wake-up. libev reports readiness by level, so whatever is left in
    // the socket brings the callback back in the next iteration.
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < kReadBatch; ++i) {
            parts[i].iov_base = readBuffers.get() + i * kReadSlot;
            parts[i].iov_len = kReadSlot;
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_name = &from[i];
            // Set again every round, because the kernel overwrites the length with the size of the
            // address it stored.
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(socket.fd, messages, kReadBatch, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            NoteSocketError(socket, errno);
        }
        if (n <= 0) {
            return;  // EAGAIN, or an error the next datagram reports again (ICMP refusals)
        }
        // The lock is taken once per batch, not per datagram, and given up only when an opener is
        // full. All n datagrams must be dealt with before the next round, which reads into the
        // same buffers.
        for (int i = 0; i < n;) {
            Opener* full = nullptr;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (stopping) {
                    return;
                }
                const uint64_t now = NowMs();
                for (; i < n && full == nullptr; ++i) {
                    if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                        ++droppedMalformed;  // longer than any datagram of ours: only its head was read
                        continue;
                    }
                    handOverFull = nullptr;
                    HandleDatagramLocked(socket, readBuffers.get() + static_cast<std::size_t>(i) * kReadSlot,
                                         messages[i].msg_len, from[i], now);
                    if ((full = handOverFull) != nullptr) {
                        // Cancels the loop's own ++i. If datagram 5 finds the opener full, i drops
                        // to 4, the increment restores 5, the loop ends because full is set, and
                        // the next pass starts with 5 again.
                        --i;  // not handled yet: given again once the opener has room
                    }
                }
                FlushReceivedLocked();
                // Push commits without waking the opener, so this kick is what starts it on the
                // batch. It must come before WaitForRoom, or the loop would wait on an opener that
                // was never told to work. Entries are null until HandOverLocked first needs them.
                for (auto& opener : openers) {
                    if (opener) {
                        opener->Kick();
                    }
                }
            }
            // Back-pressure: what is not read yet waits in the socket's buffer meanwhile.
            if (full != nullptr) {
                // Called with the lock released: the opener needs it to accept its batch and so
                // make room. The wait is bounded, so the opener may still be full afterwards, and
                // the datagram is then simply tried again.
                full->WaitForRoom();
            }
        }
        if (static_cast<std::size_t>(n) < kReadBatch) {
            return;  // the socket is empty for now
        }
    }
}

void k_bonding::impl::NoteSocketError(Socket& socket, int error)
{
    // A refusal (ICMP port unreachable) reaches whoever reads or writes the socket first:
    // kept in the record of the pipe the socket carries.
    std::lock_guard<std::mutex> hold(lock);
    if (socket.kind != Socket::kClient) {
        return;
    }
    auto found = pipes.find(socket.owner);
    // The pipe under that number may have a different socket by now, in which case the error is
    // not its own.
    if (found != pipes.end() && found->second->socket.get() == &socket) {
        found->second->info.error_code = error;
    }
}

void k_bonding::impl::ReadTun(Socket& socket)
{
    // Borrows the first datagram slot; both readers run on the loop thread, one after the other,
    // so they never share it at the same time.
    uint8_t* buffer = readBuffers.get();
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = read(socket.fd, buffer, kReadSlot);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // Out over one of the bonded peer's connected pipes, chosen as send() chooses.
        if (static_cast<std::size_t>(n) > kMaxPayload) {
            continue;
        }
        std::lock_guard<std::mutex> hold(lock);
        if (stopping) {
            return;
        }
        // With no pipe to choose, the packet is dropped, not kept for later.
        if (Pipe* best = ChoosePipeLocked()) {
            QueuePacketLocked(*best, buffer, static_cast<std::size_t>(n));
        }
    }
}

void k_bonding::impl::LogCryptoDropLocked(const char* what, uint64_t now)
{
    // At most one line a second: a flood of forged datagrams must not flood the log too.
    if (now - lastCryptoLogMs < 1000 && lastCryptoLogMs != 0) {
        return;
    }
    lastCryptoLogMs = now;
    bond_log(3, 3, "dropped %s datagram(s): %lld failed authentication, %lld replayed so far", what,
             static_cast<long long>(droppedAuth), static_cast<long long>(droppedReplay));
}

void k_bonding::impl::HandleDatagramLocked(Socket& socket, const uint8_t* data, std::size_t length,
                                           const sockaddr_in& from, uint64_t now)
{
    // An empty datagram is legal in UDP but has no kind byte; reading data[0] would pick up a
    // leftover from an earlier batch.
    if (!started || length == 0) {
        return;
    }
    switch (data[0]) {
    case kHello:
        if (socket.kind == Socket::kListener) {
            HandleHelloLocked(socket, data, length, from, now);
        } else {
            ++droppedMalformed;
        }
        break;
    case kHelloAck:
        if (socket.kind == Socket::kClient) {
            HandleAckLocked(socket, data, length, now);
        } else {
            ++droppedMalformed;
        }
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

void k_bonding::impl::OnTickLocked(uint64_t now)
{
    if (!started) {
        return;
    }
    const uint64_t brokenAfter = BrokenAfterMs(options.max_net_latency);
    std::vector<int> forget;
    for (auto& entry : pipes) {
        Pipe& pipe = *entry.second;
        pipe.info.cwnd = options.send_window_size;
        if (pipe.client &&
            (pipe.info.state == kConnecting || pipe.info.state == kBroken || pipe.info.state == kIdle)) {
            if (pipe.info.state == kIdle) {
                SetStateLocked(pipe, kConnecting, now);
            }
            // Clearing helloPending forces a hello at once; otherwise one goes out every
            // kHelloRetryMs until the state changes.
            if (!pipe.helloPending || now - pipe.helloSentMs >= kHelloRetryMs) {
                SendHelloLocked(pipe, now);
            }
        }
        if (pipe.info.state == kConnected && now - pipe.info.last_rx_time > brokenAfter) {
            SetStateLocked(pipe, kBroken, now);
            if (pipe.client) {
                pipe.helloPending = false;
                // The retry block above was passed while the pipe still counted as connected, so
                // without this the first hello would wait for the next tick.
                SendHelloLocked(pipe, now);
            }
        }
        // Only pipes that are not clients are forgotten; a broken client pipe stays and keeps
        // sending hellos.
        if (!pipe.client && pipe.info.state == kBroken && now - pipe.brokenSinceMs > kForgetBrokenMs) {
            forget.push_back(pipe.id);
        }
        if (!pipe.client && !pipe.keyed &&
            now - pipe.info.last_handshake_time > std::max(kForgetEmbryonicMs, brokenAfter)) {
            forget.push_back(pipe.id);
        }
        if (pipe.keyed && pipe.info.state == kConnected && now - pipe.keepaliveSentMs >= kKeepaliveMs) {
            SendControlLocked(pipe, kKeepalive, 0, now);
        }
        pipe.stats.Roll(now, pipe.info);
    }
    // Dropped after the walk, so that pipes does not change under the iterator.
    for (int id : forget) {
        DropPipeLocked(id, false);
    }
    if (!forget.empty()) {
        ++changeGeneration;
    }
    // Also picks up changes made by other threads whose wake-up has not been handled yet.
    if (changeGeneration != appliedGeneration) {
        SyncWatchesLocked();
    }
}
