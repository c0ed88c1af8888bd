// The TCP relay under load: a large stream through a receiver that reads
// slowly and in bursts, thousands of concurrent pairs, and running out of
// descriptors.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "RelayHarness.h"

using namespace PortrelayTest;

namespace {

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void Add(const char* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(p[i]);
            h *= 1099511628211ull;
        }
    }
};

struct PathParam {
    const char* name;
    bool inProcess;
    bool useSplice;
};

class TcpStressTest : public ::testing::TestWithParam<PathParam> {};

TEST_P(TcpStressTest, NothingIsLostThroughASlowBurstyReceiver)
{
    constexpr size_t kTotal = 256u * 1024 * 1024;
    constexpr size_t kChunk = 1024 * 1024;
    struct Result {
        std::atomic<uint64_t> hash{0};
        std::atomic<size_t> bytes{0};
        std::atomic<bool> done{false};
    } result;
    // Reads bursts of 4 MiB with short pauses, and every 64 MiB stops for far
    // longer than a sender's patience of 50 waits of 2 ms.
    ThreadedTcpServer sink([&result](int fd) {
        Fnv fnv;
        size_t total = 0;
        std::vector<char> buf(65536);
        size_t burst = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                break;
            }
            fnv.Add(buf.data(), static_cast<size_t>(n));
            const size_t before = total;
            total += static_cast<size_t>(n);
            burst += static_cast<size_t>(n);
            if (total / (64u << 20) != before / (64u << 20)) {
                std::this_thread::sleep_for(milliseconds(400));
            } else if (burst >= (4u << 20)) {
                burst = 0;
                std::this_thread::sleep_for(milliseconds(3));
            }
        }
        result.hash = fnv.h;
        result.bytes = total;
        result.done = true;
    });

    const uint16_t port = FreePort(SOCK_STREAM);
    ChildOptions options = RelayOptions(port, sink.Port());
    options.inProcess = GetParam().inProcess;
    options.hooks.useSplice = GetParam().useSplice;
    Child relay(options);
    Fd client = ConnectTcp(port);
    ASSERT_GE(client.get(), 0);
    Fnv sent;
    for (size_t off = 0; off < kTotal; off += kChunk) {
        const std::string chunk = Pattern(kChunk, static_cast<uint32_t>(off / kChunk));
        sent.Add(chunk.data(), chunk.size());
        ASSERT_TRUE(WriteAll(client.get(), chunk, seconds(60))) << "at " << off;
    }
    ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
    WaitUntil([&] { return result.done.load(); }, seconds(120), milliseconds(20));
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.bytes.load(), kTotal);
    EXPECT_EQ(result.hash.load(), sent.h);
}

INSTANTIATE_TEST_SUITE_P(Paths, TcpStressTest,
                         ::testing::Values(PathParam{"Splice", false, true}, PathParam{"Copy", true, false}),
                         [](const ::testing::TestParamInfo<PathParam>& p) {
                             return std::string(p.param.name);
                         });

TEST(TcpLoad, FiveThousandConcurrentPairsCarryData)
{
    constexpr int kPairs = 5000;
    const long limit = RaiseFileLimit(2 * kPairs + 2000);
    if (limit < 2 * kPairs + 200) {
        GTEST_SKIP() << "needs " << 2 * kPairs + 200 << " descriptors, the limit is " << limit;
    }
    EchoServer echo;
    const uint16_t port = FreePort(SOCK_STREAM);
    Child relay(RelayOptions(port, echo.Port()));
    std::vector<Fd> clients;
    clients.reserve(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        Fd c = ConnectTcp(port);
        ASSERT_GE(c.get(), 0) << "connection " << i;
        clients.push_back(std::move(c));
        // Keep fewer connections queued than the relay's listen backlog: a full
        // queue drops connection requests, which the kernel repeats only after a
        // second.
        if ((i + 1) % 100 == 0) {
            WaitUntil([&] { return echo.Accepted() >= i + 1; }, seconds(30));
            ASSERT_EQ(echo.Accepted(), i + 1);
        }
    }
    // Every pair is up at once; two rounds of data on each.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < kPairs; ++i) {
            ASSERT_TRUE(WriteAll(clients[static_cast<size_t>(i)].get(),
                                 Pattern(1000, static_cast<uint32_t>(i + round * kPairs))));
        }
        for (int i = 0; i < kPairs; ++i) {
            std::string got;
            ASSERT_TRUE(ReadExactly(clients[static_cast<size_t>(i)].get(), got, 1000)) << "pair " << i;
            ASSERT_TRUE(got == Pattern(1000, static_cast<uint32_t>(i + round * kPairs))) << "pair " << i;
        }
    }
    EXPECT_EQ(echo.Accepted(), kPairs);
    EXPECT_EQ(echo.Ended(), 0);
    EXPECT_EQ(Count(relay.Stdout(), "(TCP) Target connection established"), static_cast<size_t>(kPairs));
    clients.clear();
    WaitUntil([&] { return echo.Ended() >= kPairs; }, seconds(60), milliseconds(10));
    EXPECT_EQ(echo.Ended(), kPairs);
    EXPECT_TRUE(relay.Running());
}

