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

#include <netinet/in.h>

#include <vesper_luabind/Thread.h>

#include "FrameReader.h"
#include "ResyncLog.h"
#include "WakeSignal.h"
#include "WorkerState.h"

namespace Interactions {

class ZorvanLink : public VESPERLIB::Thread {
public:
    ZorvanLink(std::string name, std::string host, uint16_t port, std::string clientId);
    ~ZorvanLink() override;  // stops the worker

    // What the scripts see of the worker, read together under the lock.
    struct Status {
        WorkerState state;  // WorkerStateName gives the name scripts see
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

    // Nameservers for the host lookup in place of the system's configured ones, as a c-ares
    // server list ("127.0.0.1:5353,..."); empty (the default) for the system's. Taken at the
    // start of each attempt. Not reachable from scripts: for native code and tests.
    void UseNameServers(std::string servers);

    // Checked before a frame is built: state Normal and a descriptor.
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
    enum class Attempt { Connected, Failed, Reset, Terminated };
    // One connection attempt: resolve, connect within a deadline, or record the failure
    // and wait before the next attempt.
    Attempt ConnectOnce(int* socketOut);
    enum class Step { Done, Failed, Reset, Terminated };
    // The "too many" line of a long run of failures, and the broken state after three.
    void BeginAttempt();
    // The host's address, waiting for the lookup together with the wake descriptor; logs
    // the "Resolved" or "Could not resolve" line. Failed: neither a name nor an address.
    Step ResolveHost(in_addr* address);
    // A non-blocking TCP socket with the buffer sizes and time-outs set; -1 on failure.
    int OpenSocket(bool logFully);
    Step ConnectWithin(int sock, const in_addr& address, int64_t deadlineMs);
    // Counts a failed attempt, reports it and waits `waitMs` unless termination comes first.
    Attempt RecordFailure(const char* kind, const char* text, int waitMs);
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

    WorkerState m_state;      // L
    const char* m_errorKind;  // L
    const char* m_errorText;  // L
    int m_session;            // L
    bool m_broken;            // L
    std::atomic<bool> m_pending;
    Clock::time_point m_lastHeartbeat;  // L
    std::atomic<bool> m_resetRequest;
    bool m_started;             // scripts' thread only
    std::string m_nameServers;  // L

    WakeSignal m_wake;
};

}  // namespace Interactions
