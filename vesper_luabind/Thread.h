// VESPERLIB threading library: a worker thread owned by an object, a recursive lock, an
// event with manual or automatic reset, and a counting semaphore, over POSIX threads.
//
// Every timed wait takes milliseconds and runs on the monotonic clock: the appliance's
// wall clock jumps when it is first set after boot, and a deadline on it would then end
// at once or hours late. A negative timeout counts as 0.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <utility>

namespace VESPERLIB {

// Recursive mutex: the owning thread may lock it again; each Lock needs its Unlock.
class CriticalLock {
public:
    CriticalLock();
    ~CriticalLock();
    CriticalLock(const CriticalLock&) = delete;
    CriticalLock& operator=(const CriticalLock&) = delete;

    int Lock();    // POSIX result, 0 on success
    int Unlock();  // POSIX result, 0 on success

    // Holds the lock for the life of the guard.
    class Scoped {
    public:
        explicit Scoped(CriticalLock& lock) : m_lock(lock) { m_lock.Lock(); }
        ~Scoped() { m_lock.Unlock(); }
        Scoped(const Scoped&) = delete;
        Scoped& operator=(const Scoped&) = delete;

    private:
        CriticalLock& m_lock;
    };

private:
    pthread_mutex_t m_mutex;
};

// Boolean condition. Manual reset: a passing wait leaves it signalled. Automatic reset:
// the one waiter that passes clears it.
class Event {
public:
    Event(bool initialState, bool manualReset);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool Wait();               // always false (never times out)
    bool WaitTimeout(int ms);  // true: timed out; false: signalled
    void Notify();
    void Reset();

private:
    bool m_manualReset;
    bool m_signalled;
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
};

// Process-private counting semaphore; no maximum is enforced.
class Semaphore {
public:
    Semaphore(int initial, int unused);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    int Wait();               // 0 success, 2 failure
    int WaitTimeout(int ms);  // 0 success, 1 timeout, 2 other failure
    int Post();               // 1

private:
    sem_t m_sem;
};

// Worker thread owned by an object. Life cycle: Go, the body polls the terminate flag,
// Terminate, Join, Final; after Final the object may be started again.
class Thread {
public:
    Thread();
    // Sets the terminate flag; neither joins nor detaches. A derived class whose thread may
    // still run must stop it in its own destructor (Terminate, Join, Final).
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void* Run(void* argument);
    virtual void Terminate();
    virtual int Join();
    virtual void Final();
    virtual int Detach();
    virtual bool SetPriorityFIFO(int priority);
    virtual bool SetPriorityRR(int priority);

    // Starts the thread unless one is attached. Priority mode: 1 round-robin 1,
    // 2 round-robin 10, 3 FIFO 10, anything else keeps the inherited policy. A failed
    // creation leaves the object idle; a failed priority change leaves the thread running.
    // True when a thread was started.
    bool Go(void* argument, int priorityMode);

    bool IsTerminated() const { return m_terminate.load(std::memory_order_acquire); }
    bool IsRunning() const { return m_handle != 0; }

    static void* _thread_run(void* startRecord);

private:
    bool SetPriority(int policy, int priority);

    pthread_t m_handle;
    std::pair<Thread*, void*> m_start;
    std::atomic<bool> m_terminate;
};

}  // namespace VESPERLIB
