#include "Clock.h"

#include <atomic>
#include <chrono>

namespace Linkmesh {

namespace {

std::atomic<ClockFunction> g_clock{nullptr};

}  // namespace

int64_t NowMs()
{
    const ClockFunction clock = g_clock.load(std::memory_order_relaxed);
    if (clock != nullptr) {
        return clock();
    }
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    return ns / 1000000;
}

void SetClock(ClockFunction clock)
{
    g_clock.store(clock, std::memory_order_relaxed);
}

}  // namespace Linkmesh
