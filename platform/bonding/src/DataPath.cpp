// Datagrams in and out for the caller: the pipe a datagram goes over (smooth weighted
// round robin), sealing and sending, the receive queue and recv.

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

bool Carries(const Pipe& pipe)
{
    return pipe.info.state == kConnected && pipe.keyed && pipe.havePeerSession;
}

}  // namespace

// An engine is bonded with one peer engine: every pipe it sends over leads to that peer, and
// only that peer's data is delivered. A listener accepts pipes from any engine that says
// hello (in the clear, anyone), so the pipes in the table may lead to several: the first to
// connect is the peer, and stays it while any of its pipes is connected (a stranger's pipe
// gets nothing meant for it); when none is, the peer of the oldest connected pipe takes
// its place (the peer engine restarted with a new identity).
const std::array<uint8_t, 16>* k_bonding::impl::BondedPeerLocked()
{
    const Pipe* oldest = nullptr;
    for (auto& entry : pipes) {  // by number: the oldest first
        const Pipe& pipe = *entry.second;
        if (!Carries(pipe)) {
            continue;
        }
        if (haveBondedPeer && pipe.peerSession == bondedPeer) {
            return &bondedPeer;
        }
        if (oldest == nullptr) {
            oldest = &pipe;
        }
    }
    if (oldest == nullptr) {
        return nullptr;  // the last peer is kept: it comes first when its pipes come back
    }
    bondedPeer = oldest->peerSession;
    haveBondedPeer = true;
    char text[37];
    uuid_unparse_lower(bondedPeer.data(), text);
    bond_log(8, 3, "bonded with peer engine %s (pipe %d)", text, oldest->id);
    return &bondedPeer;
}

bool k_bonding::impl::FromBondedPeerLocked(const Pipe& pipe)
{
    if (haveBondedPeer && pipe.havePeerSession && pipe.peerSession == bondedPeer) {
        return true;  // the common case without a look at the other pipes
    }
    const std::array<uint8_t, 16>* peer = BondedPeerLocked();
    return peer != nullptr && pipe.havePeerSession && pipe.peerSession == *peer;
}

Pipe* k_bonding::impl::ChoosePipeLocked()
{
    const std::array<uint8_t, 16>* peer = BondedPeerLocked();
    if (peer == nullptr) {
        return nullptr;
    }
    int total = 0;
    Pipe* best = nullptr;
    for (auto& entry : pipes) {
        Pipe& pipe = *entry.second;
        if (!Carries(pipe) || pipe.peerSession != *peer) {
            continue;
        }
        pipe.currentWeight += pipe.weight;
        total += pipe.weight;
        if (best == nullptr || pipe.currentWeight > best->currentWeight) {
            best = &pipe;
        }
    }
    if (best != nullptr) {
        best->currentWeight -= total;
    }
    return best;
}

bool k_bonding::impl::SendSessionLocked(Pipe& pipe, uint8_t type, const uint8_t* body, std::size_t length)
{
    if (!pipe.keyed || !SessionBodyFits(type, length)) {
        return false;
    }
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
    if (sent < 0) {
        return false;
    }
    pipe.info.longterm_tx_pkgs_bytes += static_cast<int64_t>(total);
    return true;
}

int k_bonding::impl::Send(const void* data, unsigned length, int waitMs)
{
    if (data == nullptr || length == 0 || length > kMaxPayload) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    std::shared_ptr<Pipe> chosen;
    std::shared_ptr<Socket> socket;
    Outbox* outbox = nullptr;
    sockaddr_in peer{};
    int peerPipe = 0;
    std::shared_ptr<const SessionKeys> keys;
    uint64_t sequence = 0;
    bool withCrypto = false;
    std::size_t total = kSessionHeader + length;
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            if (stopping) {
                return -2;
            }
            if (Pipe* best = ChoosePipeLocked()) {
                chosen = pipes[best->id];
                break;
            }
            if (connectedChanged.wait_until(hold, deadline) == std::cv_status::timeout) {
                return -3;  // no pipe connected in time
            }
        }
        socket = chosen->socket;
        outbox = &socket->OutboxFor(chosen->id);  // lives as long as the socket we hold
        if (const int error = outbox->TakeFailure(chosen->id)) {
            chosen->info.error_code = error;  // an earlier datagram of this pipe was refused
            return -4;
        }
        sequence = chosen->txSequence++;
        keys = chosen->keys;
        peer = chosen->peer;
        peerPipe = chosen->peerPipe;
        withCrypto = crypto && keys;
        if (withCrypto) {
            total += kTagBytes;
        }
    }
    // Sealed outside the engine's lock, on this thread or the outbox's (Outbox.h).
    uint8_t datagram[kSessionHeader + kMaxPayload + kTagBytes];
    datagram[0] = kData;
    Put32(datagram + 1, static_cast<uint32_t>(peerPipe));
    Put64(datagram + 5, sequence);
    std::shared_ptr<const SessionKeys> sealWith;
    std::size_t handed = total;
    if (withCrypto && outbox->CallerSeals()) {
        SealSession(keys->tx, sequence, datagram, kSessionHeader, static_cast<const uint8_t*>(data), length,
                    datagram + kSessionHeader);
    } else {
        std::memcpy(datagram + kSessionHeader, data, length);
        if (withCrypto) {
            sealWith = keys;
            handed -= kTagBytes;
        }
    }
    // A client pipe's socket is connected to its listener; a listener's answers name the peer.
    const sockaddr_in* to = socket->kind == Socket::kClient ? nullptr : &peer;
    if (outbox->Push(datagram, handed, to, chosen->id, deadline, std::move(sealWith)) !=
        Outbox::Put::kTaken) {
        return -5;  // the pipe's outbox stayed full
    }
    std::lock_guard<std::mutex> hold(lock);
    chosen->info.longterm_tx_pkgs += 1;
    chosen->info.longterm_tx_bytes += length;
    chosen->info.longterm_tx_pkgs_bytes += static_cast<int64_t>(total);
    return static_cast<int>(length);
}

