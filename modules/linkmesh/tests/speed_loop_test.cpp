// The measuring loops: report arithmetic with a scripted engine and clock, the 64-bit
// window count, and real loopback traffic whose reports must match the bytes moved.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "SpeedTest.h"
#include "bonding/testing/Hooks.h"
#include "vesper_testsupport/Process.h"
#include "vesper_testsupport/WaitUntil.h"

namespace {

class Scripted : public Linkmesh::SpeedLoopIo {
public:
    Scripted(std::atomic<bool>& stop, std::function<int(std::size_t)> result, std::size_t steps,
             std::function<int64_t(std::size_t)> clock)
        : m_stop(stop), m_result(std::move(result)), m_steps(steps), m_clock(std::move(clock))
    {}
    int Step() override
    {
        const int r = m_result(m_step++);
        if (m_step == m_steps) {
            m_stop = true;
        }
        return r;
    }
    int64_t NowMs() override { return m_clock(m_tick++); }
    void Report(long long kbps) override { reports.push_back(kbps); }
    std::vector<long long> reports;

private:
    std::atomic<bool>& m_stop;
    std::function<int(std::size_t)> m_result;
    std::size_t m_steps;
    std::function<int64_t(std::size_t)> m_clock;
    std::size_t m_step = 0;
    std::size_t m_tick = 0;
};

// One scripted run: the engine results in order, the clock readings with one entry more than the
// results, and the reports that must come out.
struct ReportRow {
    const char* name;
    bool sending;
    std::vector<int> results;
    std::vector<int64_t> clock;
    std::vector<long long> expected;
};

TEST(SpeedLoop, ReportsBitsPerMillisecondOverTheRealWindow)
{
    std::vector<int> hundredSends(100, 0);
    std::vector<int64_t> hundredTimes;
    for (int i = 0; i < 100; ++i) {
        hundredTimes.push_back(10000 + 10 * i);
    }
    hundredTimes.push_back(11040);
    const ReportRow rows[] = {
        {"125000 bytes received in 1000 ms", false, {125000}, {10000, 11000}, {1000}},
        {"the same in 1250 ms", false, {125000}, {10000, 11250}, {800}},
        {"100 accepted sends in 1040 ms", true, hundredSends, hundredTimes, {1000}},
        {"failed sends count nothing", true, {-1, -1, -1}, {10000, 10400, 10800, 11000}, {0}},
        {"recv results of 0 and below count nothing", false, {0, -1, 100}, {10000, 10001, 10002, 11000}, {0}},
        {"a window cut short is not reported", false, {4096, 4096}, {10000, 10500, 10999}, {}},
    };
    for (const ReportRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> stop{false};
        Scripted io(
            stop, [&](std::size_t i) { return row.results[i]; }, row.results.size(),
            [&](std::size_t i) { return row.clock[std::min(i, row.clock.size() - 1)]; });
        Linkmesh::RunSpeedLoop(stop, row.sending, io);
        EXPECT_EQ(row.expected, io.reports);
    }
}

TEST(SpeedLoop, CountsMoreThanTwoGibibytesInOneWindow)
{
    // 1.7 million sends of 1300 bytes inside one second: 2.2 GB, past a 32-bit count.
    const std::size_t sends = 1700000;
    std::atomic<bool> stop{false};
    Scripted io(
        stop, [](std::size_t) { return 0; }, sends,
        [&](std::size_t i) { return i >= sends ? int64_t(11000) : int64_t(10000); });
    Linkmesh::RunSpeedLoop(stop, true, io);
    ASSERT_EQ(1u, io.reports.size());
    EXPECT_EQ(static_cast<long long>(sends) * 1300 * 8 / 1000, io.reports[0]);

    std::atomic<bool> stop2{false};
    Scripted recv(
        stop2, [](std::size_t) { return 1 << 30; }, 3,
        [](std::size_t i) { return i >= 3 ? int64_t(11000) : int64_t(10000); });
    Linkmesh::RunSpeedLoop(stop2, false, recv);
    ASSERT_EQ(1u, recv.reports.size());
    EXPECT_EQ(3LL * (1 << 30) * 8 / 1000, recv.reports[0]);
}

// Reads the engine's log lines through a pipe.
class LogPipe {
public:
    LogPipe()
    {
        EXPECT_EQ(0, pipe2(m_fds, O_CLOEXEC | O_NONBLOCK));
        bond_init_log();
        bond_enable_log_console(0, false);
        bond_enable_log_console(4, false);
        EXPECT_TRUE(bond_add_log_file(0, m_fds[1], 'T'));
    }
    ~LogPipe()
    {
        bond_init_log();  // closes the write end it kept
        close(m_fds[0]);
    }
    std::string Read()
    {
        char buffer[4096];
        for (ssize_t n; (n = read(m_fds[0], buffer, sizeof buffer)) > 0;) {
            m_text.append(buffer, static_cast<std::size_t>(n));
        }
        return m_text;
    }
    // Reports with the length of their window: from the previous report of the same kind
    // to this one, by the log's millisecond stamps ("YYYY-MM-DD hh:mm:ss.mmm ...").
    std::vector<std::pair<long long, long long>> Windows(const char* what)
    {
        std::vector<std::pair<long long, long long>> out;
        const std::string text = Read();
        const std::string key = std::string(what) + " speed: ";
        long long previous = -1;
        for (std::size_t line = 0; line < text.size();) {
            const std::size_t end = text.find('\n', line);
            const std::string l = text.substr(line, end - line);
            line = end == std::string::npos ? text.size() : end + 1;
            const auto at = l.find(key);
            if (at == std::string::npos || l.size() < 23) {
                continue;
            }
            const long long stamp = ((std::stoll(l.substr(11, 2)) * 60 + std::stoll(l.substr(14, 2))) * 60 +
                                     std::stoll(l.substr(17, 2))) *
                                        1000 +
                                    std::stoll(l.substr(20, 3));
            out.emplace_back(std::stoll(l.substr(at + key.size())), previous < 0 ? -1 : stamp - previous);
            previous = stamp;
        }
        return out;
    }
    std::vector<long long> Rates(const char* what)
    {
        std::vector<long long> out;
        const std::string text = Read();
        const std::string key = std::string(what) + " speed: ";
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            out.push_back(std::stoll(text.substr(at + key.size())));
        }
        return out;
    }

private:
    int m_fds[2];
    std::string m_text;
};

