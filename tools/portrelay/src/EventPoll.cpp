#include "EventPoll.h"

#include <unistd.h>

namespace Portrelay {

namespace {
constexpr size_t kBatch = 256;
}

EventPoll::EventPoll() : m_fd(::epoll_create1(EPOLL_CLOEXEC)), m_raw(kBatch), m_ready(kBatch) {}

EventPoll::~EventPoll()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool EventPoll::Add(int fd, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventPoll::Modify(int fd, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(m_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventPoll::Remove(int fd)
{
    epoll_event ev{};
    ::epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, &ev);
}

int EventPoll::Wait(int timeoutMs)
{
    const int n = ::epoll_wait(m_fd, m_raw.data(), static_cast<int>(m_raw.size()), timeoutMs);
    for (int i = 0; i < n; ++i) {
        const epoll_event& ev = m_raw[static_cast<size_t>(i)];
        const bool failed = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
        m_ready[static_cast<size_t>(i)] =
            Event{ev.data.fd, failed || (ev.events & EPOLLIN) != 0, failed || (ev.events & EPOLLOUT) != 0,
                  failed, failed || (ev.events & EPOLLRDHUP) != 0};
    }
    return n;
}

}  // namespace Portrelay
