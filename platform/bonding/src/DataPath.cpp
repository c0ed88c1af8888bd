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

using namespace bonding;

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
