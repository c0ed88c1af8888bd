// The connection worker of a ZORVAN client: one TCP connection, one worker thread that
// connects, reconnects after every failure and receives frames, and the state that the
// scripts watch (state word, error kind and text, session number, broken flag, time
// since the last heartbeat).
//
// The worker reads whatever the socket holds in one call, cuts every whole frame out of
// it and queues the frames for the scripts (FrameQueue); the first one is the pending
// frame. ClearPending makes the next queued frame pending at once, and wakes the worker
// only when it waits for the queue to have room (or, after the connection ended, for the
// scripts to have taken every frame received before the end).
//
// The worker sends nothing. Frames are sent by the scripts' thread through SendFrame(),
// which writes only while the connection is up and under the send lock, which the worker
// also takes to close the descriptor, so that no send ever uses a closed or reused
// descriptor. The connected descriptor is published atomically (it is set only together
// with the state "NORMAL" and cleared before the state leaves it), so a send takes no
// other lock and the check before a frame is built takes none at all.
//
// The worker sleeps in poll() on its socket and on a wake descriptor; Terminate, Reset
// and a ClearPending the worker waits for fire the wake descriptor, so an idle client
// costs no wake-ups and every request is noticed at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <netinet/in.h>

#include <vesper_luabind/Thread.h>

#include "FrameQueue.h"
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
    // Releases the pending frame; the next received frame, if any, is pending at once.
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
    bool IsConnected() const { return m_socket.load(std::memory_order_acquire) >= 0; }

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
    // Under the lock: copies the pending frame; 0 when none is pending.
    size_t CopyFront(uint8_t* out) const;
    // Under the lock: queues the reader's complete frame for the scripts; false when the
    // queue has no room, and the worker is then to be woken when it has.
    bool QueueFrame();
    // After the connection ended: true once the scripts have taken every queued frame;
    // otherwise the worker is to be woken when they have.
    bool FramesTaken();
    // Sleeps until the wake descriptor fires.
    void WaitForWake();
    void CloseSocket(int* sock);
    // Waits `ms` unless termination is requested; false when it is.
    bool WaitUnlessTerminated(int ms);
    void SetFailure(const char* kind, const char* text);

    VESPERLIB::CriticalLock m_sendLock;  // taken before m_lock: a send, the descriptor's close
    VESPERLIB::CriticalLock m_lock;
    const std::string m_name;
    const std::string m_host;
    const uint16_t m_port;
    const std::string m_clientId;

    // Written under L (cleared under the send lock too): the connected descriptor, -1 when
    // none. It is >= 0 only while the state is Normal.
    std::atomic<int> m_socket;
    int m_failures;         // worker only
    FrameReader m_reader;   // worker only
    ResyncLog m_resyncLog;  // worker only
    FrameQueue m_frames;    // L; its first frame is the pending one
    // L: the queue's free bytes at which ClearPending wakes the worker (0: it does not wait).
    size_t m_wakeAtFree;
    static constexpr size_t kInputSize = 64 * 1024;
    uint8_t m_input[kInputSize];  // worker only: what one receive call brought

    WorkerState m_state;                // L
    const char* m_errorKind;            // L
    const char* m_errorText;            // L
    int m_session;                      // L
    bool m_broken;                      // L
    std::atomic<bool> m_pending;        // written under L: the queue holds a frame
    Clock::time_point m_lastHeartbeat;  // L
    std::atomic<bool> m_resetRequest;
    bool m_started;             // scripts' thread only
    std::string m_nameServers;  // L

    WakeSignal m_wake;
};

}  // namespace Interactions