TEST(TcpLoad, RunningOutOfDescriptorsNeitherSpinsNorRefusesForGood)
{
    EchoServer echo;
    const uint16_t port = FreePort(SOCK_STREAM);
    // Room for the standard streams, the service and poll descriptors and a
    // handful of pairs.
    ChildOptions options = RelayOptions(port, echo.Port());
    options.nofile = 16;
    Child relay(options);
    constexpr int kClients = 12;
    std::vector<Fd> clients;
    for (int i = 0; i < kClients; ++i) {
        Fd c = ConnectTcp(port);
        ASSERT_GE(c.get(), 0);
        ASSERT_TRUE(WriteAll(c.get(), "ping-" + std::to_string(i)));
        clients.push_back(std::move(c));
    }
    ASSERT_TRUE(relay.WaitStderr("(TCP) Accept local service connection fail! Too many open files\n"));
    // Find the clients served so far.
    std::vector<int> served;
    std::vector<int> waiting;
    for (int i = 0; i < kClients; ++i) {
        std::string got;
        const std::string want = "ping-" + std::to_string(i);
        if (ReadExactly(clients[static_cast<size_t>(i)].get(), got, want.size(), milliseconds(300))) {
            EXPECT_EQ(got, want);
            served.push_back(i);
        } else {
            waiting.push_back(i);
        }
    }
    ASSERT_FALSE(served.empty());
    ASSERT_FALSE(waiting.empty());

    // While descriptors stay short, the loop must sleep, not spin.
    const double before = relay.CpuSeconds();
    std::this_thread::sleep_for(milliseconds(1500));
    const double used = relay.CpuSeconds() - before;
    EXPECT_LT(used, 0.3) << "CPU seconds used in 1.5 s of shortage";
    // One report for the whole shortage, not one per retry.
    EXPECT_EQ(Count(relay.Stderr(), "(TCP) Accept local service connection fail!"), 1u) << relay.Stderr();

    // Freeing descriptors lets every waiting client through, none was dropped.
    for (int i : served) {
        clients[static_cast<size_t>(i)].reset();
    }
    for (int i : waiting) {
        std::string got;
        const std::string want = "ping-" + std::to_string(i);
        ASSERT_TRUE(ReadExactly(clients[static_cast<size_t>(i)].get(), got, want.size(), seconds(20)))
            << "client " << i;
        EXPECT_EQ(got, want);
        clients[static_cast<size_t>(i)].reset();  // make room for the next ones
    }
    EXPECT_EQ(relay.Stderr().find("forced to close"), std::string::npos) << relay.Stderr();
    EXPECT_TRUE(relay.Running());
}

// A burst of idle clients larger than a small accept queue: every one of them
// must reach the target (none may be left believing it is connected while the
// relay never sees it).
TEST(TcpLoad, BurstOfTwoThousandConnectionsAllReachTheTarget)
{
    constexpr int kClients = 2000;
    const long limit = RaiseFileLimit(4 * kClients + 1000);
    if (limit < 4 * kClients + 200) {
        GTEST_SKIP() << "needs " << 4 * kClients + 200 << " descriptors, the limit is " << limit;
    }
    EchoServer echo;
    const uint16_t port = FreePort(SOCK_STREAM);
    Child relay(RelayOptions(port, echo.Port()));
    Fd probe = ConnectTcp(port);  // the relay listens
    ASSERT_GE(probe.get(), 0);
    ASSERT_TRUE(WriteAll(probe.get(), "p"));
    std::string got;
    ASSERT_TRUE(ReadExactly(probe.get(), got, 1));
    std::vector<Fd> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(ConnectTcpNonBlocking(port));
        ASSERT_GE(clients.back().get(), 0) << "connection " << i;
    }
    WaitUntil([&] { return echo.Accepted() >= kClients + 1; }, seconds(60), milliseconds(10));
    EXPECT_EQ(echo.Accepted(), kClients + 1);
    ASSERT_TRUE(relay.WaitCount(true, "(TCP) Target connection established", kClients + 1, seconds(20)));
    // And every client is connected through: a byte goes round on each.
    for (int i = 0; i < kClients; ++i) {
        const int fd = clients[static_cast<size_t>(i)].get();
        ASSERT_TRUE(WriteAll(fd, "x")) << "connection " << i;
    }
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(ReadExactly(clients[static_cast<size_t>(i)].get(), got, 1, seconds(20)))
            << "connection " << i;
    }
    EXPECT_EQ(relay.Stderr(), "");
}

