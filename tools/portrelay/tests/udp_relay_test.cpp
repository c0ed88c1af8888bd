// The UDP relay against real loopback peers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RelayHarness.h"
#include "Sockets.h"

using namespace PortrelayTest;

namespace {

class UdpRelayTest : public ::testing::Test {
protected:
    std::unique_ptr<Child> StartRelay(uint16_t targetPort, std::vector<std::string> extra = {})
    {
        m_listenPort = FreePort(SOCK_DGRAM);
        ChildOptions options = RelayOptions(m_listenPort, targetPort, true);
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(options);
    }
    // Sends until an answer comes (the relay may still be starting).
    bool Exchange(int fd, const std::string& data, std::string& answer, sockaddr_in* from = nullptr)
    {
        const auto deadline = Clock::now() + seconds(20);
        while (Clock::now() < deadline) {
            if (!SendDatagram(fd, m_listenPort, data)) {
                return false;
            }
            if (ReceiveDatagram(fd, answer, milliseconds(200), from)) {
                return true;
            }
        }
        return false;
    }
    // Sends "hello" from `client` until the target has it (the relay may still
    // be starting); `relaySide` is then the relay's socket for that client.
    // Repeated hellos are taken away.
    bool TargetLearnsClient(int client, int target, sockaddr_in& relaySide)
    {
        std::string got;
        for (auto deadline = Clock::now() + seconds(20); got != "hello" && Clock::now() < deadline;) {
            if (!SendDatagram(client, m_listenPort, "hello")) {
                return false;
            }
            ReceiveDatagram(target, got, milliseconds(200), &relaySide);
        }
        if (got != "hello") {
            return false;
        }
        while (ReceiveDatagram(target, got, milliseconds(50))) {}
        return true;
    }
    uint16_t m_listenPort = 0;
};

struct SendLine {
    int bytes;
    int fd;
};

// The lines "...Send data [N bytes] to FD" from `from` on, in order.
std::vector<SendLine> SendLines(const std::string& out, size_t from = 0)
{
    std::vector<SendLine> lines;
    const std::string marker = "...Send data [";
    for (size_t pos = out.find(marker, from); pos != std::string::npos; pos = out.find(marker, pos + 1)) {
        SendLine line{0, 0};
        if (std::sscanf(out.c_str() + pos, "...Send data [%d bytes] to %d", &line.bytes, &line.fd) == 2) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Target descriptors named by the "...Send data" lines, in order.
std::vector<int> ForwardedTo(const std::string& out)
{
    std::vector<int> fds;
    for (const SendLine& line : SendLines(out)) {
        fds.push_back(line.fd);
    }
    return fds;
}

TEST_F(UdpRelayTest, ClientsOnDifferentPortsGetTheirOwnAnswers)
{
    UdpEchoServer echo("echo:");
    auto relay = StartRelay(echo.Port());
    Fd a = BindUdp();
    Fd b = BindUdp();
    std::string answer;
    sockaddr_in from{};
    ASSERT_TRUE(Exchange(a.get(), "from-A", answer, &from));
    EXPECT_EQ(answer, "echo:from-A");
    EXPECT_EQ(ntohs(from.sin_port), m_listenPort);  // answers come from the service socket
    ASSERT_TRUE(Exchange(b.get(), "from-B", answer));
    EXPECT_EQ(answer, "echo:from-B");
    ASSERT_TRUE(Exchange(a.get(), "again-A", answer));
    EXPECT_EQ(answer, "echo:again-A");

    ASSERT_TRUE(relay->WaitCount(true, "...Send data", 3));
    const std::string out = relay->Stdout();
    const std::vector<int> fds = ForwardedTo(out);
    ASSERT_GE(fds.size(), 3u);
    EXPECT_EQ(std::set<int>(fds.begin(), fds.end()).size(), 2u) << out;  // one target socket per client
    EXPECT_EQ(fds.front(), fds.back());                                  // A kept its socket
    EXPECT_EQ(Count(out, "Optimized target socket receiver socket buffer to 262144 (UDP)\n"), 2u);
    EXPECT_EQ(Count(out, "Optimized target socket sender socket buffer to 262144 (UDP)\n"), 2u);
    EXPECT_NE(out.find("...Send data [6 bytes] to " + std::to_string(fds.front()) + "\n"), std::string::npos);
    EXPECT_NE(out.find("...Send data [7 bytes] to " + std::to_string(fds.front()) + "\n"), std::string::npos);
    EXPECT_EQ(relay->Stderr(), "");
}

TEST_F(UdpRelayTest, IdleClientKeepsItsEntry)
{
    UdpEchoServer echo;
    auto relay = StartRelay(echo.Port());
    Fd a = BindUdp();
    std::string answer;
    ASSERT_TRUE(Exchange(a.get(), "one", answer));
    // Idle for more than two of the loop's one-second waits.
    std::this_thread::sleep_for(milliseconds(2500));
    ASSERT_TRUE(Exchange(a.get(), "two", answer));
    EXPECT_EQ(answer, "two");
    const std::vector<int> fds = ForwardedTo(relay->Stdout());
    ASSERT_GE(fds.size(), 2u);
    EXPECT_EQ(std::set<int>(fds.begin(), fds.end()).size(), 1u);
}

TEST_F(UdpRelayTest, EmptyDatagramsAreForwardedBothWays)
{
    UdpEchoServer echo;
    auto relay = StartRelay(echo.Port());
    Fd a = BindUdp();
    std::string answer = "not empty";
    ASSERT_TRUE(Exchange(a.get(), "", answer));
    EXPECT_EQ(answer, "");
    // The client's entry survives the empty answer: the next datagram uses it.
    ASSERT_TRUE(Exchange(a.get(), "after", answer));
    EXPECT_EQ(answer, "after");
    const std::string out = relay->Stdout();
    EXPECT_NE(out.find("...Send data [0 bytes] to "), std::string::npos);
    const std::vector<int> fds = ForwardedTo(out);
    EXPECT_EQ(std::set<int>(fds.begin(), fds.end()).size(), 1u);
    EXPECT_EQ(relay->Stderr(), "");
}

TEST_F(UdpRelayTest, PacketSizeBoundsEachDatagram)
{
    struct Row {
        const char* name;
        std::vector<std::string> option;
        size_t sent;
        size_t relayed;
    };
    for (const Row& row :
         std::vector<Row>{{"1 KB", {"--psize", "1"}, 3000, 1024},
                          {"0x40 KB", {"--psize", "0x40"}, 65000, 65000},
                          {"200 is refused, 64 KB kept", {"--psize", "200"}, 65000, 65000}}) {
        SCOPED_TRACE(row.name);
        UdpEchoServer echo;
        auto relay = StartRelay(echo.Port(), row.option);
        Fd a = BindUdp();
        const std::string data = Pattern(row.sent, 5);
        std::string answer;
        ASSERT_TRUE(Exchange(a.get(), data, answer));
        EXPECT_EQ(answer.size(), row.relayed);
        EXPECT_TRUE(answer == data.substr(0, row.relayed));
        EXPECT_NE(relay->Stdout().find("...Send data [" + std::to_string(row.relayed) + " bytes]"),
                  std::string::npos);
    }
}

// Answers count by the sender's address: the target may answer from any port
// of its own (as TFTP servers do), anyone else is dropped and counted, even
// from the target's port.
TEST_F(UdpRelayTest, AnswersAreTakenFromTheTargetsAddressOnAnyPort)
{
    constexpr uint32_t kOtherHost = (127u << 24) | 2u;  // 127.0.0.2, another address of this host
    struct Row {
        const char* name;
        uint32_t address;  // of the sender
        bool targetsPort;  // sends from the target's own port
        bool relayed;
    };
    for (const Row& row : {Row{"the target's port", INADDR_LOOPBACK, true, true},
                           Row{"another port of the target", INADDR_LOOPBACK, false, true},
                           Row{"another host on the target's port", kOtherHost, true, false},
                           Row{"another host on another port", kOtherHost, false, false}}) {
        SCOPED_TRACE(row.name);
        Fd target = BindUdp();
        const uint16_t targetPort = LocalPort(target.get());
        auto relay = StartRelay(targetPort);
        Fd client = BindUdp();
        // The target learns the relay's socket for this client.
        std::string got;
        sockaddr_in relaySide{};
        ASSERT_TRUE(TargetLearnsClient(client.get(), target.get(), relaySide));
        Fd other;
        if (!row.targetsPort || row.address != INADDR_LOOPBACK) {
            other = BindUdp(row.targetsPort ? targetPort : 0, row.address);
            ASSERT_GE(other.get(), 0);
        }
        const int sender = other.get() >= 0 ? other.get() : target.get();
        constexpr int kSent = 3;
        for (int i = 0; i < kSent; ++i) {
            const std::string text = "from-sender-" + std::to_string(i);
            ASSERT_EQ(::sendto(sender, text.data(), text.size(), 0,
                               reinterpret_cast<const sockaddr*>(&relaySide), sizeof relaySide),
                      static_cast<ssize_t>(text.size()));
        }
        // Then the target answers from its own port: the client's next datagram
        // shows whether the sender's came through first.
        const std::string last = "from-target";
        ASSERT_EQ(::sendto(target.get(), last.data(), last.size(), 0,
                           reinterpret_cast<const sockaddr*>(&relaySide), sizeof relaySide),
                  static_cast<ssize_t>(last.size()));
        if (row.relayed) {
            for (int i = 0; i < kSent; ++i) {
                ASSERT_TRUE(ReceiveDatagram(client.get(), got, seconds(20)));
                EXPECT_EQ(got, "from-sender-" + std::to_string(i));
            }
        }
        ASSERT_TRUE(ReceiveDatagram(client.get(), got, seconds(20)));
        EXPECT_EQ(got, last);
        if (row.relayed) {
            EXPECT_EQ(relay->Stderr(), "");
        } else {
            ASSERT_TRUE(relay->WaitStderr("(UDP) 3 datagram(s) from other senders than the target dropped\n"))
                << relay->Stderr();
            const std::string from = "127.0.0.2:" + std::to_string(LocalPort(other.get()));
            EXPECT_EQ(relay->Stderr(),
                      "(UDP) Socket " + std::to_string(ForwardedTo(relay->Stdout()).front()) +
                          " got a datagram from " + from + ", not the target, dropping such datagrams\n" +
                          "(UDP) 3 datagram(s) from other senders than the target dropped\n");
        }
    }
}

// Sum of the counts of "(UDP) N datagram(s) from other senders than the target dropped".
size_t StrangerCount(const std::string& err)
{
    size_t total = 0;
    const std::string tail = " datagram(s) from other senders than the target dropped\n";
    for (size_t pos = err.find(tail); pos != std::string::npos; pos = err.find(tail, pos + 1)) {
        const size_t start = err.rfind("(UDP) ", pos);
        if (start != std::string::npos) {
            total += std::stoul(err.substr(start + 6, pos - start - 6));
        }
    }
    return total;
}

// Another sender's datagrams alternating with the target's answers, one each:
// every one is a run of its own, yet the lines about them come at most once per
// report interval (the named first one with its count, then the count of what
// the interval held back), and the counts add up to every datagram dropped.
TEST_F(UdpRelayTest, OtherSendersAlternatingWithAnswersCostBoundedLines)
{
    constexpr int kRounds = 200;
    constexpr int kIntervalMs = 1000;
    constexpr uint32_t kOtherHost = (127u << 24) | 2u;  // 127.0.0.2
    Fd target = BindUdp();
    m_listenPort = FreePort(SOCK_DGRAM);
    ChildOptions options = RelayOptions(m_listenPort, LocalPort(target.get()), true);
    options.inProcess = true;
    options.hooks.udpReportIntervalMs = kIntervalMs;
    Child relay(options);
    Fd client = BindUdp();
    std::string got;
    sockaddr_in relaySide{};
    ASSERT_TRUE(TargetLearnsClient(client.get(), target.get(), relaySide));
    Fd other = BindUdp(0, kOtherHost);
    ASSERT_GE(other.get(), 0);
    const auto sendFrom = [&relaySide](int fd, const std::string& text) {
        return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&relaySide),
                        sizeof relaySide) == static_cast<ssize_t>(text.size());
    };
    const auto lines = [&relay] {
        const std::string err = relay.Stderr();
        return Count(err, "not the target, dropping such datagrams\n") +
               Count(err, "from other senders than the target dropped\n");
    };
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(sendFrom(other.get(), "other-" + std::to_string(i)));
        const std::string answer = "answer-" + std::to_string(i);
        ASSERT_TRUE(sendFrom(target.get(), answer));
        // The client gets the answer only: the other sender's datagram, which
        // came first, was dropped.
        ASSERT_TRUE(ReceiveDatagram(client.get(), got, seconds(20)));
        ASSERT_EQ(got, answer);
    }
    const long long intervals =
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() / kIntervalMs + 1;
    const size_t during = lines();
    EXPECT_LE(during, static_cast<size_t>(3 * intervals)) << relay.Stderr();
    const std::string first = "(UDP) Socket " + std::to_string(ForwardedTo(relay.Stdout()).front()) +
                              " got a datagram from 127.0.0.2:" + std::to_string(LocalPort(other.get())) +
                              ", not the target, dropping such datagrams\n";
    EXPECT_EQ(relay.Stderr().compare(0, first.size(), first), 0) << relay.Stderr();
    // Once the interval has passed, the target's next answer brings the count
    // of everything held back.
    std::this_thread::sleep_for(milliseconds(kIntervalMs + 100));
    ASSERT_TRUE(sendFrom(target.get(), "after"));
    ASSERT_TRUE(ReceiveDatagram(client.get(), got, seconds(20)));
    EXPECT_EQ(got, "after");
    EXPECT_TRUE(WaitUntil([&relay] { return StrangerCount(relay.Stderr()) >= kRounds; }, seconds(20)))
        << relay.Stderr();
    EXPECT_EQ(StrangerCount(relay.Stderr()), static_cast<size_t>(kRounds)) << relay.Stderr();
    EXPECT_LE(lines(), during + 1) << relay.Stderr();
}

}  // namespace

