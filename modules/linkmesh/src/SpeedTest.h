// The throughput test: an engine of its own and a worker thread that sends or receives as
// fast as the engine lets it and reports the rate once a second through the engine's log.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <bonding/bonding.h>
#include <vesper_luabind/LuaBind.h>

#include "Options.h"

namespace Linkmesh {

// What one measuring loop works with: one engine call per step, the clock, the report.
class SpeedLoopIo {
public:
    virtual ~SpeedLoopIo() = default;
    virtual int Step() = 0;  // the engine's send or recv result
    virtual int64_t NowMs() = 0;
    virtual void Report(long long kbps) = 0;
};

constexpr int kSendPayload = 1300;
constexpr int kRecvBuffer = 4096;
constexpr int kEngineWaitMs = 10;

// The loop of test_send (sending: a result of 0 or more counts 1300 bytes) or test_recv
// (a result above 0 counts that many). Bytes of a window are counted in 64 bits: loopback
// moves more than 2 GiB in a one-second window.
void RunSpeedLoop(const std::atomic<bool>& stop, bool sending, SpeedLoopIo& io);

// The report of one window in the engine's log: "Send speed: %lld Kbps" or
// "Recv speed: %lld Kbps", channel 0, level 5.
void ReportSpeed(bool sending, long long kbps);

}  // namespace Linkmesh

class test_speed {
public:
    test_speed();
    virtual ~test_speed();
    test_speed(const test_speed&) = delete;
    test_speed& operator=(const test_speed&) = delete;

    virtual void do_test() {}

    int add_client_pipe(int weight, const char* host, unsigned short port, const char* local);
    bool remove_pipe(int pipe);
    int add_listener(const char* address, unsigned short port);
    bool remove_listener(int listener);
    bool start(const k_lua_bonding_options_t& options);
    void stop();

    k_bonding& engine() { return m_engine; }

protected:
    k_bonding m_engine;
    std::atomic<bool> m_stop;
    std::thread m_worker;

private:
    void Work();
};

class test_send : public test_speed, public VESPERLIB::LuaBinding::RefCountedObjectType<int> {
public:
    ~test_send() override;
    void do_test() override;
};

class test_recv : public test_speed, public VESPERLIB::LuaBinding::RefCountedObjectType<int> {
public:
    ~test_recv() override;
    void do_test() override;
};
