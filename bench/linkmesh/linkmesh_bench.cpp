// linkmesh_bench: datagrams of 1300 bytes (the throughput test's payload) from a sending
// thread to a receiving thread over loopback, for a fixed time per round:
//   udp         a plain UDP socket pair, one datagram per call (the baseline)
//   udp batched the same pair, 16 datagrams per call (sendmmsg/recvmmsg): for reference,
//               what the system calls the engine uses give without any engine around them
//   1 pipe      the engine, one pipe, in the clear and encrypted
//   2 pipes     the engine, two pipes, encrypted
// Rounds alternate between the set-ups; each figure is the median of the rounds with its
// spread (lowest..highest). Throughput counts what the receiver got; CPU time is the
// process's user+system time of the round per gigabyte received. The goals are checked
// on the medians; the spread of the per-round ratios is printed beside them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vesper_testsupport/Figures.h"
#include "vesper_testsupport/Loopback.h"
#include "vesper_testsupport/UniqueFd.h"

#include <bonding/bonding.h>

namespace {

constexpr int kRounds = 9;
constexpr int kRoundMs = 400;
constexpr unsigned kPayload = 1300;

// RUSAGE_SELF adds up every thread of the process, so one difference covers the sender, the
// receiver and both ends of an engine.
double CpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double mbitPerSecond;
    double cpuSecondsPerGB;
};

// Runs send() and recv() on two threads for one round.
Result Round(const std::function<void()>& sendOne, const std::function<int()>& recvOne)
{
    std::atomic<bool> stop{false};
    std::atomic<long long> received{0};
    std::thread receiver([&] {
        long long total = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = recvOne();
            if (n > 0) {
                total += n;
            }
        }
        received = total;
    });
    std::thread sender([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            sendOne();
        }
    });
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kRoundMs));
    stop = true;
    sender.join();
    receiver.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const double bytes = static_cast<double>(received.load());
    return Result{bytes * 8 / seconds / 1e6, bytes > 0 ? cpu / (bytes / 1e9) : 0};
}