namespace {

TEST_F(UdpRelayTest, SendFailureClosesTheClientsSocket)
{
    // A broadcast target without broadcast permission refuses every send: the
    // client's socket is closed and its next datagram gets a new one.
    m_listenPort = FreePort(SOCK_DGRAM);
    Child child(WithArgs(
        {"--udp", "--listen", "127.0.0.1:" + std::to_string(m_listenPort), "--to", "255.255.255.255:9"}));
    Fd a = BindUdp();
    const std::string closed = " send error, closed! Permission denied\n";
    // Until the relay is up, datagrams are lost, or several wait and come in one
    // receive batch, which fails at its first send and has one error line.
    const auto deadline = Clock::now() + seconds(20);
    while (Count(child.Stderr(), closed) == 0 && Clock::now() < deadline) {
        ASSERT_TRUE(SendDatagram(a.get(), m_listenPort, "hello"));
        child.WaitStderr(closed, milliseconds(50));
    }
    ASSERT_EQ(Count(child.Stderr(), closed), 1u) << child.Stderr();
    // From here on one datagram at a time: each is a batch of its own, has its
    // line, fails, and closes the socket just made for it.
    constexpr size_t kOneByOne = 3;
    const std::string before = child.Stdout();
    const size_t sockets = Count(before, "Optimized target socket receiver socket buffer to 262144 (UDP)\n");
    for (size_t i = 1; i <= kOneByOne; ++i) {
        ASSERT_TRUE(SendDatagram(a.get(), m_listenPort, "hello"));
        ASSERT_TRUE(child.WaitCount(false, closed, 1 + i)) << child.Stderr();
    }
    const std::string out = child.Stdout();
    const std::string err = child.Stderr();
    const std::vector<SendLine> lines = SendLines(out, before.size());
    ASSERT_EQ(lines.size(), kOneByOne) << out;
    const std::vector<int> fds = ForwardedTo(out);
    const std::string first = std::to_string(fds.front());
    EXPECT_EQ(Count(err, "(UDP) Socket " + first + closed), 1 + kOneByOne) << err;
    EXPECT_EQ(Count(err, "\n"), 1 + kOneByOne) << err;
    // A new socket for every datagram, each time on the descriptor just freed.
    EXPECT_EQ(Count(out, "Optimized target socket receiver socket buffer to 262144 (UDP)\n"),
              sockets + kOneByOne);
    EXPECT_EQ(std::set<int>(fds.begin(), fds.end()).size(), 1u);
}

}  // namespace

