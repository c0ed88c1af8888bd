#include "vesper_luabind/Thread.h"

#include <gtest/gtest.h>

#include "vesper_testsupport/Child.h"
#include "vesper_testsupport/Process.h"
#include "vesper_testsupport/WaitUntil.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

using namespace VESPERLIB;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

namespace {

long MillisSince(Clock::time_point start)
{
    // The cast drops fractions, so 249.9 ms counts as 249.
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Counts its runs and stays alive until asked to terminate.
class CountingThread : public Thread {
public:
    // Stops a run still active before the members and the Run override go away, since Run uses
    // both. No wake is sent here, so the join can take up to one 1000 ms wait of the loop.
    ~CountingThread() override
    {
        if (IsRunning()) {
            Terminate();
            Join();
            Final();
        }
    }
    void* Run(void* argument) override
    {
        // Counted before started is signalled, so a test that has seen started reads the new
        // count.
        runs.fetch_add(1);
        started.Notify();
        while (!IsTerminated()) {
            // The limit lets the loop notice Terminate without a Notify. A leftover signal only
            // costs one extra pass, because the flag is checked again each time.
            wake.WaitTimeout(1000);
        }
        return argument;
    }
    std::atomic<int> runs{0};
    // Automatic reset: the wait that sees one run's start clears it, so a second run has to signal
    // again.
    Event started{false, false};
    Event wake{false, false};
};

std::atomic<int> g_interruptions{0};

void CountInterruption(int)
{
    g_interruptions.fetch_add(1);
}

}  // namespace

TEST(CriticalLock, IsRecursiveAndExcludesOtherThreads)
{
    CriticalLock lock;
    // Two locks need two unlocks; after the first Unlock below, the other thread must still be
    // shut out.
    ASSERT_EQ(lock.Lock(), 0);
    ASSERT_EQ(lock.Lock(), 0);  // same thread again: no deadlock

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        CriticalLock::Scoped guard(lock);
        acquired.store(true);
    });
    EXPECT_EQ(lock.Unlock(), 0);
    // Still held once: the other thread cannot be inside.
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(lock.Unlock(), 0);
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST(Event, ZeroTimeoutReportsStateAtOnce)
{
    Event clear(false, false);
    const auto start = Clock::now();
    EXPECT_TRUE(clear.WaitTimeout(0));
    EXPECT_LT(MillisSince(start), 100);

    Event autoReset(true, false);
    EXPECT_FALSE(autoReset.WaitTimeout(0));
    EXPECT_TRUE(autoReset.WaitTimeout(0)) << "a passing wait clears an automatic-reset event";

    Event manual(true, true);
    EXPECT_FALSE(manual.WaitTimeout(0));
    EXPECT_FALSE(manual.WaitTimeout(0)) << "a manual-reset event stays signalled";
    manual.Reset();
    EXPECT_TRUE(manual.WaitTimeout(0));
}

TEST(Event, NegativeTimeoutCountsAsZero)
{
    Event clear(false, true);
    const auto start = Clock::now();
    EXPECT_TRUE(clear.WaitTimeout(-1));
    EXPECT_TRUE(clear.WaitTimeout(INT_MIN));
    EXPECT_LT(MillisSince(start), 100);
    Event set(true, true);
    EXPECT_FALSE(set.WaitTimeout(-20));
}

TEST(Event, HugeTimeoutDoesNotOverflowTheDeadline)
{
    Event event(false, false);
    std::thread notifier([&] { event.Notify(); });
    // INT_MAX milliseconds is about 24.8 days. A deadline that wrapped into the past would report
    // a timeout whenever the wait began before Notify.
    EXPECT_FALSE(event.WaitTimeout(INT_MAX));
    notifier.join();
}

// Whatever the timing of the Notify against the waits, an automatic-reset event lets
// exactly one of two waiters pass and a manual-reset one lets both pass.
TEST(Event, OneNotifyReleasesOneAutoWaiterOrAllManualWaiters)
{
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual reset" : "automatic reset");
        Event event(false, manual);
        std::atomic<int> passed{0};
        std::atomic<int> timedOut{0};
        // With automatic reset, one waiter takes the signal and the other sits out its full 700
        // ms, so that round lasts about that long.
        auto waiter = [&] { (event.WaitTimeout(700) ? timedOut : passed).fetch_add(1); };
        std::thread a(waiter);
        std::thread b(waiter);
        event.Notify();
        a.join();
        b.join();
        EXPECT_EQ(passed.load(), manual ? 2 : 1);
        EXPECT_EQ(timedOut.load(), manual ? 0 : 1);
        EXPECT_EQ(event.WaitTimeout(0), !manual) << "manual reset stays signalled until Reset";
    }
}

TEST(Event, WaitReturnsFalseAfterNotify)
{
    Event event(false, false);
    std::thread notifier([&] { event.Notify(); });
    EXPECT_FALSE(event.Wait());
    notifier.join();
}

