/*
 * Wraps pthread mutexes, condition variables, POSIX semaphores and threads. Both timed waits turn
 * a relative millisecond count into an absolute monotonic deadline, so retries after an early
 * wake-up do not lengthen the wait and changes of the wall clock do not disturb it. A thread is
 * started by Go, told to stop by a flag that Terminate sets, and collected by Join. Join keeps the
 * handle, so Final has to follow it before the same object can be started again.
 */
#include "vesper_luabind/Thread.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <cstdint>

namespace VESPERLIB {

namespace {

// Absolute monotonic deadline ms milliseconds from now; negative counts as 0. Computed
// in 64 bits so that large timeouts neither overflow nor wrap.
timespec DeadlineAfter(int ms)
{
    if (ms < 0) {
        ms = 0;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t nanos = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(ms % 1000) * 1000000;
    timespec deadline{};
    // The nanosecond sum can pass one second, and the excess is carried here. With ms = 2500 and
    // now.tv_nsec = 700000000, nanos is 1200000000, so tv_sec grows by 2 + 1 and tv_nsec becomes
    // 200000000.
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000) + static_cast<time_t>(nanos / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
    return deadline;
}

}  // namespace

// ---- CriticalLock ---------------------------------------------------------------------

CriticalLock::CriticalLock()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive: the owning thread may lock again without deadlock, but needs one Unlock for each
    // Lock before another thread can enter.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalLock::~CriticalLock()
{
    pthread_mutex_destroy(&m_mutex);
}

int CriticalLock::Lock()
{
    return pthread_mutex_lock(&m_mutex);
}

int CriticalLock::Unlock()
{
    return pthread_mutex_unlock(&m_mutex);
}

// ---- Event ------------------------------------------------------------------------------

Event::Event(bool initialState, bool manualReset) : m_manualReset(manualReset), m_signalled(initialState)
{
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the same clock DeadlineAfter reads; a condition variable uses the realtime clock by
    // default, against which these deadlines would be meaningless.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

Event::~Event()
{
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

bool Event::Wait()
{
    pthread_mutex_lock(&m_mutex);
    // Rechecked after each wake-up: wake-ups can be spurious, and with auto-reset another waiter
    // may have consumed the signal first.
    while (!m_signalled) {
        pthread_cond_wait(&m_cond, &m_mutex);
    }
    if (!m_manualReset) {
        m_signalled = false;
    }
    pthread_mutex_unlock(&m_mutex);
    // Same sense as WaitTimeout, where true means timed out; a wait without limit cannot time out.
    return false;
}

bool Event::WaitTimeout(int ms)
{
    pthread_mutex_lock(&m_mutex);
    const timespec deadline = DeadlineAfter(ms);
    while (!m_signalled) {
        const int rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
        // EINVAL ends the loop too, since retrying with the same arguments would spin.
        if (rc == ETIMEDOUT || rc == EINVAL) {
            break;
        }
    }
    // A Notify that raced with the deadline still counts: the flag decides.
    const bool timedOut = !m_signalled;
    if (!timedOut && !m_manualReset) {
        m_signalled = false;
    }
    pthread_mutex_unlock(&m_mutex);
    return timedOut;
}

void Event::Notify()
{
    pthread_mutex_lock(&m_mutex);
    m_signalled = true;
    // Wakes every waiter. With manual reset all of them pass; with auto-reset the first to get the
    // mutex clears the flag and the others sleep again. Without waiters the flag stays set for the
    // next wait, and repeated calls before it count as one.
    pthread_cond_broadcast(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

void Event::Reset()
{
    pthread_mutex_lock(&m_mutex);
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
}

// ---- Semaphore --------------------------------------------------------------------------

Semaphore::Semaphore(int initial, int /*unused*/)
{
    // A negative count becomes 0; cast directly, -1 would turn into a huge unsigned value.
    sem_init(&m_sem, 0, initial < 0 ? 0u : static_cast<unsigned>(initial));
}

Semaphore::~Semaphore() = default;

int Semaphore::Wait()
{
    while (sem_wait(&m_sem) != 0) {
        if (errno != EINTR) {
            return 2;
        }
    }
    return 0;
}

// Gives 0 when a count was taken, 1 on timeout and 2 on any other error; a signal interruption
// just resumes the wait with the same deadline.
int Semaphore::WaitTimeout(int ms)
{
    const timespec deadline = DeadlineAfter(ms);
    while (sem_clockwait(&m_sem, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT) {
            return 1;
        }
        if (errno != EINTR) {
            return 2;
        }
    }
    return 0;
}

int Semaphore::Post()
{
    sem_post(&m_sem);
    return 1;
}

// ---- Thread -----------------------------------------------------------------------------

Thread::Thread() : m_handle(0), m_start(nullptr, nullptr), m_terminate(false) {}

Thread::~Thread()
{
    if (!m_terminate.load()) {
        m_terminate.store(true);
    }
}

void* Thread::Run(void* /*argument*/)
{
    return nullptr;
}

void Thread::Terminate()
{
    // Only raises the flag; the running code has to check it and return by itself.
    m_terminate.store(true, std::memory_order_release);
}

int Thread::Join()
{
    return pthread_join(m_handle, nullptr);
}

void Thread::Final()
{
    // Forgets the handle without joining, so call it after Join. Clearing the flag keeps a
    // restarted thread from seeing the old stop request.
    m_handle = 0;
    m_terminate.store(false, std::memory_order_release);
}

int Thread::Detach()
{
    const int rc = pthread_detach(m_handle);
    m_handle = 0;
    return rc;
}

bool Thread::SetPriority(int policy, int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(m_handle, policy, &param) == 0;
}

bool Thread::SetPriorityFIFO(int priority)
{
    return SetPriority(SCHED_FIFO, priority);
}

bool Thread::SetPriorityRR(int priority)
{
    return SetPriority(SCHED_RR, priority);
}

bool Thread::Go(void* argument, int priorityMode)
{
    if (m_handle != 0) {
        return false;
    }
    // The new thread gets a pointer to this member, so it is filled before pthread_create, and the
    // object must outlive the run.
    m_start = std::make_pair(this, argument);
    pthread_t handle = 0;
    if (pthread_create(&handle, nullptr, &Thread::_thread_run, &m_start) != 0) {
        m_handle = 0;
        return false;
    }
    m_handle = handle;
    // The priority is applied after the thread exists, and a refusal is ignored: the thread then
    // runs on with its default scheduling and Go still returns true.
    switch (priorityMode) {
    case 1:
        SetPriorityRR(1);
        break;
    case 2:
        SetPriorityRR(10);
        break;
    case 3:
        SetPriorityFIFO(10);
        break;
    default:
        break;
    }
    return true;
}

void* Thread::_thread_run(void* startRecord)
{
    auto* record = static_cast<std::pair<Thread*, void*>*>(startRecord);
    if (record == nullptr || record->first == nullptr) {
        return nullptr;
    }
    return record->first->Run(record->second);
}

}  // namespace VESPERLIB
