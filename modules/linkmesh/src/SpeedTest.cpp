#include "SpeedTest.h"

#include "Clock.h"

namespace Linkmesh {

void RunSpeedLoop(const std::atomic<bool>& stop, bool sending, SpeedLoopIo& io)
{
    int64_t windowStart = 0;
    int64_t bytes = 0;
    while (!stop.load()) {
        if (windowStart == 0) {
            windowStart = io.NowMs();
        }
        const int result = io.Step();
        if (sending) {
            if (result >= 0) {
                bytes += kSendPayload;
            }
        } else if (result > 0) {
            bytes += result;
        }
        const int64_t now = io.NowMs();
        const uint64_t elapsed = static_cast<uint64_t>(now - windowStart);
        if (elapsed >= 1000) {
            const uint64_t rate = static_cast<uint64_t>(bytes * 8) / elapsed;
            io.Report(static_cast<long long>(rate));
            windowStart = now;
            bytes = 0;
        }
    }
}

void ReportSpeed(bool sending, long long kbps)
{
    if (sending) {
        bond_log(0, 5, "Send speed: %lld Kbps", kbps);
    } else {
        bond_log(0, 5, "Recv speed: %lld Kbps", kbps);
    }
}

namespace {

class EngineLoopIo : public SpeedLoopIo {
public:
    EngineLoopIo(k_bonding& engine, bool sending) : m_engine(engine), m_sending(sending) {}
    int Step() override
    {
        if (m_sending) {
            return m_engine.send(m_buffer, kSendPayload, kEngineWaitMs);
        }
        return m_engine.recv(m_buffer, kRecvBuffer, kEngineWaitMs);
    }
    int64_t NowMs() override { return Linkmesh::NowMs(); }
    void Report(long long kbps) override { ReportSpeed(m_sending, kbps); }

private:
    k_bonding& m_engine;
    bool m_sending;
    unsigned char m_buffer[kRecvBuffer] = {};
};

}  // namespace

}  // namespace Linkmesh

test_speed::test_speed() : m_stop(false) {}

test_speed::~test_speed()
{
    // test_send and test_recv have joined by now, so for them this finds no joinable thread and
    // returns.
    stop();
}

int test_speed::add_client_pipe(int weight, const char* host, unsigned short port, const char* local)
{
    return m_engine.add_client_pipe(weight, host, port, local);
}

bool test_speed::remove_pipe(int pipe)
{
    return m_engine.remove_pipe(pipe);
}

int test_speed::add_listener(const char* address, unsigned short port)
{
    return m_engine.add_listener(address, port);
}

bool test_speed::remove_listener(int listener)
{
    return m_engine.remove_listener(listener);
}

bool test_speed::start(const k_lua_bonding_options_t& options)
{
    if (m_worker.joinable()) {
        bond_log(0, 2, "Speed test task is already running.");
        return true;
    }
    m_engine.start(options);
    // Cleared before the thread exists: a flag left true by an earlier stop() would end the new
    // loop at once.
    m_stop.store(false);
    m_worker = std::thread([this] { Work(); });
    return true;
}

void test_speed::stop()
{
    if (!m_worker.joinable()) {
        return;
    }
    m_stop.store(true);
    m_worker.join();
}

void test_speed::Work()
{
    bond_log(0, 5, "Speed test task is running...");
    do_test();
    bond_log(0, 5, "Speed test task is terminated.");
}

// The worker runs the derived loop: it has to end before the derived part is gone.
test_send::~test_send()
{
    stop();
}
test_recv::~test_recv()
{
    stop();
}

void test_send::do_test()
{
    Linkmesh::EngineLoopIo io(m_engine, true);
    Linkmesh::RunSpeedLoop(m_stop, true, io);
}

void test_recv::do_test()
{
    Linkmesh::EngineLoopIo io(m_engine, false);
    Linkmesh::RunSpeedLoop(m_stop, false, io);
}
