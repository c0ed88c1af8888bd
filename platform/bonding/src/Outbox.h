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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Crypto.h"
#include "Wire.h"

namespace bonding {

constexpr std::size_t kOutboxSlots = 32;
constexpr std::size_t kOutboxBatch = 16;  // datagrams handed to the kernel in one call

class Outbox {
public:
    explicit Outbox(int fd);
    ~Outbox();  // ends the thread; what was not sent yet is dropped with the socket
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
    bool CallerSeals();
    // The errno with which the socket refused a datagram of `pipe` since the last call, or 0.
    int TakeFailure(int pipe);

    // Datagrams the thread is done with (sent or refused), for tests.
    uint64_t Sent();

private:
    struct Slot {
        sockaddr_in to;
        bool addressed;
        int pipe;
        uint16_t length;
        std::shared_ptr<const SessionKeys> sealWith;  // still to be sealed
        uint8_t data[kMaxDatagram];
    };
    void Run();
    // Hands the `count` slots from `first` on to the kernel; returns how many it is done
    // with (sent, or refused for good), 0 when the socket stays full past a short wait.
    std::size_t SendBatch(std::size_t first, std::size_t count);
    void NoteFailure(int pipe, int error);

    const int m_fd;
    std::mutex m_lock;
    std::condition_variable m_work;  // the thread waits for datagrams
    std::condition_variable m_room;  // callers wait for free slots
    std::unique_ptr<Slot[]> m_slots;
    std::size_t m_head = 0, m_count = 0;
    std::atomic<std::size_t> m_filled{0};  // m_count, for callers deciding who seals
    bool m_threadWaits = false;
    int m_callersWaiting = 0;
    bool m_stopping = false;
    int m_failedPipe = 0, m_failedErrno = 0;
    uint64_t m_sent = 0;
    std::thread m_thread;  // last: started once everything above exists
};

}  // namespace bonding
