#include "EventPoll.h"

#include <unistd.h>

namespace portrelay {

namespace {
constexpr size_t kBatch = 256;
}

EventPoll::EventPoll() : m_Fd(::epoll_create1(EPOLL_CLOEXEC)), m_Raw(kBatch), m_Ready(kBatch) {}

EventPoll::~EventPoll()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

bool EventPoll::Add(int fd, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(m_Fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventPoll::Modify(int fd, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(m_Fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventPoll::Remove(int fd)
{
    epoll_event ev{};
    ::epoll_ctl(m_Fd, EPOLL_CTL_DEL, fd, &ev);
}

int EventPoll::Wait(int timeoutMs)
{
    const int n = ::epoll_wait(m_Fd, m_Raw.data(), static_cast<int>(m_Raw.size()), timeoutMs);
    for (int i = 0; i < n; ++i) {
        const epoll_event& ev = m_Raw[static_cast<size_t>(i)];
        const bool failed = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
        m_Ready[static_cast<size_t>(i)] =
            Event{ev.data.fd, failed || (ev.events & EPOLLIN) != 0, failed || (ev.events & EPOLLOUT) != 0,
                  failed, failed || (ev.events & EPOLLRDHUP) != 0};
    }
    return n;
}

}  // namespace portrelay