// A target that takes connections (and sends each its greeting, if it has one)
// but neither reads nor closes them, until the test lets it go.
struct StuckTarget {
    // `receiveBuffer` (bytes, 0: the system's) shrinks what each connection takes
    // in before its window closes.
    explicit StuckTarget(std::string hello = std::string(), int receiveBuffer = 0)
        : greeting(std::move(hello)), window(receiveBuffer)
    {}
    ~StuckTarget() { release.set_value(); }
    const std::string greeting;
    const int window;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ThreadedTcpServer server{[this](int fd) {
        if (window > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        }
        if (greeting.empty() || WriteAll(fd, greeting)) {
            released.wait();
        }
    }};
};

TEST(TcpLinger, HalfClosedPairsTowardsAStuckTargetAreClosed)
{
    StuckTarget target;
    const uint16_t port = FreePort(SOCK_STREAM);
    ChildOptions options = RelayOptions(port, target.server.Port());
    options.nofile = 40;
    options.inProcess = true;
    options.hooks.tcpLingerMs = 300;
    Child relay(options);
    // Each client sends its request and closes; more clients than the
    // descriptor limit allows pairs at once.
    constexpr int kClients = 40;
    for (int i = 0; i < kClients; ++i) {
        Fd c = ConnectTcp(port);
        ASSERT_GE(c.get(), 0) << "client " << i;
        ASSERT_TRUE(WriteAll(c.get(), Pattern(1000, static_cast<uint32_t>(i))));
    }
    const auto deadline = Clock::now() + seconds(60);
    while (target.server.Accepted() < kClients && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(target.server.Accepted(), kClients);
    // Each pair closes, by the linger time or by giving way to a later client.
    ASSERT_TRUE(relay.WaitCount(false, "idle since one direction ended, closed", kClients));
    // The last ones, with no client after them, by the linger time.
    EXPECT_GE(Count(relay.Stderr(), "idle since one direction ended, closed!\n"), 1u);
    EXPECT_TRUE(relay.Running());
}

// Clients that get a greeting and leave, towards a target that never reads nor
// closes: each leaves a pair with one direction ended, which would linger for
// the program's whole linger time (a minute). With room for about a hundred
// pairs, far more clients than that one after the other must all be served: the
// least recently active lingering pair gives way to each new one.
TEST(TcpLinger, FinishedClientsOfAStuckTargetDoNotLockNewOnesOut)
{
    constexpr int kClients = 400;
    RaiseFileLimit(kClients + 200);  // the target holds every connection
    StuckTarget target("220 ready\r\n");
    const std::string& greeting = target.greeting;
    const uint16_t port = FreePort(SOCK_STREAM);
    ChildOptions options = RelayOptions(port, target.server.Port());
    options.nofile = 256;
    Child relay(options);
    for (int i = 0; i < kClients; ++i) {
        Fd c = ConnectTcp(port);
        ASSERT_GE(c.get(), 0) << "client " << i;
        ASSERT_TRUE(WriteAll(c.get(), "HELO client-" + std::to_string(i) + "\r\n"));
        std::string got;
        ASSERT_TRUE(ReadExactly(c.get(), got, greeting.size(), seconds(10)))
            << "client " << i << " was not served\n"
            << relay.Stderr();
        ASSERT_EQ(got, greeting) << "client " << i;
    }
    EXPECT_EQ(target.server.Accepted(), kClients);
    const std::string err = relay.Stderr();
    EXPECT_EQ(err.find("Accept local service connection fail"), std::string::npos) << err;
    EXPECT_EQ(err.find("forced to close"), std::string::npos) << err;
    EXPECT_GE(
        Count(err, "idle since one direction ended, closed to free descriptors for a new connection!\n"),
        static_cast<size_t>(kClients - 128))
        << err;
    EXPECT_LE(relay.OpenDescriptors(), 256);
    EXPECT_TRUE(relay.Running());
}

// Clients that get the greeting, send more than a stuck target takes and go
// away (closing, or resetting): the relay holds a chunk the target refuses and
// does not read the client for the time being, yet sees it leave. Each such
// pair counts as one with an ended direction and gives way to new clients; with
// room for about twenty pairs, sixty clients one after the other are served.
TEST(TcpLinger, ClientsThatLeaveWhileTheirBytesWaitGiveWay)
{
    constexpr int kClients = 60;
    constexpr size_t kRequest = 160 * 1024;  // beyond what the target's path takes, within the relay's buffer
    RaiseFileLimit(4 * kClients + 200);
    struct Row {
        const char* name;
        bool reset;  // the client leaves with a reset instead of an end of stream
    };
    for (const Row& row : {Row{"end of stream", false}, Row{"reset", true}}) {
        SCOPED_TRACE(row.name);
        StuckTarget target("220 ready\r\n", 4096);
        const std::string& greeting = target.greeting;
        const uint16_t port = FreePort(SOCK_STREAM);
        ChildOptions options = RelayOptions(port, target.server.Port());
        options.args.insert(options.args.end(), {"--wbuf", "8"});
        options.nofile = 48;
        Child relay(options);
        for (int i = 0; i < kClients; ++i) {
            Fd c = ConnectTcp(port);
            ASSERT_GE(c.get(), 0) << "client " << i;
            std::string got;
            ASSERT_TRUE(ReadExactly(c.get(), got, greeting.size(), seconds(10)))
                << "client " << i << " was not served\n"
                << relay.Stderr();
            ASSERT_EQ(got, greeting) << "client " << i;
            ASSERT_TRUE(WriteAll(c.get(), Pattern(kRequest, static_cast<uint32_t>(i)), seconds(10)))
                << "client " << i;
            if (row.reset) {
                const linger abort{1, 0};
                ASSERT_EQ(::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
            }
        }
        EXPECT_EQ(target.server.Accepted(), kClients);
        const std::string err = relay.Stderr();
        EXPECT_EQ(err.find("forced to close"), std::string::npos) << err;
        EXPECT_GE(
            Count(err, "idle since one direction ended, closed to free descriptors for a new connection!\n"),
            static_cast<size_t>(kClients - 24))
            << err;
        // While nothing happens the relay sleeps: the ends it saw are not
        // reported again and again.
        const double before = relay.CpuSeconds();
        std::this_thread::sleep_for(milliseconds(1000));
        EXPECT_LT(relay.CpuSeconds() - before, 0.2) << "CPU seconds used in 1 s of quiet";
        EXPECT_LE(relay.OpenDescriptors(), 48);
        EXPECT_TRUE(relay.Running());
    }
}

// A client whose bytes wait for a slow target and which then ends its stream
// loses nothing: its end is noted early, but every byte still reaches the
// target, followed by the end.
TEST(TcpLinger, EndSeenWhileBytesWaitLosesNothing)
{
    constexpr size_t kRequest = 160 * 1024;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::promise<std::string> received;
    ThreadedTcpServer target([&](int fd) {
        const int window = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        start.wait();  // reads only once the client has gone, then at full speed
        const int open = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &open, sizeof open);
        std::string all;
        ReadToEnd(fd, all);
        received.set_value(all);
    });
    const uint16_t port = FreePort(SOCK_STREAM);
    ChildOptions options = RelayOptions(port, target.Port());
    options.args.insert(options.args.end(), {"--wbuf", "8"});
    options.inProcess = true;
    options.hooks.tcpLingerMs = 60 * 1000;
    Child relay(options);
    Fd c = ConnectTcp(port);
    ASSERT_GE(c.get(), 0);
    const std::string request = Pattern(kRequest, 7);
    ASSERT_TRUE(WriteAll(c.get(), request, seconds(10)));
    c.reset();
    ASSERT_TRUE(relay.WaitStdout("(TCP) Target connection established"));
    go.set_value();
    auto result = received.get_future();
    ASSERT_EQ(result.wait_for(seconds(20)), std::future_status::ready);
    const std::string got = result.get();
    EXPECT_EQ(got.size(), request.size());
    EXPECT_TRUE(got == request);
    EXPECT_EQ(relay.Stderr().find("idle since"), std::string::npos) << relay.Stderr();
}

// accept() fails for want of a descriptor whether or not a connection waits:
// a pair with an ended direction gives way only when one does. Clients come one
// at a time until the relay is full, and the half-closed pair stays; the next
// client gets its room. Two limits, so that the last descriptor is taken once
// by a connection and once by the socket kept for the next one.
TEST(TcpLinger, HalfClosedPairStaysWhileNoConnectionWaits)
{
    ThreadedTcpServer target([](int fd) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            if (std::string(buf, static_cast<size_t>(n)) == "HALF") {
                ::shutdown(fd, SHUT_WR);
            } else if (!WriteAll(fd, buf, static_cast<size_t>(n))) {
                return;
            }
        }
    });
    const std::string evicted = "closed to free descriptors for a new connection!\n";
    for (const long limit : {40L, 41L}) {
        SCOPED_TRACE(limit);
        const uint16_t port = FreePort(SOCK_STREAM);
        ChildOptions options = RelayOptions(port, target.Port());
        options.nofile = limit;
        Child relay(options);
        Fd half = ConnectTcp(port);
        ASSERT_GE(half.get(), 0);
        ASSERT_TRUE(WriteAll(half.get(), "HALF"));
        ASSERT_TRUE(WaitPeerClosed(half.get()));  // the target's end came through
        std::vector<Fd> clients;
        bool full = false;
        for (int i = 0; i < 40 && !full; ++i) {
            Fd c = ConnectTcp(port);
            ASSERT_GE(c.get(), 0);
            const std::string ping = "ping-" + std::to_string(i);
            std::string got;
            ASSERT_TRUE(WriteAll(c.get(), ping));
            ASSERT_TRUE(ReadExactly(c.get(), got, ping.size(), seconds(10))) << "client " << i;
            EXPECT_EQ(got, ping);
            clients.push_back(std::move(c));
            // The relay has handled the accept and everything after it.
            ASSERT_EQ(relay.Stderr().find(evicted), std::string::npos)
                << "after client " << i << " with nobody waiting\n"
                << relay.Stderr();
            full = relay.OpenDescriptors() >= limit;
        }
        ASSERT_TRUE(full) << relay.OpenDescriptors();
        // One more client: now a connection waits, and the pair gives way.
        Fd c = ConnectTcp(port);
        ASSERT_GE(c.get(), 0);
        std::string got;
        ASSERT_TRUE(WriteAll(c.get(), "last"));
        ASSERT_TRUE(ReadExactly(c.get(), got, 4, seconds(10))) << relay.Stderr();
        EXPECT_EQ(got, "last");
        EXPECT_EQ(Count(relay.Stderr(), evicted), 1u) << relay.Stderr();
        EXPECT_EQ(relay.Stderr().find("Accept local service connection fail"), std::string::npos)
            << relay.Stderr();
    }
}

TEST(TcpLinger, HalfClosedPairThatStillMovesBytesStays)
{
    // The target answers a request in slow pieces: far longer in all than the
    // linger time, but never silent for that long.
    ThreadedTcpServer target([](int fd) {
        std::string request;
        if (!ReadToEnd(fd, request)) {
            return;
        }
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(milliseconds(150));
            if (!WriteAll(fd, std::string(1, static_cast<char>('a' + i)))) {
                return;
            }
        }
    });
    const uint16_t port = FreePort(SOCK_STREAM);
    ChildOptions options = RelayOptions(port, target.Port());
    options.inProcess = true;
    options.hooks.tcpLingerMs = 400;
    Child relay(options);
    Fd c = ConnectTcp(port);
    ASSERT_GE(c.get(), 0);
    ASSERT_TRUE(WriteAll(c.get(), "request"));
    ASSERT_EQ(::shutdown(c.get(), SHUT_WR), 0);
    std::string answer;
    ASSERT_TRUE(ReadToEnd(c.get(), answer));
    EXPECT_EQ(answer, "abcdefgh");
    EXPECT_EQ(relay.Stderr().find("idle since"), std::string::npos) << relay.Stderr();
}

}  // namespace