class Udp {
public:
    Udp()
    {
        m_rx.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        m_tx.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int size = 4 << 20;
        setsockopt(m_rx.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(m_tx.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        sockaddr_in a = VesperTest::Loopback(0);
        bind(m_rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(m_rx.get(), reinterpret_cast<sockaddr*>(&a), &n);
        connect(m_tx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval wait{0, 10000};  // the receiver sees the end of a round
        setsockopt(m_rx.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    Result Run()
    {
        return Round([this] { ::send(m_tx.get(), m_out, kPayload, 0); },
                     [this] { return static_cast<int>(::recv(m_rx.get(), m_in, sizeof m_in, 0)); });
    }
    Result RunBatched()
    {
        for (unsigned i = 0; i < kBatch; ++i) {
            m_outParts[i] = {m_out, kPayload};
            m_inParts[i] = {m_inBatch[i], sizeof m_inBatch[i]};
            m_outMessages[i] = {};
            m_outMessages[i].msg_hdr.msg_iov = &m_outParts[i];
            m_outMessages[i].msg_hdr.msg_iovlen = 1;
            m_inMessages[i] = {};
            m_inMessages[i].msg_hdr.msg_iov = &m_inParts[i];
            m_inMessages[i].msg_hdr.msg_iovlen = 1;
        }
        return Round([this] { sendmmsg(m_tx.get(), m_outMessages, kBatch, 0); },
                     [this] {
                         const int n = recvmmsg(m_rx.get(), m_inMessages, kBatch, MSG_WAITFORONE, nullptr);
                         int bytes = 0;
                         for (int i = 0; i < n; ++i) {
                             bytes += static_cast<int>(m_inMessages[i].msg_len);
                         }
                         return bytes;
                     });
    }

private:
    static constexpr unsigned kBatch = 16;
    VesperTest::UniqueFd m_rx, m_tx;
    char m_out[kPayload] = {};
    char m_in[4096];
    char m_inBatch[kBatch][4096];
    iovec m_outParts[kBatch], m_inParts[kBatch];
    mmsghdr m_outMessages[kBatch], m_inMessages[kBatch];
};

class Engine {
public:
    Engine(int pipes, const char* password)
    {
        k_bonding_options_t options;
        options.crypto_password = password;
        const int port = m_server.add_listener("127.0.0.1", 0);
        m_server.start(options);
        for (int i = 0; i < pipes; ++i) {
            m_pipes.push_back(
                m_client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr));
        }
        m_client.start(options);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end && !Connected()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!Connected()) {
            std::fprintf(stderr, "pipes did not connect\n");
        }
    }
    Result Run()
    {
        return Round([this] { m_client.send(m_out, kPayload, 10); },
                     [this] { return m_server.recv(m_in, sizeof m_in, 10); });
    }

private:
    bool Connected()
    {
        for (int p : m_pipes) {
            if (m_client.get_pipe_state(p) != 2) {
                return false;
            }
        }
        return true;
    }
    k_bonding m_server, m_client;
    std::vector<int> m_pipes;
    char m_out[kPayload] = {};
    char m_in[4096];
};

// rate and cpu gain one entry each per round, at the same index.
struct Series {
    std::string name;
    std::function<Result()> run;
    std::vector<double> rate, cpu;
};

// The ratio of the medians against its goal, with the spread of the ratios of the rounds
// (each round of one set-up against the round of the other that ran next to it).
void Goal(const char* what, const std::vector<double>& measured, const std::vector<double>& base, double goal)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < measured.size() && i < base.size(); ++i) {
        ratios.push_back(base[i] > 0 ? measured[i] / base[i] : 0);
    }
    const VesperTest::Spread rounds = VesperTest::SpreadOf(ratios);
    const double ratio = VesperTest::Median(measured) / VesperTest::Median(base);
    std::printf("goal: %-36s >= %.2f: %.2f (rounds %.2f..%.2f) %s\n", what, goal, ratio, rounds.low,
                rounds.high, ratio >= goal ? "met" : "NOT MET");
}

}  // namespace

int main()
{
    bond_init_log();
    for (int c = 0; c < 9; ++c) {
        bond_enable_log_console(c, false);
    }
    Udp udp;
    Engine clear1(1, ""), enc1(1, "bench"), enc2(2, "bench");
    std::vector<Series> series = {{"udp socket pair", [&] { return udp.Run(); }, {}, {}},
                                  {"udp, batches of 16", [&] { return udp.RunBatched(); }, {}, {}},
                                  {"1 pipe, clear", [&] { return clear1.Run(); }, {}, {}},
                                  {"1 pipe, encrypted", [&] { return enc1.Run(); }, {}, {}},
                                  {"2 pipes, encrypted", [&] { return enc2.Run(); }, {}, {}}};
    for (int r = 0; r < kRounds; ++r) {
        for (Series& s : series) {
            const Result result = s.run();
            s.rate.push_back(result.mbitPerSecond);
            s.cpu.push_back(result.cpuSecondsPerGB);
        }
    }
    const double base = VesperTest::Median(series[0].rate);
    const double baseCpu = VesperTest::Median(series[0].cpu);
    std::printf("%d rounds of %d ms, %u-byte datagrams, median (lowest..highest)\n", kRounds, kRoundMs,
                kPayload);
    std::printf("%-20s %22s %8s %22s %8s\n", "", "Mbit/s received", "ratio", "CPU s per GB", "ratio");
    for (const Series& s : series) {
        const VesperTest::Spread rate = VesperTest::SpreadOf(s.rate);
        const VesperTest::Spread cpu = VesperTest::SpreadOf(s.cpu);
        std::printf("%-20s %7.0f (%5.0f..%5.0f) %8.2f %7.2f (%5.2f..%5.2f) %8.2f\n", s.name.c_str(),
                    rate.median, rate.low, rate.high, rate.median / base, cpu.median, cpu.low, cpu.high,
                    cpu.median / baseCpu);
    }
    const Series& one = series[3];
    const Series& two = series[4];
    Goal("1 encrypted pipe against plain UDP", one.rate, series[0].rate, 0.9);
    Goal("2 encrypted pipes against 1", two.rate, one.rate, 1.4);
    return 0;
}
