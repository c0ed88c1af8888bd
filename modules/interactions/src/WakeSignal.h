// A descriptor that becomes readable when another thread asks the worker to look at its
// flags (terminate, reset, pending released). The worker sleeps in poll() on it together
// with its socket instead of waking up on a timer.
#pragma once

namespace Interactions {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // False when no descriptor could be made; waits then fall back to short slices.
    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    void Notify();  // any thread
    void Drain();   // the worker, after poll() reported the descriptor readable

private:
    int m_fd;
};

}  // namespace Interactions
