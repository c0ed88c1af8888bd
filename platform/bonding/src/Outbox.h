// The datagrams `send` has sealed, on their way out of one socket. The caller's thread
// seals and copies a datagram in; a thread of the outbox's own takes them out in batches
// (sendmmsg), so sealing the next datagrams overlaps the kernel's work on the last ones,
// and the sockets of two pipes are written by two threads.
//
// The outbox is bounded: a caller waits for room (back-pressure, as a full socket buffer
// made it wait before) and never loses a datagram it was told was taken, except when the
// socket refuses it for good; that failure is kept for the pipe and reported by its next
// send. The bound also keeps a datagram from being overtaken by more than kOutboxSlots
// later ones (keepalives go out directly), well inside the receiver's replay window.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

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
    Put Push(const uint8_t* datagram, std::size_t length, const sockaddr_in* to, int pipe,
             std::chrono::steady_clock::time_point deadline);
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
    bool m_threadWaits = false;
    int m_callersWaiting = 0;
    bool m_stopping = false;
    int m_failedPipe = 0, m_failedErrno = 0;
    uint64_t m_sent = 0;
    std::thread m_thread;  // last: started once everything above exists
};

}  // namespace bonding