TEST(SpeedTest, ReceiveReportsAgreeWithTheBytesThatMoved)
{
    LogPipe log;
    k_lua_bonding_options_t options;
    options.crypto_password = "speed";
    test_recv receiver;
    test_send sender;
    const int port = receiver.add_listener("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    ASSERT_GT(sender.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr), 0);
    // The receiver reports empty windows before and after the traffic, so every byte
    // that arrived lies in a reported window.
    receiver.start(options);
    ASSERT_TRUE(VesperTest::WaitUntil([&] { return log.Rates("Recv").size() >= 1; }, 5000));
    sender.start(options);
    ASSERT_TRUE(VesperTest::WaitUntil([&] { return log.Rates("Send").size() >= 2; }, 10000));
    sender.stop();
    const std::size_t atStop = log.Rates("Recv").size();
    ASSERT_TRUE(VesperTest::WaitUntil([&] { return log.Rates("Recv").size() >= atStop + 2; }, 5000));
    receiver.stop();

    std::vector<int> pipes;
    ASSERT_EQ(1, receiver.engine().get_pipes(pipes));
    const auto info = receiver.engine().get_pipe_info(pipes[0]);
    const auto counters = k_bonding_testing::counters(receiver.engine());
    const int64_t delivered = info->longterm_rx_bytes - counters.droppedQueueFull * 1300;
    ASSERT_GT(delivered, 10 * 1000 * 1000) << "loopback moves megabytes a second";
    long long sumKbps = 0;
    for (long long r : log.Rates("Recv")) {
        sumKbps += r;
    }
    // Each window lasts 1000 ms up to one recv wait more: kilobits = Kbps x seconds.
    const double reportedBits = static_cast<double>(sumKbps) * 1000.0;
    const double movedBits = static_cast<double>(delivered) * 8.0;
    EXPECT_NEAR(1.0, reportedBits / movedBits, 0.03)
        << "reported " << sumKbps << " Kbps in all, moved " << delivered << " bytes\n"
        << log.Read();
    // Sending reports stay within what the sending pipe really carried.
    std::vector<int> senderPipes;
    ASSERT_EQ(1, sender.engine().get_pipes(senderPipes));
    const auto sent = sender.engine().get_pipe_info(senderPipes[0]);
    long long sumSend = 0;
    for (long long r : log.Rates("Send")) {
        sumSend += r;
    }
    EXPECT_LE(static_cast<double>(sumSend) * 1000.0,
              static_cast<double>(sent->longterm_tx_bytes) * 8.0 * 1.01);
}

TEST(SpeedTest, DestroyingARunningTestStopsItsWorker)
{
    const int threads = VesperTest::ThreadCount();
    for (int i = 0; i < 20; ++i) {
        auto* t = new test_recv();
        t->incReferenceCount();
        k_lua_bonding_options_t options;
        t->start(options);
        t->decReferenceCount();  // last holder: stops, joins, destroys
    }
    // A joined thread leaves the process's task list a moment after the join returns.
    EXPECT_TRUE(VesperTest::WaitUntil([&] { return VesperTest::ThreadCount() == threads; }, 2000))
        << VesperTest::ThreadCount();
}

}  // namespace