namespace {

// Sends one datagram and waits for its answer.
bool Ask(int fd, uint16_t port, const std::string& data, milliseconds timeout = seconds(5))
{
    std::string answer;
    return SendDatagram(fd, port, data) && ReceiveDatagram(fd, answer, timeout) && answer == data;
}

// Waits until the relay is bound: answers come back.
bool WaitUp(int fd, uint16_t port)
{
    std::string answer;
    for (auto deadline = Clock::now() + seconds(20); Clock::now() < deadline;) {
        if (!SendDatagram(fd, port, "up")) {
            return false;
        }
        if (ReceiveDatagram(fd, answer, milliseconds(200))) {
            return true;
        }
    }
    return false;
}

// The timeout of the readiness wait the child is blocked in, read from
// /proc/<pid>/syscall (epoll_wait or epoll_pwait: the fourth argument); false
// until the child is seen waiting there.
bool WaitTimeoutOf(const Child& child, long long& timeoutMs, milliseconds within)
{
#if defined(__x86_64__)
    const long kEpollWait = 232, kEpollPwait = 281;
#else
    const long kEpollWait = -1, kEpollPwait = -1;
#endif
    const std::string path = "/proc/" + std::to_string(child.Pid()) + "/syscall";
    for (const auto deadline = Clock::now() + within; Clock::now() < deadline;) {
        std::FILE* f = std::fopen(path.c_str(), "r");
        long nr = -1;
        unsigned long long args[4] = {};
        const int got =
            f ? std::fscanf(f, "%ld %llx %llx %llx %llx", &nr, &args[0], &args[1], &args[2], &args[3]) : 0;
        if (f) {
            std::fclose(f);
        }
        if (got == 5 && (nr == kEpollWait || nr == kEpollPwait)) {
            timeoutMs = static_cast<int>(static_cast<uint32_t>(args[3]));  // an int in a register
            return true;
        }
        std::this_thread::sleep_for(milliseconds(5));  // /proc offers no event
    }
    return false;
}

// A client's entry survives any idle time: with clients known, the relay waits
// without a time limit (a client entry that expired after some idle time would
// need a timed wait), and the clients keep their sockets.
TEST(UdpExpiry, IdleClientsAreNeverTimedOut)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "reads x86-64 system call numbers";
#endif
    UdpEchoServer echo;
    const uint16_t listen = FreePort(SOCK_DGRAM);
    Child relay(RelayOptions(listen, echo.Port(), true));
    if (relay.Emulated()) {
        GTEST_SKIP() << "the emulator's own waits show in /proc";
    }
    Fd a = BindUdp();
    Fd b = BindUdp();
    ASSERT_TRUE(WaitUp(a.get(), listen));
    ASSERT_TRUE(Ask(b.get(), listen, "b-0"));
    ASSERT_TRUE(relay.WaitCount(true, "...Send data", 2));
    long long timeoutMs = 0;
    ASSERT_TRUE(WaitTimeoutOf(relay, timeoutMs, seconds(10)));
    EXPECT_EQ(timeoutMs, -1) << "the idle relay waits with a timeout of " << timeoutMs << " ms";
    // Still the same sockets after the idle time.
    ASSERT_TRUE(Ask(a.get(), listen, "a-1"));
    ASSERT_TRUE(Ask(b.get(), listen, "b-1"));
    EXPECT_EQ(Count(relay.Stdout(), "Optimized target socket receiver socket buffer to 262144 (UDP)\n"), 2u);
    EXPECT_EQ(relay.Stderr(), "");
}

