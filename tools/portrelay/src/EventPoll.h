// The readiness wait of the relay loops: epoll behind four calls, so that the
// number of descriptors has no fixed bound.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

namespace Portrelay {

class EventPoll {
public:
    static constexpr uint32_t kRead = EPOLLIN;
    static constexpr uint32_t kWrite = EPOLLOUT;
    // The peer's end of stream, without waiting for input: a socket that is not
    // read for the time being still reports that its peer has gone.
    static constexpr uint32_t kPeerEnd = EPOLLRDHUP;

    EventPoll();
    ~EventPoll();
    EventPoll(const EventPoll&) = delete;
    EventPoll& operator=(const EventPoll&) = delete;

    // False when the poll descriptor could not be created (errno set).
    bool IsOpen() const { return m_fd >= 0; }

    // Registers `fd` or changes its interest; `events` may be 0 (errors and
    // hang-ups are still reported).
    bool Add(int fd, uint32_t events);
    bool Modify(int fd, uint32_t events);
    void Remove(int fd);

    struct Event {
        int fd;
        bool readable;   // input, hang-up or error: the next read reports the cause
        bool writable;   // output, hang-up or error: the next write reports the cause
        bool failed;     // error or hang-up reported
        bool peerEnded;  // the peer's end of stream, a hang-up or an error reported
    };
    // Waits up to `timeoutMs` (-1: no limit). Returns the number of events, 0 on
    // timeout, -1 with errno set on failure (EINTR included).
    int Wait(int timeoutMs);
    const Event& operator[](int i) const { return m_ready[static_cast<size_t>(i)]; }

private:
    int m_fd;
    std::vector<epoll_event> m_raw;
    std::vector<Event> m_ready;
};

}  // namespace Portrelay
