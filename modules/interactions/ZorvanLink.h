// The connection worker of a ZORVAN client: one TCP connection, one worker thread that
// connects, reconnects after every failure and receives frames one at a time, and the
// state that the scripts watch (state word, error kind and text, session number, broken
// flag, time since the last heartbeat).
//
// The worker sends nothing. Frames are sent by the scripts' thread through SendFrame(),
// which writes only while the connection is up and under the object's lock, so that no
// send ever uses a closed or reused descriptor.
//
// The worker sleeps in poll() on its socket and on a wake descriptor; Terminate, Reset
// and ClearPending fire the wake descriptor, so an idle client costs no wake-ups and
// every request is noticed at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <vesper_luabind/Thread.h>

#include "FrameReader.h"
#include "ResyncLog.h"
#include "WakeSignal.h"

namespace Interactions {

class ZorvanLink : public VESPERLIB::Thread {
public:
    ZorvanLink(std::string name, std::string host, uint16_t port, std::string clientId);
    ~ZorvanLink() override;  // stops the worker

    // What the scripts see of the worker, read together under the lock.
    struct Status {
        const char* state;
        const char* errorKind;
        const char* errorText;
        bool pending;
    };
    Status GetStatus();
    // The status and, when a frame is pending, a copy of it (up to 4096 bytes) in `frame`,
    // taken together under the lock; *size is 0 when nothing is pending.
    Status GetStatusAndFrame(uint8_t* frame, size_t* size);

    // Copies the pending frame (up to 4096 bytes) into `out`; 0 when none is pending.
    size_t CopyPendingFrame(uint8_t* out);
    // Releases the pending frame; the worker resumes reading at once.
    void ClearPending();
    bool IsPending() const { return m_pending.load(std::memory_order_acquire); }

    int GetCurrentSession();       // -1 while broken
    int GetTimeToLastHeartbeat();  // ms since the mark while connected, else 0

    bool Start();  // starts the worker unless started; always true
    bool Stop();   // stops the worker and waits for it; always true
    void Reset();  // asks the worker to drop the connection and reconnect at once

    // Checked before a frame is built: state "NORMAL" and a descriptor.
    bool IsConnected();

    enum class SendResult { Sent, NotConnected, Failed };
    // Writes the whole frame while connected. `heartbeat` sets the heartbeat mark first.
    SendResult SendFrame(const uint8_t* data, size_t size, bool heartbeat);

    const std::string& ClientId() const { return m_clientId; }
    const std::string& Host() const { return m_host; }
    uint16_t Port() const { return m_port; }

    void* Run(void* argument) override;
    void Terminate() override;

protected:
    using Clock = std::chrono::steady_clock;

    // ---- worker steps
    enum class Attempt { Connected, Failed, Terminated };
    Attempt ConnectOnce(int* socketOut);
    void ReceiveLoop(int sock);
    void CloseSocket(int* sock);
    // Waits `ms` unless termination is requested; false when it is.
    bool WaitUnlessTerminated(int ms);
    void SetFailure(const char* kind, const char* text);

    VESPERLIB::CriticalLock m_lock;
    const std::string m_name;
    const std::string m_host;
    const uint16_t m_port;
    const std::string m_clientId;

    int m_socket;           // L
    int m_failures;         // worker only
    FrameReader m_reader;   // worker while not pending, scripts' thread while pending
    ResyncLog m_resyncLog;  // worker only

    const char* m_state;      // L
    const char* m_errorKind;  // L
    const char* m_errorText;  // L
    int m_session;            // L
    bool m_broken;            // L
    std::atomic<bool> m_pending;
    Clock::time_point m_lastHeartbeat;  // L
    std::atomic<bool> m_resetRequest;
    bool m_started;  // scripts' thread only

    WakeSignal m_wake;
};

}  // namespace Interactions
