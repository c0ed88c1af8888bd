// The worker's readiness wait: data, the wake descriptor, deadlines, slices without a wake
// descriptor, a descriptor that is not open, and signals that interrupt the wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Net.h"
#include "WakeSignal.h"

using Interactions::WakeSignal;
using Interactions::Net::NowMs;
using Interactions::Net::Wait;
using Interactions::Net::WaitFor;

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe()
    {
        close(fd[0]);
        close(fd[1]);
    }
    void Put() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

std::atomic<int> g_signals{0};
void CountSignal(int)
{
    g_signals.fetch_add(1);
}

}  // namespace

TEST(NetWait, DataWakeAndDeadline)
{
    Pipe data;
    WakeSignal wake;
    ASSERT_TRUE(wake.Valid());
    EXPECT_EQ(WaitFor(data.fd[0], POLLIN, wake.Fd(), NowMs() + 30, 100), Wait::TimedOut);
    EXPECT_EQ(WaitFor(data.fd[0], POLLIN, wake.Fd(), NowMs() - 1, 100), Wait::TimedOut);  // already past
    data.Put();
    EXPECT_EQ(WaitFor(data.fd[0], POLLIN, wake.Fd(), NowMs() + 1000, 100), Wait::Ready);
    wake.Notify();
    EXPECT_EQ(WaitFor(-1, 0, wake.Fd(), NowMs() + 1000, 100), Wait::Woken);
    // The wake descriptor was drained: the next wait runs to its deadline.
    EXPECT_EQ(WaitFor(-1, 0, wake.Fd(), NowMs() + 30, 100), Wait::TimedOut);
}

TEST(NetWait, WithoutAWakeDescriptorTheWaitEndsAfterASlice)
{
    const int64_t before = NowMs();
    EXPECT_EQ(WaitFor(-1, 0, -1, -1, 40), Wait::Woken);  // no deadline: one slice
    EXPECT_EQ(WaitFor(-1, 0, -1, NowMs() + 60000, 40), Wait::Woken);
    const int64_t took = NowMs() - before;
    EXPECT_GE(took, 75);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(WaitFor(-1, 0, -1, NowMs() + 20, 1000), Wait::TimedOut);  // a deadline inside the slice
}

TEST(NetWait, ADescriptorThatIsNotOpenFails)
{
    WakeSignal wake;  // first, so that it does not take the closed number
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(WaitFor(fds[0], POLLIN, wake.Fd(), NowMs() + 1000, 100), Wait::Failed);
}

TEST(NetWait, SignalsDuringTheWaitResumeIt)
{
    struct sigaction action {};
    action.sa_handler = CountSignal;  // no SA_RESTART, and poll() is never restarted anyway
    sigemptyset(&action.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

    for (const bool withWake : {true, false}) {
        SCOPED_TRACE(withWake ? "with a wake descriptor" : "in slices");
        Pipe data;
        WakeSignal wake;
        std::atomic<bool> waiting{false};
        std::atomic<bool> done{false};
        Wait result = Wait::Failed;
        std::thread waiter([&] {
            waiting = true;
            result = WaitFor(data.fd[0], POLLIN, withWake ? wake.Fd() : -1, NowMs() + 20000, 1000);
            done = true;
        });
        while (!waiting) {
            std::this_thread::yield();
        }
        g_signals = 0;
        // Signals until several have been handled while the waiter waits; a wait that took
        // the interruption for a failure would have ended.
        for (int sent = 0; g_signals < 5 && sent < 2000 && !done; ++sent) {
            pthread_kill(waiter.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GE(g_signals.load(), 5);
        EXPECT_FALSE(done.load());
        data.Put();
        waiter.join();
        EXPECT_EQ(result, Wait::Ready);
    }
    sigaction(SIGUSR1, &saved, nullptr);
}
