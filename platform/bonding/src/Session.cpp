// Session datagrams (data, keepalives, goodbye): the replay window, opening and
// accepting a datagram under the pipe's keys, key promotion, reports and round trips.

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

namespace Bonding {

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
    if (back >= 64 || (bits & (uint64_t(1) << back)) != 0) {
        return false;
    }
    bits |= uint64_t(1) << back;
    ++accepted;
    return true;
}

int64_t ReplayWindow::Missing() const
{
    if (!any) {
        return 0;
    }
    // Every accepted number lies in 0..highest, so accepted - 1 <= highest.
    const uint64_t gaps = highest - static_cast<uint64_t>(accepted - 1);
    return static_cast<int64_t>(std::min<uint64_t>(gaps, INT64_MAX));
}

// The pipe's keys that open a session datagram into `body` (the current ones first), or null.
const SessionKeys* OpenWithEither(const SessionKeys* current, const SessionKeys* pending, const uint8_t* data,
                                  std::size_t length, uint8_t* body)
{
    const uint64_t sequence = Get64(data + 5);
    for (const SessionKeys* keys : {current, pending}) {
        if (keys != nullptr && OpenSession(keys->rx, sequence, data, kSessionHeader, data + kSessionHeader,
                                           length - kSessionHeader, body)) {
            return keys;
        }
    }
    return nullptr;
}

}  // namespace Bonding

using namespace Bonding;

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

// Authentication (or, in the clear, the address rule), key promotion and the replay
// window: true when the datagram counts, with its body in `body`.
bool k_bonding::impl::AcceptSessionLocked(Pipe& pipe, const uint8_t* data, std::size_t length,
                                          const sockaddr_in& from, uint64_t now, uint8_t* body)
{
    const uint64_t sequence = Get64(data + 5);
    if (crypto) {
        return AcceptOpenedLocked(pipe, sequence,
                                  OpenWithEither(pipe.keys.get(), pipe.pending.get(), data, length, body),
                                  from, now);
    }
    // In the clear nothing proves who sent a datagram: it counts only from the address
    // the pipe has, or from where the pending handshake's hello came (the peer moved,
    // as address translation does). A third party who knows the port moves nothing.
    const bool fromPending = pipe.pendingClear && SameAddress(from, pipe.pendingPeer);
    if (!fromPending && !(pipe.keyed && SameAddress(from, pipe.peer))) {
        ++droppedMalformed;
        return false;
    }
    std::memcpy(body, data + kSessionHeader, length - kSessionHeader);
    return AcceptSequenceLocked(pipe, sequence, fromPending, from, now);
}

bool k_bonding::impl::AcceptOpenedLocked(Pipe& pipe, uint64_t sequence, const SessionKeys* openedWith,
                                         const sockaddr_in& from, uint64_t now)
{
    // Keys replaced since the datagram was opened (on an opener's thread) prove nothing.
    if (openedWith == nullptr || (openedWith != pipe.keys.get() && openedWith != pipe.pending.get())) {
        ++pipe.info.rx_dropped_auth;
        ++droppedAuth;
        LogCryptoDropLocked("session", now);
        return false;
    }
    return AcceptSequenceLocked(pipe, sequence, openedWith == pipe.pending.get(), from, now);
}