void k_bonding::impl::QueuePacketLocked(Pipe& pipe, const uint8_t* packet, std::size_t length)
{
    if (crypto && !pipe.keys) {
        return;
    }
    uint8_t datagram[kSessionHeader + kMaxPayload];
    datagram[0] = kData;
    Put32(datagram + 1, static_cast<uint32_t>(pipe.peerPipe));
    Put64(datagram + 5, pipe.txSequence++);
    std::memcpy(datagram + kSessionHeader, packet, length);
    // Never waits: the loop has the other sockets to read. A full outbox loses the packet,
    // as a full link would; sealing is left to the outbox's thread.
    Outbox& outbox = pipe.socket->OutboxFor(pipe.id);
    const sockaddr_in* to = pipe.client ? nullptr : &pipe.peer;
    if (outbox.Push(datagram, kSessionHeader + length, to, pipe.id, std::chrono::steady_clock::time_point(),
                    crypto ? pipe.keys : nullptr) != Outbox::Put::kTaken) {
        return;
    }
    pipe.info.longterm_tx_pkgs += 1;
    pipe.info.longterm_tx_bytes += static_cast<int64_t>(length);
    pipe.info.longterm_tx_pkgs_bytes +=
        static_cast<int64_t>(kSessionHeader + length + (crypto ? kTagBytes : 0));
}

int k_bonding::impl::Recv(void* buffer, unsigned length, int waitMs)
{
    if (buffer == nullptr) {
        return -1;
    }
    std::unique_lock<std::mutex> hold(queueLock);
    if (queueCount == 0) {
        ++recvWaiting;
        queueFilled.wait_for(hold, std::chrono::milliseconds(std::max(waitMs, 0)),
                             [this] { return queueCount != 0; });
        --recvWaiting;
        if (queueCount == 0) {
            return 0;
        }
    }
    const QueueSlot& slot = queue[queueHead];
    const unsigned size = slot.length;
    const bool fits = size <= length;
    if (fits) {
        std::memcpy(buffer, slot.data, size);
    }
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
        if (write(tun->fd, data, length) < 0 && errno != EAGAIN) {
            ++droppedMalformed;
        }
        return;
    }
    // Gathered here and moved into the queue a batch at a time: the receiving caller takes
    // the queue's lock for every datagram, the loop only once per batch.
    if (stagedCount == kReadBatch) {
        FlushReceivedLocked();
    }
    QueueSlot& slot = staged[stagedCount++];
    slot.length = static_cast<uint16_t>(length);
    std::memcpy(slot.data, data, length);
}

void k_bonding::impl::FlushReceivedLocked()
{
    if (stagedCount == 0) {
        return;
    }
    std::unique_lock<std::mutex> hold(queueLock);
    for (std::size_t i = 0; i < stagedCount; ++i) {
        if (!queue || queueCount == kQueueSlots) {
            ++droppedQueueFull;  // older datagrams are kept, newer ones dropped
            continue;
        }
        const QueueSlot& from = staged[i];
        QueueSlot& slot = queue[(queueHead + queueCount) % kQueueSlots];
        slot.length = from.length;
        std::memcpy(slot.data, from.data, from.length);
        ++queueCount;
    }
    stagedCount = 0;
    // Only a caller that sleeps is woken, and once per batch rather than per datagram: the
    // signal cost the loop more than queueing the datagram did.
    const bool sleeping = recvWaiting > 0;
    hold.unlock();
    if (sleeping) {
        queueFilled.notify_all();
    }
}
