#include "Outbox.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace bonding {

Outbox::Outbox(int fd) : m_fd(fd), m_slots(new Slot[kOutboxSlots])
{
    m_thread = std::thread([this] { Run(); });
}

Outbox::~Outbox()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
    }
    m_work.notify_all();
    m_thread.join();
}

bool Outbox::CallerSeals()
{
    return m_filled.load(std::memory_order_relaxed) >= kOutboxSlots / 2;
}

Outbox::Put Outbox::Push(const uint8_t* datagram, std::size_t length, const sockaddr_in* to, int pipe,
                         std::chrono::steady_clock::time_point deadline,
                         std::shared_ptr<const SessionKeys> sealWith)
{
    if (sealWith && (length < kSessionHeader || length + kTagBytes > kMaxDatagram))
        return Put::kFull;  // not a datagram of ours; callers never pass one
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_count == kOutboxSlots) {
        ++m_callersWaiting;
        const bool room = m_room.wait_until(hold, deadline, [this] { return m_count < kOutboxSlots; });
        --m_callersWaiting;
        if (!room)
            return Put::kFull;
    }
    Slot& slot = m_slots[(m_head + m_count) % kOutboxSlots];
    slot.addressed = to != nullptr;
    if (to != nullptr)
        slot.to = *to;
    slot.pipe = pipe;
    slot.length = static_cast<uint16_t>(std::min(length, kMaxDatagram));
    std::memcpy(slot.data, datagram, slot.length);
    slot.sealWith = std::move(sealWith);
    m_filled.store(++m_count, std::memory_order_relaxed);
    const bool wake = m_threadWaits;
    m_threadWaits = false;  // one wake-up is enough, however many datagrams follow
    hold.unlock();
    if (wake)
        m_work.notify_one();
    return Put::kTaken;
}

int Outbox::TakeFailure(int pipe)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_failedErrno == 0 || m_failedPipe != pipe)
        return 0;
    const int error = m_failedErrno;
    m_failedErrno = 0;
    return error;
}

uint64_t Outbox::Sent()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sent;
}

void Outbox::NoteFailure(int pipe, int error)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_failedPipe = pipe;
    m_failedErrno = error;
}

void Outbox::Run()
{
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        while (m_count == 0 && !m_stopping) {
            m_threadWaits = true;
            m_work.wait(hold);
        }
        m_threadWaits = false;
        if (m_stopping)
            return;
        // The slots from the head on are the thread's until it moves the head: callers
        // only write behind the last datagram, so they are sent without the lock.
        const std::size_t first = m_head;
        const std::size_t count = std::min({m_count, kOutboxBatch, kOutboxSlots - first});
        hold.unlock();
        const std::size_t done = SendBatch(first, count);
        hold.lock();
        m_head = (m_head + done) % kOutboxSlots;
        m_count -= done;
        m_filled.store(m_count, std::memory_order_relaxed);
        m_sent += done;
        if (done > 0 && m_callersWaiting > 0) {
            hold.unlock();
            m_room.notify_all();  // once per batch, not once per datagram
            hold.lock();
        }
    }
}

std::size_t Outbox::SendBatch(std::size_t first, std::size_t count)
{
    mmsghdr messages[kOutboxBatch];
    iovec parts[kOutboxBatch];
    for (std::size_t i = 0; i < count; ++i) {
        Slot& slot = m_slots[first + i];
        if (slot.sealWith) {
            SealSession(slot.sealWith->tx, Get64(slot.data + 5), slot.data, kSessionHeader,
                        slot.data + kSessionHeader, slot.length - kSessionHeader, slot.data + kSessionHeader);
            slot.length = static_cast<uint16_t>(slot.length + kTagBytes);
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
        if (sent > 0)
            return static_cast<std::size_t>(sent);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // The socket is full: wait a little for room (bounded, so that an ending
            // engine is not held up), the callers meanwhile wait for slots.
            pollfd ready{m_fd, POLLOUT, 0};
            poll(&ready, 1, 10);
            return 0;
        }
        NoteFailure(m_slots[first].pipe, errno);  // refused for good: dropped, reported by the next send
        return 1;
    }
}

}  // namespace bonding
