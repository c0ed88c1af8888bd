// Waiting on a condition a test cannot be told about directly (a counter another thread
// raises, a state a worker reaches): polled every millisecond up to a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace VesperTest {

// True as soon as `condition` holds, false once `timeoutMs` has passed without it.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace VesperTest
