// Waiting on a condition a test cannot be told about directly (a counter another thread
// raises, a state a worker reaches): polled every millisecond (or every `poll`) up to a
// deadline.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace VesperTest {

// True as soon as `condition` holds, false once `timeout` has passed without it. The
// condition is looked at once more after the deadline, so a condition that came true while
// the waiter slept still counts.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(1))
{
    return WaitUntil(condition, std::chrono::milliseconds(timeoutMs), poll);
}

}  // namespace VesperTest
