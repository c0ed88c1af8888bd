// Handshakes: hellos sent by client pipes, answered by listeners, the answer taken by
// the client; session keys derived from both nonces.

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

// Without a pass phrase nothing proves where a handshake came from, but it must at least be
// one: the right version, a nonce of zeroes, an engine identity and pipe numbers as engines
// make them. Random bytes that happen to start with the hello's type are no hello.
bool ClearHandshakeWellFormed(const uint8_t* datagram)
{
    if (datagram[1] != kVersion) {
        return false;
    }
    for (std::size_t i = 2; i < kHelloHeader; ++i) {
        if (datagram[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The header (type, version, a nonce) travels in the clear; with a pass phrase the body is
// sealed under the long-term key, with that (random) nonce and the type and version as its
// associated data. Without one the nonce is zeroes.
std::size_t k_bonding::impl::WrapHandshakeLocked(uint8_t type, const uint8_t* body, std::size_t length,
                                                 uint8_t* datagram)
{
    datagram[0] = type;
    datagram[1] = kVersion;
    if (!crypto) {
        std::memset(datagram + 2, 0, 24);
        std::memcpy(datagram + kHelloHeader, body, length);
        return kHelloHeader + length;
    }
    RandomBytes(datagram + 2, 24);
    SealHello(longTerm, datagram + 2, datagram, 2, body, length, datagram + kHelloHeader);
    return kHelloHeader + length + kTagBytes;
}

bool k_bonding::impl::UnwrapHandshakeLocked(const uint8_t* data, std::size_t length, std::size_t bodyLength,
                                            uint8_t* body, k_pipe_info_t* info, uint64_t now)
{
    if (crypto) {
        if (length != kHelloHeader + bodyLength + kTagBytes ||
            !OpenHello(longTerm, data + 2, data, 2, data + kHelloHeader, length - kHelloHeader, body)) {
            if (info != nullptr) {
                ++info->rx_dropped_auth;
            }
            ++droppedAuth;
            LogCryptoDropLocked("handshake", now);
            return false;
        }
    } else {
        if (length != kHelloHeader + bodyLength || !ClearHandshakeWellFormed(data)) {
            ++droppedMalformed;
            return false;
        }
        std::memcpy(body, data + kHelloHeader, bodyLength);
    }
    // Both kinds begin with the sender's engine identity and its pipe number.
    if (data[1] != kVersion || !SessionIdWellFormed(body) || !PipeNumberWellFormed(Get32(body + 16))) {
        ++droppedMalformed;
        return false;
    }
    return true;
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
    if (pipe.helloPending) {
        ++pipe.info.handshake_loss;  // the previous hello went unanswered
    }
    pipe.helloPending = true;
    pipe.helloSentMs = now;
    pipe.info.last_handshake_time = now;
    if (::send(pipe.socket->fd, datagram, total, MSG_NOSIGNAL) > 0) {
        pipe.info.longterm_tx_pkgs_bytes += static_cast<int64_t>(total);
    }
}

void k_bonding::impl::HandleHelloLocked(Socket& socket, const uint8_t* data, std::size_t length,
                                        const sockaddr_in& from, uint64_t now)
{
    uint8_t body[kHelloBody];
    if (!UnwrapHandshakeLocked(data, length, kHelloBody, body, nullptr, now)) {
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
            p.peerPipe == clientPipe) {
            pipe = &p;
        }
    }
    if (pipe == nullptr) {
        // Hellos are cheap to send (in the clear, anyone can, from any address): a listener
        // takes a bounded number of pipes. One that has had only a hello since it was made
        // (embryonic: nothing has confirmed its keys) gives its place to a newer hello when
        // the table is full, the one whose last hello is oldest first, so that a flood of
        // hellos never locks new peers out; a confirmed pipe never does.
        std::size_t accepted = 0;
        const Pipe* oldest = nullptr;
        for (auto& entry : pipes) {
            const Pipe& p = *entry.second;
            if (p.client) {
                continue;
            }
            ++accepted;
            if (!p.keyed &&
                (oldest == nullptr || p.info.last_handshake_time < oldest->info.last_handshake_time)) {
                oldest = &p;
            }
        }
        if (accepted >= kMaxPeerPipes) {
            if (oldest == nullptr) {
                ++droppedMalformed;
                return;
            }
            ++evictedEmbryonic;
            DropPipeLocked(oldest->id, false);
            ++changeGeneration;
        }
        auto created = std::make_shared<Pipe>();
        created->client = false;
        created->id = nextPipe++;
        created->peerSession = peerSession;
        created->havePeerSession = true;
        created->peerPipe = clientPipe;
        created->peer = from;
        for (auto& entry : listeners) {
            if (entry.second->socket.get() == &socket) {
                created->socket = entry.second->socket;
            }
        }
        if (!created->socket) {
            return;
        }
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
               sizeof from) > 0) {
        pipe->info.longterm_tx_pkgs_bytes += static_cast<int64_t>(total);
    }
}

void k_bonding::impl::HandleAckLocked(Socket& socket, const uint8_t* data, std::size_t length, uint64_t now)
{
    auto found = pipes.find(socket.owner);
    if (found == pipes.end()) {
        return;
    }
    Pipe& pipe = *found->second;
    uint8_t body[kAckBody];
    if (!UnwrapHandshakeLocked(data, length, kAckBody, body, &pipe.info, now)) {
        return;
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
