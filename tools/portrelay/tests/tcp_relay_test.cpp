// The TCP relay against real loopback peers, on both transfer paths (kernel
// pipes, and the plain user-buffer copy).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "RelayHarness.h"

using namespace PortrelayTest;

namespace {

// Each case starts a relay with StartRelay, connects clients with Connect, and checks the bytes
// that come through, the relay's messages or its resource use. StartRelay must run first, because
// it stores the port that Connect dials. PairOf reads a pair's descriptor numbers back from the
// relay's output, and the expected messages are built from those numbers. The whole suite is
// instantiated once per transfer path, so a case must hold with splice on and off.
struct PathParam {
    const char* name;
    bool inProcess;
    bool useSplice;
};

class TcpRelayTest : public ::testing::TestWithParam<PathParam> {
protected:
    // The entries of `extra` go after the arguments RelayOptions has built. The listen port is
    // picked anew on each call, so a second call in one test would redirect Connect to the newer
    // relay.
    std::unique_ptr<Child> StartRelay(uint16_t targetPort, std::vector<std::string> extra = {})
    {
        m_listenPort = FreePort(SOCK_STREAM);
        ChildOptions options = RelayOptions(m_listenPort, targetPort);
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.inProcess = GetParam().inProcess;
        options.hooks.useSplice = GetParam().useSplice;
        return std::make_unique<Child>(options);
    }
    Fd Connect() { return ConnectTcp(m_listenPort); }
    uint16_t m_listenPort = 0;
};

// A descriptor of -1 means its number was not found in the output, so check for that before
// building an expected message.
struct PairFds {
    int local = -1;
    int target = -1;
};

// The descriptors of the n-th pair from its "New connection" line.
PairFds PairOf(const Child& relay, size_t n = 0)
{
    // This is a snapshot: call it only once the wanted line is known to have been printed. `n`
    // counts from 0.
    const std::string out = relay.Stdout();
    const std::string marker = "(TCP) New connection fd ";
    size_t pos = out.find(marker);
    for (size_t i = 0; i < n && pos != std::string::npos; ++i) {
        // Searching from pos + 1 steps past the current match. With n = 1 the loop runs once and
        // stops at the second connection's line.
        pos = out.find(marker, pos + 1);
    }
    PairFds fds;
    if (pos != std::string::npos) {
        std::sscanf(out.c_str() + pos, "(TCP) New connection fd %d, target connection socket fd %d",
                    &fds.local, &fds.target);
    }
    return fds;
}

// The text is compared byte for byte, including the space before the first line break. The
// descriptor numbers differ between runs, so they come from PairOf, while the client's port is
// read from its own socket.
std::string NewConnectionLines(uint16_t clientPort, const PairFds& fds)
{
    return "(TCP) Got a new local service connection, from 127.0.0.1:" + std::to_string(clientPort) +
           ", creating the target (remote) connection now... \n"
           "Optimized target socket receiver socket buffer to 262144 (TCP)\n"
           "Optimized target socket sender socket buffer to 262144 (TCP)\n"
           "(TCP) New connection fd " +
           std::to_string(fds.local) + ", target connection socket fd " + std::to_string(fds.target) +
           ", connecting...\n";
}

// What the relay prints before any connection. Tests compare the whole output against this plus
// the connection lines, so one extra message at startup fails them.
const std::string kStartLines = "Resolved server host address '127.0.0.1'->'127.0.0.1'\n"
                                "Optimized service socket receiver socket buffer to 262144 (TCP)\n"
                                "Optimized service socket sender socket buffer to 262144 (TCP)\n";

TEST_P(TcpRelayTest, RefusedTargetClosesTheLocalConnection)
{
    // Nobody listens on this port, so the relay's connection attempt is refused at once instead of
    // timing out.
    const uint16_t closedPort = FreePort(SOCK_STREAM);
    auto relay = StartRelay(closedPort);
    Fd client = Connect();
    ASSERT_GE(client.get(), 0);
    EXPECT_TRUE(WaitPeerClosed(client.get()));
    ASSERT_TRUE(relay->WaitStderr("(TCP) Target connection failed!"));
    const PairFds fds = PairOf(*relay);
    ASSERT_GE(fds.local, 0);
    EXPECT_EQ(relay->Stdout(), kStartLines + NewConnectionLines(LocalPort(client.get()), fds));
    EXPECT_EQ(relay->Stderr(), "(TCP) Target connection failed! socket fd " + std::to_string(fds.target) +
                                   ". Error: Connection refused\n");
    // Both descriptors were closed in that pass: only the service socket, the
    // poll descriptor and the socket made ready for the next pair remain.
    const int settled = 3 + 3;
    // Waits for the expected count, then reads it afresh, so that a failure shows the real number.
    // The first 3 is the standard streams; with the three descriptors named above that makes 6.
    auto openSettles = [&] {
        WaitUntil([&] { return relay->OpenDescriptors() == settled; }, seconds(20), milliseconds(5));
        return relay->OpenDescriptors();
    };
    EXPECT_EQ(openSettles(), settled);
    // A second failed pair must return to the same 6. One descriptor left behind per failure would
    // show here as a growing count.
    Fd second = Connect();
    EXPECT_TRUE(WaitPeerClosed(second.get()));
    ASSERT_TRUE(relay->WaitCount(false, "(TCP) Target connection failed!", 2));
    EXPECT_EQ(openSettles(), settled);
    EXPECT_TRUE(relay->Running());
}

TEST_P(TcpRelayTest, DataSentBeforeTheTargetIsUpArrivesWhole)
{
    // A target whose accept queue is full drops the relay's connection request,
    // which the kernel repeats only after about a second: the client's data is
    // sent while the target connection is still being set up.
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // On Linux a backlog of 0 still lets one finished connection wait. The first filler takes that
    // place; the second must not block, since its own connection may not complete while the queue
    // is full.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    const uint16_t targetPort = LocalPort(listener.get());
    std::vector<Fd> fillers;
    fillers.push_back(ConnectTcp(targetPort));
    fillers.push_back(ConnectTcpNonBlocking(targetPort));

    auto relay = StartRelay(targetPort);
    Fd client = Connect();
    ASSERT_GE(client.get(), 0);
    // From here on the relay has accepted the client and begun its own connection, so the bytes
    // below arrive during that setup.
    ASSERT_TRUE(relay->WaitStdout("connecting...\n"));
    const std::string request = Pattern(100000, 7);
    ASSERT_TRUE(WriteAll(client.get(), request));
    // The end of stream is sent early too. It must reach the target after the data, or ReadToEnd
    // below would not finish.
    ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
    const bool upEarly = relay->Stdout().find("Target connection established") != std::string::npos;
    EXPECT_FALSE(upEarly) << "the target connection was up before the data was sent; the test proves nothing";

    // Make room in the queue and find the relay's connection among the fillers.
    Fd relayed;
    const auto deadline = Clock::now() + seconds(20);
    while (relayed.get() < 0 && Clock::now() < deadline) {
        pollfd ready{listener.get(), POLLIN, 0};
        // The listener blocks, so polling first keeps accept4 from waiting past the deadline; the
        // 100 ms limit lets the loop check the time again.
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        Fd accepted(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
        if (accepted.get() < 0) {
            continue;
        }
        const uint16_t port = ntohs(peer.sin_port);
        // Accept order does not tell the connections apart, but the peer port seen here equals the
        // local port of the filler that opened it. Accepted fillers are dropped at the end of the
        // pass.
        const bool isFiller = std::any_of(fillers.begin(), fillers.end(),
                                          [&](const Fd& f) { return LocalPort(f.get()) == port; });
        if (!isFiller) {
            relayed = std::move(accepted);
        }
    }
    ASSERT_GE(relayed.get(), 0);
    std::string got;
    ASSERT_TRUE(ReadToEnd(relayed.get(), got));
    EXPECT_EQ(got.size(), request.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 100000 bytes; the size check
    // above gives the useful hint.
    EXPECT_TRUE(got == request);
    EXPECT_TRUE(relay->WaitStdout("(TCP) Target connection established, socket fd " +
                                  std::to_string(PairOf(*relay).target) + ".\n"));
}

TEST_P(TcpRelayTest, ClientCloseClosesTheTargetConnection)
{
    EchoServer echo;
    auto relay = StartRelay(echo.Port());
    Fd client = Connect();
    ASSERT_GE(client.get(), 0);
    std::string got;
    ASSERT_TRUE(WriteAll(client.get(), "hello"));
    ASSERT_TRUE(ReadExactly(client.get(), got, 5));
    EXPECT_EQ(got, "hello");
    // The echoed reply can only come through an established target connection, so all of the
    // expected output is due by now.
    const PairFds fds = PairOf(*relay);
    EXPECT_EQ(relay->Stdout(), kStartLines + NewConnectionLines(LocalPort(client.get()), fds) +
                                   "(TCP) Target connection established, socket fd " +
                                   std::to_string(fds.target) + ".\n");
    // The client's end is seen first and passed on; the echo server then closes, which gives the
    // second message. "Success" is the text for error 0, a plain end of stream.
    client.reset();
    const std::string localEnd =
        "(TCP) Socket " + std::to_string(fds.local) + " receive error, closed! Success\n";
    const std::string targetEnd =
        "(TCP) Socket " + std::to_string(fds.target) + " receive error, closed! Success\n";
    // Waiting for the later of the two messages makes the exact comparison below cover both, in
    // order.
    ASSERT_TRUE(relay->WaitStderr(targetEnd));
    EXPECT_EQ(relay->Stderr(), localEnd + targetEnd);
    // The target counts its end once it has closed, after the relay saw it.
    EXPECT_TRUE(WaitUntil([&echo] { return echo.Ended() == 1; }, seconds(20))) << echo.Ended();
    EXPECT_EQ(echo.Ended(), 1);
}

TEST_P(TcpRelayTest, TargetCloseReachesTheClient)
{
    // The handler returns right after writing. ReadToEnd below finishes only when the resulting
    // end of stream has come through the relay.
    ThreadedTcpServer server([](int fd) { WriteAll(fd, "bye"); });
    auto relay = StartRelay(server.Port());
    Fd client = Connect();
    ASSERT_GE(client.get(), 0);
    std::string got;
    ASSERT_TRUE(ReadToEnd(client.get(), got));
    EXPECT_EQ(got, "bye");
}

TEST_P(TcpRelayTest, HalfCloseKeepsTheOtherDirectionOpen)
{
    // The server answers only after the request's end: the relay must pass the
    // end on and still carry the whole answer back.
    ThreadedTcpServer server([](int fd) {
        std::string request;
        if (!ReadToEnd(fd, request)) {
            return;
        }
        // The first byte of the answer is the last byte of the request, so nothing can be answered
        // before the whole request has arrived.
        std::reverse(request.begin(), request.end());
        WriteAll(fd, request + "|done");
    });
    auto relay = StartRelay(server.Port());
    Fd client = Connect();
    ASSERT_GE(client.get(), 0);
    // The odd 17 bytes make 3145745 in all, so the stream does not end on a round block boundary.
    const std::string request = Pattern(3 * 1024 * 1024 + 17, 3);
    ASSERT_TRUE(WriteAll(client.get(), request));
    ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
    std::string answer;
    ASSERT_TRUE(ReadToEnd(client.get(), answer));
    std::string expected(request.rbegin(), request.rend());
    expected += "|done";
    EXPECT_EQ(answer.size(), expected.size());
    EXPECT_TRUE(answer == expected);
}

TEST_P(TcpRelayTest, IdleRelaySleepsUntilSomethingHappens)
{
    EchoServer echo;
    auto relay = StartRelay(echo.Port());
    if (relay->Emulated()) {
        GTEST_SKIP() << "the emulator's own threads wake on their own";
    }
    Fd client = Connect();
    ASSERT_GE(client.get(), 0);
    std::string got;
    ASSERT_TRUE(WriteAll(client.get(), "ping"));
    // One full round trip first, so that the wake-ups of connection setup are not counted below.
    ASSERT_TRUE(ReadExactly(client.get(), got, 4));
    // One pair open, nothing moving: the relay has no reason to wake.
    const long before = relay->Sleeps();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_LE(relay->Sleeps() - before, 1) << "wake-ups of an idle relay in 2.5 s";
    // And it still answers at once when something arrives.
    ASSERT_TRUE(WriteAll(client.get(), "pong"));
    ASSERT_TRUE(ReadExactly(client.get(), got, 4, seconds(5)));
    EXPECT_EQ(got, "pong");
}

TEST_P(TcpRelayTest, StalledClientDoesNotStallTheOthers)
{
    // 16 MiB per client is meant to exceed what the sockets and the relay hold, so the unread
    // stream really backs up.
    constexpr size_t kSize = 16 * 1024 * 1024;
    ThreadedTcpServer server([](int fd) {
        std::string who;
        if (!ReadExactly(fd, who, 1)) {
            return;
        }
        // The client's byte seeds the pattern ('A' is 65), so bytes crossing between pairs would
        // show. The long timeout lets the stalled stream wait while the other is read, which may
        // take up to 60 seconds.
        WriteAll(fd, Pattern(kSize, static_cast<uint32_t>(who[0])), seconds(120));
    });
    auto relay = StartRelay(server.Port());
    Fd stalled = Connect();
    ASSERT_GE(stalled.get(), 0);
    ASSERT_TRUE(WriteAll(stalled.get(), "A"));
    // The stalled client reads nothing; its direction fills up in the relay.
    Fd moving = Connect();
    ASSERT_GE(moving.get(), 0);
    ASSERT_TRUE(WriteAll(moving.get(), "B"));
    std::string got;
    ASSERT_TRUE(ReadExactly(moving.get(), got, kSize, seconds(60)));
    EXPECT_TRUE(got == Pattern(kSize, 'B'));
    // Nothing of the stalled stream was lost meanwhile.
    ASSERT_TRUE(ReadExactly(stalled.get(), got, kSize, seconds(60)));
    EXPECT_TRUE(got == Pattern(kSize, 'A'));
}

TEST_P(TcpRelayTest, ResetClientEndsItsPairOnly)
{
    ThreadedTcpServer server([](int fd) {
        const std::string chunk(65536, 'x');
        while (WriteAll(fd, chunk, seconds(20))) {}
    });
    auto relay = StartRelay(server.Port());
    // The keeper connects first, so the victim is the second pair, index 1 in PairOf below.
    Fd keeper = Connect();
    Fd victim = Connect();
    ASSERT_GE(victim.get(), 0);
    std::string got;
    ASSERT_TRUE(ReadExactly(victim.get(), got, 100000));
    // Linger on with a time of 0 makes close discard unsent data and send a reset.
    linger hard{1, 0};
    ASSERT_EQ(::setsockopt(victim.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    victim.reset();  // reset, not a clean end
    const PairFds fds = PairOf(*relay, 1);
    const std::string local = std::to_string(fds.local);
    const bool reported = WaitUntil(
        [&] {
            const std::string err = relay->Stderr();
            // The relay may meet the reset while sending to the client or while receiving from it,
            // depending on which call comes first, so either message counts.
            return err.find("(TCP) Socket " + local + " send error, closed! ") != std::string::npos ||
                   err.find("(TCP) Socket " + local + " receive error, closed! Connection reset by peer") !=
                       std::string::npos;
        },
        seconds(20), milliseconds(5));
    EXPECT_TRUE(reported) << relay->Stderr();
    // The other pair still moves.
    ASSERT_TRUE(ReadExactly(keeper.get(), got, 1000000));
    EXPECT_TRUE(relay->Running());
}

// The splice row runs with inProcess off and the copy row with it on, so the two rows differ in
// more than the transfer path.
INSTANTIATE_TEST_SUITE_P(Paths, TcpRelayTest,
                         ::testing::Values(PathParam{"Splice", false, true}, PathParam{"Copy", true, false}),
                         [](const ::testing::TestParamInfo<PathParam>& p) {
                             // GoogleTest puts this into the test's name, so each row needs a
                             // unique name of letters, digits or underscores.
                             return std::string(p.param.name);
                         });

}  // namespace
