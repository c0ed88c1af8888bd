// A bounded ring of slots that other threads fill and a thread of the ring's own works
// off, a run of consecutive slots at a time and without the lock while it works on them
// (producers only ever write behind the last filled slot). Wake-ups are counted out: the
// thread is woken only when it sleeps, and whoever waits for room once per batch, not once
// per slot.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Bonding {

template <typename Slot>
class BatchRing {
public:
    using Clock = std::chrono::steady_clock;
    // Works on the `count` slots from `first` on; returns how many it is done with (fewer
    // leaves the rest for the next call).
    using Work = std::function<std::size_t(Slot* first, std::size_t count)>;

    BatchRing(std::size_t slots, std::size_t batch, Work work)
        : m_size(slots), m_batch(batch), m_work(std::move(work)), m_slots(new Slot[slots])
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~BatchRing()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stopping = true;
        }
        m_filledSignal.notify_all();
        m_roomSignal.notify_all();
        m_thread.join();
    }
    BatchRing(const BatchRing&) = delete;
    BatchRing& operator=(const BatchRing&) = delete;

    std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(m_lock); }
    // Under the lock: the next free slot, waiting until `deadline` for room (a deadline
    // passed: no waiting); null when there was none. Fill it, then Commit.
    Slot* Reserve(std::unique_lock<std::mutex>& hold, Clock::time_point deadline)
    {
        if (!WaitForRoomLocked(hold, deadline)) {
            {
                return nullptr;
            }
        }
        return &m_slots[(m_head + m_count) % m_size];
    }
    // Publishes the reserved slot. `wakeNow`: wake a sleeping thread at once; otherwise
    // the producer calls Kick() once it has put in what it had.
    void Commit(std::unique_lock<std::mutex>& hold, bool wakeNow)
    {
        m_filled.store(++m_count, std::memory_order_relaxed);
        if (wakeNow && m_sleeps) {
            m_sleeps = false;  // one wake-up is enough, however many slots follow
            hold.unlock();
            m_filledSignal.notify_one();
        }
    }
    void Kick()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_sleeps || m_count == 0) {
            {
                return;
            }
        }
        m_sleeps = false;
        hold.unlock();
        m_filledSignal.notify_one();
    }
    // Waits without reserving until there is room or `deadline` passes.
    void WaitForRoom(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        WaitForRoomLocked(hold, deadline);
    }
    // Slots taken, read without the lock (a hint).
    std::size_t Filled() const { return m_filled.load(std::memory_order_relaxed); }
    std::size_t Size() const { return m_size; }

private:
    bool WaitForRoomLocked(std::unique_lock<std::mutex>& hold, Clock::time_point deadline)
    {
        if (m_count < m_size) {
            {
                return true;
            }
        }
        ++m_roomWaiters;
        const bool room =
            m_roomSignal.wait_until(hold, deadline, [this] { return m_count < m_size || m_stopping; });
        --m_roomWaiters;
        return room && m_count < m_size;
    }
    void Run()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            while (m_count == 0 && !m_stopping) {
                m_sleeps = true;
                m_filledSignal.wait(hold);
            }
            m_sleeps = false;
            if (m_stopping) {
                {
                    return;
                }
            }
            // The slots from the head on are this thread's until it moves the head.
            const std::size_t first = m_head;
            const std::size_t count = std::min({m_count, m_batch, m_size - first});
            hold.unlock();
            const std::size_t done = std::min(m_work(&m_slots[first], count), count);
            hold.lock();
            m_head = (m_head + done) % m_size;
            m_count -= done;
            m_filled.store(m_count, std::memory_order_relaxed);
            if (done > 0 && m_roomWaiters > 0) {
                hold.unlock();
                m_roomSignal.notify_all();
                hold.lock();
            }
        }
    }

    const std::size_t m_size;
    const std::size_t m_batch;
    const Work m_work;
    std::mutex m_lock;
    std::condition_variable m_filledSignal;  // the thread waits for slots to work on
    std::condition_variable m_roomSignal;    // producers wait for free slots
    std::unique_ptr<Slot[]> m_slots;
    std::size_t m_head = 0, m_count = 0;
    std::atomic<std::size_t> m_filled{0};
    bool m_sleeps = false;
    int m_roomWaiters = 0;
    bool m_stopping = false;
    std::thread m_thread;  // last: started once everything above exists
};

}  // namespace Bonding