TEST(UdpExpiry, LeastRecentClientGivesWayWhenDescriptorsRunOut)
{
    UdpEchoServer echo;
    const uint16_t listen = FreePort(SOCK_DGRAM);
    ChildOptions options = RelayOptions(listen, echo.Port(), true);
    // The standard streams, the service and poll descriptors and ten clients.
    options.nofile = 15;
    Child relay(options);
    constexpr int kClients = 40;
    std::vector<Fd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(BindUdp());
    }
    ASSERT_TRUE(WaitUp(clients[0].get(), listen));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kClients; ++i) {
            ASSERT_TRUE(Ask(clients[static_cast<size_t>(i)].get(), listen,
                            "c" + std::to_string(i) + "r" + std::to_string(round)))
                << "client " << i << " round " << round << "\n"
                << relay.Stderr();
        }
    }
    EXPECT_LE(relay.OpenDescriptors(), 15);
    EXPECT_EQ(relay.Stderr().find("Create target UDP forward connection fail"), std::string::npos)
        << relay.Stderr();
    // The most recent client kept its socket: asking again opens none.
    const size_t sockets = Count(relay.Stdout(), "Optimized target socket receiver");
    ASSERT_TRUE(Ask(clients.back().get(), listen, "again"));
    ASSERT_TRUE(relay.WaitCount(true, "...Send data", static_cast<size_t>(2 * kClients + 2)));
    EXPECT_EQ(Count(relay.Stdout(), "Optimized target socket receiver"), sockets);
}

