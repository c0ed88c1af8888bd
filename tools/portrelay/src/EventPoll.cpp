#include "EventPoll.h"

#include <unistd.h>

namespace portrelay {

namespace {
constexpr size_t kBatch = 256;
}

EventPoll::EventPoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)), raw_(kBatch), ready_(kBatch) {}

EventPoll::~EventPoll()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool EventPoll::Add(int fd, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventPoll::Modify(int fd, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventPoll::Remove(int fd)
{
    epoll_event ev{};
    ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, &ev);
}

int EventPoll::Wait(int timeoutMs)
{
    const int n = ::epoll_wait(fd_, raw_.data(), static_cast<int>(raw_.size()), timeoutMs);
    for (int i = 0; i < n; ++i) {
        const epoll_event& ev = raw_[static_cast<size_t>(i)];
        const bool failed = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
        ready_[static_cast<size_t>(i)] =
            Event{ev.data.fd, failed || (ev.events & EPOLLIN) != 0, failed || (ev.events & EPOLLOUT) != 0,
                  failed, failed || (ev.events & EPOLLRDHUP) != 0};
    }
    return n;
}

}  // namespace portrelay