// Key promotion and the replay window for a datagram that proved itself.
bool k_bonding::impl::AcceptSequenceLocked(Pipe& pipe, uint64_t sequence, bool promoted,
                                           const sockaddr_in& from, uint64_t now)
{
    if (promoted) {
        // The client proved it holds the new keys: they replace the old ones.
        ReplayWindow& fresh = pipe.pendingWindow;
        if (!fresh.Accept(sequence)) {
            ++pipe.info.rx_dropped_replay;
            ++droppedReplay;
            return false;
        }
        pipe.missingBefore = SaturatingAdd(pipe.missingBefore, pipe.window.Missing());
        pipe.window = fresh;
        pipe.pendingWindow = ReplayWindow();
        if (crypto) {
            pipe.keys = pipe.pending;
        }
        pipe.pending.reset();
        pipe.pendingClear = false;
        pipe.keyed = true;
        pipe.txSequence = 0;
        pipe.info.last_handshake_ack_time = now;
    } else if (!pipe.window.Accept(sequence)) {
        ++pipe.info.rx_dropped_replay;
        ++droppedReplay;
        LogCryptoDropLocked("replayed", now);
        return false;
    }
    pipe.info.rx_missing = SaturatingAdd(pipe.missingBefore, pipe.window.Missing());
    pipe.info.last_rx_time = now;
    // The peer moved (address translation): followed only once the datagram proved itself,
    // authenticated under the pipe's keys or, in the clear, the first after a fresh handshake.
    if (!pipe.client && !SameAddress(pipe.peer, from)) {
        pipe.peer = from;
    }
    return true;
}

// A keepalive or its answer: the peer's record, and for an answer a round-trip sample.
void k_bonding::impl::OnReportLocked(Pipe& pipe, uint8_t type, const uint8_t* body, uint64_t now)
{
    // The peer's clock is moved onto ours modulo 2^64: defined for any value it sends.
    GetInfo(body + 16, pipe.peerInfo, now - Get64(body + 8));
    pipe.havePeerInfo = true;
    PipeStats::PeerReport(pipe.peerInfo, pipe.info);
    if (type == kKeepalive) {
        SendControlLocked(pipe, kKeepaliveAck, Get64(body), now);
    } else {
        pipe.stats.KeepaliveAnswered(Get64(body), NowUs(), options.min_rto, pipe.info);
    }
}

void k_bonding::impl::OnByeLocked(Pipe& pipe, uint64_t now)
{
    if (pipe.client) {
        // The listener side let go: start over with a new handshake.
        pipe.keyed = false;
        pipe.keys.reset();
        SetStateLocked(pipe, kBroken, now);
    } else {
        DropPipeLocked(pipe.id, false);
        ++changeGeneration;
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
    const std::size_t bodyLength = length - kSessionHeader - (crypto ? kTagBytes : 0);
    if (!SessionBodyFits(data[0], bodyLength)) {
        ++droppedMalformed;  // longer than its kind may be: never copied anywhere
        return;
    }
    if (crypto && !openOnLoop) {
        // Opened on the pipe's opener thread (Opening.cpp), every kind, so that a pipe's
        // datagrams are accepted in the order they came. A full opener leaves the datagram
        // unhandled in `handOverFull`: the loop waits for room and gives it again.
        if (!HandOverLocked(keep, data, length, from)) {
            handOverFull = openers[static_cast<std::size_t>(pipe.id) % kOpeners].get();
        }
        return;
    }
    uint8_t body[kMaxSessionBody];
    if (!AcceptSessionLocked(pipe, data, length, from, now, body)) {
        return;
    }
    OnAcceptedLocked(pipe, data[0], body, bodyLength, now);
}

void k_bonding::impl::OnAcceptedLocked(Pipe& pipe, uint8_t type, const uint8_t* body, std::size_t bodyLength,
                                       uint64_t now)
{
    if (pipe.info.state != kConnected) {
        SetStateLocked(pipe, kConnected, now);
    }
    switch (type) {
    case kData:
        pipe.info.longterm_rx_pkgs += 1;
        pipe.info.longterm_rx_bytes += static_cast<int64_t>(bodyLength);
        if (FromBondedPeerLocked(pipe)) {
            DeliverLocked(body, bodyLength);
        } else {
            ++droppedNotPeer;  // another engine's pipe to our listener: not our peer's data
        }
        break;
    case kKeepalive:
    case kKeepaliveAck:
        OnReportLocked(pipe, type, body, now);
        break;
    case kBye:
        OnByeLocked(pipe, now);
        break;
    }
}
