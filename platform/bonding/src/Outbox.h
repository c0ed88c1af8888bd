// The datagrams `send` took, on their way out of one socket. A thread of the outbox's own
// takes them out in batches (sendmmsg), so the sockets of two pipes are written by two
// threads. Sealing goes to whichever side has time: a caller that finds the outbox well
// filled (the socket is the bottleneck) seals on its own thread, so that its sealing
// overlaps the kernel's work; one that finds it low (the caller is the bottleneck, as one
// thread sending over several pipes is) leaves the datagram to be sealed by the outbox's
// thread, so that every pipe seals on a core of its own.
//
// The outbox is bounded: a caller waits for room (back-pressure, as a full socket buffer
// made it wait before) and never loses a datagram it was told was taken, except when the
// socket refuses it for good; that failure is kept for the pipe and reported by its next
// send. The bound also keeps a datagram from being overtaken by more than kOutboxSlots
// later ones (keepalives go out directly), well inside the receiver's replay window.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "BatchRing.h"
#include "Crypto.h"
#include "Wire.h"

namespace Bonding {

constexpr std::size_t kOutboxSlots = 32;
constexpr std::size_t kOutboxBatch = 16;  // datagrams handed to the kernel in one call

class Outbox {
public:
    explicit Outbox(int fd);
    ~Outbox() = default;  // ends the thread first; what was not sent yet is dropped with the socket
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    enum class Put { kTaken, kFull };
    // Copies a datagram of at most kMaxDatagram bytes in, waiting until `deadline` for room;
    // `to` null: the socket's connected peer.
    // With `sealWith`, `datagram` is a session header and the clear body, sealed by the
    // outbox's thread with the transmit key (the header's sequence number as nonce).
    Put Push(const uint8_t* datagram, std::size_t length, const sockaddr_in* to, int pipe,
             std::chrono::steady_clock::time_point deadline,
             std::shared_ptr<const SessionKeys> sealWith = nullptr);
    // True when the caller had better seal a datagram itself (the outbox is well filled).
    bool CallerSeals() const;
    // The errno with which the socket refused a datagram of `pipe` since the last call, or 0.
    int TakeFailure(int pipe);

    // Datagrams the thread is done with (sent or refused), for tests.
    uint64_t Sent() const { return m_sent.load(); }

private:
    struct Slot {
        sockaddr_in to;
        bool addressed;
        int pipe;
        uint16_t length;
        std::shared_ptr<const SessionKeys> sealWith;  // still to be sealed
        uint8_t data[kMaxDatagram];
    };
    // Hands the `count` slots from `first` on to the kernel; returns how many it is done
    // with (sent, or refused for good), 0 when the socket stays full past a short wait.
    std::size_t SendBatch(Slot* first, std::size_t count);

    const int m_fd;
    std::mutex m_failureLock;
    int m_failedPipe = 0, m_failedErrno = 0;
    std::atomic<uint64_t> m_sent{0};
    BatchRing<Slot> m_ring;  // last: its thread stops before the rest goes
};

}  // namespace Bonding
