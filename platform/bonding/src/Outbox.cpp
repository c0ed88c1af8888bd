/*
 * Carries datagrams from the callers' threads to one socket: Push copies them into the slots of a
 * ring, and the ring hands runs of filled slots to SendBatch, which seals those still in the clear
 * and passes them to sendmmsg. By the time a datagram is refused its caller has long returned, so
 * SendBatch keeps the errno under m_failureLock and TakeFailure collects it later for the same
 * pipe. The descriptor is used but not closed here, so the socket must outlive the outbox.
 */
#include "Outbox.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace Bonding {

Outbox::Outbox(int fd)
    : m_fd(fd), m_ring(kOutboxSlots, kOutboxBatch,
                       [this](Slot* first, std::size_t count) { return SendBatch(first, count); })
{}

// Half full is the threshold, 16 of the 32 slots. The answer may be outdated by the time of Push,
// which works either way because sealWith travels with the slot.
bool Outbox::CallerSeals() const
{
    return m_ring.Filled() >= kOutboxSlots / 2;
}

Outbox::Put Outbox::Push(const uint8_t* datagram, std::size_t length, const sockaddr_in* to, int pipe,
                         std::chrono::steady_clock::time_point deadline,
                         std::shared_ptr<const SessionKeys> sealWith)
{
    if (sealWith && (length < kSessionHeader || length + kTagBytes > kMaxDatagram)) {
        return Put::kFull;  // not a datagram of ours; callers never pass one
    }
    auto hold = m_ring.Hold();
    Slot* slot = m_ring.Reserve(hold, deadline);
    if (slot == nullptr) {
        return Put::kFull;
    }
    slot->addressed = to != nullptr;
    if (to != nullptr) {
        slot->to = *to;
    }
    slot->pipe = pipe;
    slot->length = static_cast<uint16_t>(std::min(length, kMaxDatagram));
    std::memcpy(slot->data, datagram, slot->length);
    slot->sealWith = std::move(sealWith);
    m_ring.Commit(hold, true);
    return Put::kTaken;
}

// Reading clears the failure, so it is reported once; a failure of another pipe stays in place for
// that pipe to collect.
int Outbox::TakeFailure(int pipe)
{
    std::lock_guard<std::mutex> hold(m_failureLock);
    if (m_failedErrno == 0 || m_failedPipe != pipe) {
        return 0;
    }
    const int error = m_failedErrno;
    m_failedErrno = 0;
    return error;
}

std::size_t Outbox::SendBatch(Slot* first, std::size_t count)
{
    mmsghdr messages[kOutboxBatch];
    iovec parts[kOutboxBatch];
    for (std::size_t i = 0; i < count; ++i) {
        Slot& slot = first[i];
        if (slot.sealWith) {
            // Sealed in place, the body being both input and output. Push has checked that the
            // header is complete and that the tag still fits behind the body.
            SealSession(slot.sealWith->tx, Get64(slot.data + 5), slot.data, kSessionHeader,
                        slot.data + kSessionHeader, slot.length - kSessionHeader, slot.data + kSessionHeader);
            slot.length = static_cast<uint16_t>(slot.length + kTagBytes);
            // Dropping the keys marks the slot as sealed: if it is handed in again after a partial
            // send or a full socket, it is not sealed and lengthened a second time.
            slot.sealWith.reset();
        }
        parts[i].iov_base = slot.data;
        parts[i].iov_len = slot.length;
        std::memset(&messages[i], 0, sizeof messages[i]);
        if (slot.addressed) {
            messages[i].msg_hdr.msg_name = &slot.to;
            messages[i].msg_hdr.msg_namelen = sizeof slot.to;
        }
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        const int sent = sendmmsg(m_fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
        if (sent > 0) {
            m_sent += static_cast<uint64_t>(sent);
            return static_cast<std::size_t>(sent);
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // The socket is full: wait a little for room (bounded, so that an ending
            // engine is not held up), the callers meanwhile wait for slots.
            pollfd ready{m_fd, POLLOUT, 0};
            poll(&ready, 1, 10);
            return 0;
        }
        // Refused for good: dropped, reported by the pipe's next send.
        const int error = errno;
        std::lock_guard<std::mutex> hold(m_failureLock);
        // sendmmsg fails as a whole when its first datagram could not be sent, so the error
        // belongs to `first` and one slot is given up; those behind it get their own try.
        m_failedPipe = first->pipe;
        m_failedErrno = error;
        ++m_sent;
        return 1;
    }
}

}  // namespace Bonding