// An idle relay does not wake at all, with or without clients.
TEST(UdpExpiry, IdleRelayDoesNotWake)
{
    UdpEchoServer echo;
    struct Row {
        const char* name;
        int clients;
    };
    for (const Row& row : {Row{"one idle client", 1}, Row{"two idle clients", 2}}) {
        SCOPED_TRACE(row.name);
        const uint16_t listen = FreePort(SOCK_DGRAM);
        ChildOptions options = RelayOptions(listen, echo.Port(), true);
        Child relay(options);
        std::vector<Fd> clients;
        for (int i = 0; i < row.clients; ++i) {
            clients.push_back(BindUdp());
            ASSERT_TRUE(WaitUp(clients.back().get(), listen));
        }
        std::this_thread::sleep_for(milliseconds(100));  // the last answers' output settles
        const long before = relay.Sleeps();
        ASSERT_GE(before, 0);
        std::this_thread::sleep_for(milliseconds(3500));
        const long woken = relay.Sleeps() - before;
        // A loop with a one-second tick would wake three times.
        EXPECT_LE(woken, 1) << "wakeups in 3.5 idle seconds";
    }
}

}  // namespace

namespace {

// 1 MiB to receive in, beyond the system's maximum too when privileged.
void LargeReceiveBuffer(int fd)
{
    Portrelay::SetReceiveBuffer(fd, 1 << 20);
}

// Sizes of a burst: runs of one size (which leave as segmented sends), a
// single odd one between them, empty and one-byte datagrams, and a tail in
// which every size differs.
size_t BurstSize(int i)
{
    if (i < 20) {
        return 1000;
    }
    if (i == 20) {
        return 7;
    }
    if (i < 45) {
        return 1400;
    }
    if (i == 45) {
        return 0;
    }
    if (i < 60) {
        return 1;
    }
    return 100 + static_cast<size_t>(i) * 13;
}

constexpr int kBurst = 80;

std::string BurstDatagram(int client, int i, uint32_t salt)
{
    return Pattern(BurstSize(i), salt + static_cast<uint32_t>(client * 1000 + i));
}

// Lines "...Send data [N bytes] to FD" from `from` on: the sizes per descriptor.
std::map<int, std::vector<int>> SizesPerDescriptor(const std::string& out, size_t from)
{
    std::map<int, std::vector<int>> sizes;
    for (const SendLine& line : SendLines(out, from)) {
        sizes[line.fd].push_back(line.bytes);
    }
    return sizes;
}

}  // namespace