TEST(Semaphore, TimeoutSuccessAndCount)
{
    Semaphore sem(0, 0);
    auto start = Clock::now();
    EXPECT_EQ(sem.WaitTimeout(250), 1);
    const long waited = MillisSince(start);
    // Ten milliseconds of slack below the requested 250, for rounding and timer differences.
    EXPECT_GE(waited, 240);
    EXPECT_LT(waited, 2000);

    std::thread poster([&] { EXPECT_EQ(sem.Post(), 1); });
    start = Clock::now();
    // Passes whichever side comes first, since an early Post stays in the count.
    EXPECT_EQ(sem.WaitTimeout(5000), 0);
    EXPECT_LT(MillisSince(start), 4000);
    poster.join();

    // The count goes from 2 to 3 with the Post, so three waits succeed, even with zero or negative
    // timeouts, and the fourth finds 0 and returns 1.
    Semaphore two(2, 1);  // the second argument sets no maximum
    EXPECT_EQ(two.Post(), 1);
    EXPECT_EQ(two.Wait(), 0);
    EXPECT_EQ(two.WaitTimeout(0), 0);
    EXPECT_EQ(two.WaitTimeout(-5), 0);
    EXPECT_EQ(two.WaitTimeout(0), 1);
}

// A handler that does nothing, installed without SA_RESTART, makes the sleeping semaphore call
// return EINTR: the wait goes on and still takes the Post that follows.
TEST(Semaphore, WaitInterruptedByAHandledSignalStillTakesThePost)
{
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = CountInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const struct {
        const char* name;
        int (*wait)(Semaphore&);
    } rows[] = {
        {"Wait", [](Semaphore& sem) { return sem.Wait(); }},
        {"WaitTimeout", [](Semaphore& sem) { return sem.WaitTimeout(60000); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Semaphore sem(0, 0);
        // Binds the semaphore calls here, so that the waiter sleeps nowhere but in its wait.
        EXPECT_EQ(sem.WaitTimeout(0), 1);
        std::atomic<long> tid{0};
        std::atomic<int> result{-1};
        const int before = g_interruptions.load();
        std::thread waiter([&] {
            tid.store(static_cast<long>(syscall(SYS_gettid)));
            result.store(row.wait(sem));
        });
        EXPECT_TRUE(VesperTest::WaitUntil(
            [&] { return tid.load() != 0 && VesperTest::ProcState(static_cast<pid_t>(tid.load())) == 'S'; },
            10000))
            << "the waiter never slept";
        const int waiterId = static_cast<int>(tid.load());
        const long sleeps = VesperTest::VoluntarySwitches({waiterId});
        EXPECT_EQ(pthread_kill(waiter.native_handle(), SIGUSR1), 0);
        // Woken by the signal, the waiter either returns or goes to sleep again.
        EXPECT_TRUE(VesperTest::WaitUntil(
            [&] {
                return result.load() != -1 || (VesperTest::VoluntarySwitches({waiterId}) > sleeps &&
                                               VesperTest::ProcState(waiterId) == 'S');
            },
            10000))
            << "the signal never woke the waiter";
        // (ThreadSanitizer holds a signal back until the thread's next call it intercepts.)
        if (!kThreadSanitizer) {
            EXPECT_NE(g_interruptions.load(), before) << "no handler ran";
        }
        EXPECT_EQ(result.load(), -1) << "returned before the Post";
        EXPECT_EQ(sem.Post(), 1);
        waiter.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(sem.WaitTimeout(0), 1) << "the one Post was taken once";
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Thread, GoTwiceStartsOneThreadAndFinalAllowsARestart)
{
    CountingThread worker;
    int token = 7;
    ASSERT_TRUE(worker.Go(&token, 0));
    EXPECT_FALSE(worker.Go(&token, 0));
    ASSERT_FALSE(worker.started.WaitTimeout(5000));
    EXPECT_EQ(worker.runs.load(), 1);

    worker.Terminate();
    // Sent after Terminate, so that the woken loop finds the flag set; the other way round it
    // could go back to waiting.
    worker.wake.Notify();
    EXPECT_EQ(worker.Join(), 0);
    EXPECT_TRUE(worker.IsTerminated());
    EXPECT_FALSE(worker.Go(&token, 0)) << "refused until Final";
    worker.Final();
    EXPECT_FALSE(worker.IsTerminated());

    ASSERT_TRUE(worker.Go(&token, 0));
    ASSERT_FALSE(worker.started.WaitTimeout(5000));
    // The second run is still active here; the destructor of worker ends it.
    EXPECT_EQ(worker.runs.load(), 2);
}

TEST(Thread, BaseRunReturnsNullAndDetachClearsHandle)
{
    Thread plain;
    ASSERT_TRUE(plain.Go(nullptr, 0));
    EXPECT_EQ(plain.Join(), 0);
    plain.Final();
    EXPECT_FALSE(plain.IsRunning());

    EXPECT_EQ(Thread::_thread_run(nullptr), nullptr);
    // This pair lives on the stack, so _thread_run must not free it when the thread pointer is
    // null.
    std::pair<Thread*, void*> empty(nullptr, nullptr);
    EXPECT_EQ(Thread::_thread_run(&empty), nullptr);

    // Its body's last act is to say it is done, so the object may go away after that.
    struct Detachable : Thread {
        void* Run(void*) override
        {
            go.Wait();
            done.store(true, std::memory_order_release);
            return nullptr;
        }
        // Holds the body back until Detach and IsRunning have been checked.
        Event go{false, true};
        std::atomic<bool> done{false};
    } detached;
    ASSERT_TRUE(detached.Go(nullptr, 0));
    // Joining through the library would need the handle; a detached thread cleans up itself.
    EXPECT_EQ(detached.Detach(), 0);
    // False although the body is still blocked on go: after Detach the result says nothing about
    // whether Run has finished.
    EXPECT_FALSE(detached.IsRunning());
    detached.go.Notify();
    // No Join is possible after Detach, so this loop keeps the local object alive until Run has
    // made its last access to it.
    while (!detached.done.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
}

// A process without real-time privileges: the policy change fails, the thread still runs.
TEST(Thread, FifoPriorityWithoutPrivilegeStillStartsTheThread)
{
    // The limit and the user id are changed in a child, leaving the test process with its own
    // privileges.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit none{0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        // Root is not bound by the real-time limit, so it has to give up its id. The group goes
        // first, because after setuid the process may no longer change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(10);
        }
        struct Probe : Thread {
            void* Run(void*) override
            {
                ran.Notify();
                return nullptr;
            }
            // Records what the library asks for and what the base call answered. With Go's second
            // argument 3, the expected priority is 10; asked starts at -1, so a call that never
            // came also ends in exit code 13.
            bool SetPriorityFIFO(int priority) override
            {
                fifoResult = Thread::SetPriorityFIFO(priority);
                asked = priority;
                return fifoResult;
            }
            Event ran{false, true};
            bool fifoResult = true;
            int asked = -1;
        } probe;
        if (!probe.Go(nullptr, 3)) {
            _exit(11);
        }
        if (probe.ran.WaitTimeout(5000)) {
            _exit(12);
        }
        probe.Join();
        probe.Final();
        if (probe.asked != 10) {
            _exit(13);
        }
        // Leaves through _exit, so the child neither runs the parent's exit handlers nor returns
        // into the test runner.
        _exit(probe.fifoResult ? 14 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so this comes before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no setuid, 11 not started, 12 body never ran, "
                                         "13 wrong priority, 14 policy change succeeded";
}

// Each priority mode asks for its policy and priority once the thread exists; the thread then
// runs with them where the process may change them, and with the inherited ones where not.
TEST(Thread, PriorityModesAskForTheirPolicies)
{
    struct Case {
        int mode;
        int policy;  // asked for; -1: none asked
        int priority;
    };
    const Case cases[] = {{1, SCHED_RR, 1}, {2, SCHED_RR, 10}, {3, SCHED_FIFO, 10}, {0, -1, 0}, {7, -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        struct Probe : Thread {
            void* Run(void*) override
            {
                go.Wait();
                sched_param param{};
                pthread_getschedparam(pthread_self(), &policy, &param);
                priority = param.sched_priority;
                return nullptr;
            }
            bool SetPriorityFIFO(int p) override { return Record(SCHED_FIFO, p, Thread::SetPriorityFIFO(p)); }
            bool SetPriorityRR(int p) override { return Record(SCHED_RR, p, Thread::SetPriorityRR(p)); }
            bool Record(int policyAsked, int priorityAsked, bool result)
            {
                ++asks;
                asked = policyAsked;
                askedPriority = priorityAsked;
                changed = result;
                return result;
            }
            Event go{false, true};
            int policy = -1;
            int priority = -1;
            int asks = 0;
            int asked = -1;
            int askedPriority = 0;
            bool changed = false;
        } probe;
        sched_param inherited{};
        int inheritedPolicy = 0;
        ASSERT_EQ(0, pthread_getschedparam(pthread_self(), &inheritedPolicy, &inherited));
        ASSERT_TRUE(probe.Go(nullptr, c.mode));
        probe.go.Notify();
        probe.Join();
        probe.Final();
        EXPECT_EQ(c.policy == -1 ? 0 : 1, probe.asks);
        EXPECT_EQ(c.policy, probe.asked);
        EXPECT_EQ(c.priority, probe.askedPriority);
        if (probe.changed) {
            EXPECT_EQ(c.policy, probe.policy);
            EXPECT_EQ(c.priority, probe.priority);
        } else {
            EXPECT_EQ(inheritedPolicy, probe.policy);
            EXPECT_EQ(inherited.sched_priority, probe.priority);
        }
    }
}
