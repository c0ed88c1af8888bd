#include "WakeSignal.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "Descriptors.h"

namespace Interactions {

WakeSignal::WakeSignal() : m_fd(Descriptors::Create([] { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); })) {}

WakeSignal::~WakeSignal()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
}

void WakeSignal::Notify()
{
    if (m_fd < 0) {
        return;
    }
    const uint64_t one = 1;
    // EAGAIN means the counter is saturated: the worker is due to wake anyway.
    while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {}
}

void WakeSignal::Drain()
{
    if (m_fd < 0) {
        return;
    }
    uint64_t count = 0;
    while (read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {}
}

}  // namespace Interactions