// Bursts that the relay takes and gives in batches (it is stopped while they
// queue up): every datagram arrives whole, in its client's order, both ways,
// and each keeps its own progress line.
TEST(UdpBatches, BurstsKeepEveryDatagramWholeAndInOrder)
{
    Fd target = BindUdp();
    LargeReceiveBuffer(target.get());
    const uint16_t listen = FreePort(SOCK_DGRAM);
    ChildOptions options = RelayOptions(listen, LocalPort(target.get()), true);
    options.args.insert(options.args.end(), {"--rbuf", "1024", "--wbuf", "1024"});
    Child relay(options);

    // Each client is known to the relay, and the target learns the relay's
    // socket for each.
    Fd clients[2] = {BindUdp(), BindUdp()};
    sockaddr_in relaySide[2] = {};
    for (int c = 0; c < 2; ++c) {
        LargeReceiveBuffer(clients[c].get());
        const std::string hello = "hello-" + std::to_string(c);
        std::string got;
        sockaddr_in from{};
        for (int attempt = 0; attempt < 100 && got != hello; ++attempt) {
            ASSERT_TRUE(SendDatagram(clients[c].get(), listen, hello));
            ReceiveDatagram(target.get(), got, milliseconds(200), &from);
        }
        ASSERT_EQ(got, hello);
        relaySide[c] = from;
    }
    ASSERT_NE(relaySide[0].sin_port, relaySide[1].sin_port);
    std::string stray;
    while (ReceiveDatagram(target.get(), stray, milliseconds(100))) {}  // repeated hellos
    const size_t linesFrom = relay.Stdout().size();

    // Towards the target.
    ASSERT_TRUE(relay.StopAndWait());
    for (int i = 0; i < kBurst; ++i) {
        for (int c = 0; c < 2; ++c) {
            ASSERT_TRUE(SendDatagram(clients[c].get(), listen, BurstDatagram(c, i, 1)));
        }
    }
    ASSERT_EQ(::kill(relay.Pid(), SIGCONT), 0);
    std::vector<std::string> arrived[2];
    for (int n = 0; n < 2 * kBurst; ++n) {
        std::string got;
        sockaddr_in from{};
        ASSERT_TRUE(ReceiveDatagram(target.get(), got, seconds(10), &from)) << "after " << n << " datagrams";
        ASSERT_TRUE(from.sin_port == relaySide[0].sin_port || from.sin_port == relaySide[1].sin_port);
        arrived[from.sin_port == relaySide[0].sin_port ? 0 : 1].push_back(got);
    }
    std::vector<int> expectedSizes;
    for (int i = 0; i < kBurst; ++i) {
        expectedSizes.push_back(static_cast<int>(BurstSize(i)));
    }
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        ASSERT_EQ(arrived[c].size(), static_cast<size_t>(kBurst));
        for (int i = 0; i < kBurst; ++i) {
            EXPECT_EQ(arrived[c][static_cast<size_t>(i)], BurstDatagram(c, i, 1)) << "datagram " << i;
        }
    }
    ASSERT_TRUE(relay.WaitCount(true, "...Send data", 2 * kBurst + 2));
    const auto lines = SizesPerDescriptor(relay.Stdout(), linesFrom);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& perFd : lines) {
        EXPECT_EQ(perFd.second, expectedSizes) << "lines of descriptor " << perFd.first;
    }

    // The answers, back from the service socket.
    ASSERT_TRUE(relay.StopAndWait());
    for (int i = 0; i < kBurst; ++i) {
        for (int c = 0; c < 2; ++c) {
            const std::string answer = BurstDatagram(c, i, 7);
            ASSERT_EQ(::sendto(target.get(), answer.data(), answer.size(), 0,
                               reinterpret_cast<const sockaddr*>(&relaySide[c]), sizeof relaySide[c]),
                      static_cast<ssize_t>(answer.size()));
        }
    }
    ASSERT_EQ(::kill(relay.Pid(), SIGCONT), 0);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        for (int i = 0; i < kBurst; ++i) {
            std::string got;
            ASSERT_TRUE(ReceiveDatagram(clients[c].get(), got, seconds(10))) << "answer " << i;
            EXPECT_EQ(got, BurstDatagram(c, i, 7)) << "answer " << i;
        }
    }
    EXPECT_EQ(relay.Stderr(), "");
}
