// The UDP relay's queues of datagrams that a full send buffer refused have one
// byte budget together: towards a target behind a slow link, many clients
// cannot make the relay grow without bound; and once the link takes datagrams
// again, the queues drain and the drops are counted exactly.
//
//   clients --lo--> [relay namespace] --veth, shaped--> [other namespace: sink, or the clients]
//
// The namespaces are made by the test; only the relay's side of the link is
// shaped, so what comes towards the relay arrives at full speed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RelayHarness.h"
#include "Sockets.h"

using namespace PortrelayTest;

namespace {

bool Shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The budget (4 MiB) and what comes with it: allocator slack, the receive
// slots. Without the budget the same load grows the relay by about 48 MB.
// ThreadSanitizer shadows every byte the program touches several times over.
#if defined(__SANITIZE_THREAD__)
constexpr long kAllowedGrowth = 48L << 20;
#else
constexpr long kAllowedGrowth = 12L << 20;
#endif

const uint32_t kSinkAddress = (10u << 24) | (202u << 16) | (1u << 8) | 2u;  // 10.202.1.2

class UdpBudgetTest : public ::testing::Test {
protected:
    // The relay's side of the link: 1 Mbit/s with a long queue, so that the
    // relay's small send buffers fill (and refuse) before the shaper drops
    // anything.
    virtual std::string Shaper() const { return "tbf rate 1mbit burst 16kb limit 64mb"; }

    void SetUp() override
    {
        if (!IsRoot()) {
            GTEST_SKIP() << "network namespaces need root (CI runs as root)";
        }
        if (!Shell("ip -V") || !Shell("tc -V")) {
            GTEST_SKIP() << "iproute2 (ip, tc) is not installed";
        }
        const std::string tag = std::to_string(::getpid() % 100000);
        m_relay = "prQr" + tag;
        m_sink = "prQs" + tag;
        m_link = "prq" + tag;
        TearDown();
        m_created = true;
        const std::vector<std::string> setup = {
            "ip netns add " + m_relay,
            "ip netns add " + m_sink,
            "ip -n " + m_relay + " link add " + m_link + " type veth peer name " + m_link + "p netns " +
                m_sink,
            "ip -n " + m_relay + " addr add 10.202.1.1/24 dev " + m_link,
            "ip -n " + m_relay + " link set lo up",
            "ip -n " + m_relay + " link set " + m_link + " up",
            "ip -n " + m_sink + " addr add 10.202.1.2/24 dev " + m_link + "p",
            "ip -n " + m_sink + " link set lo up",
            "ip -n " + m_sink + " link set " + m_link + "p up",
        };
        for (const std::string& command : setup) {
            ASSERT_TRUE(Shell(command)) << command;
        }
        if (!Shaper().empty()) {
            ASSERT_TRUE(Shape("add", Shaper()));
        }
    }
    bool Shape(const std::string& verb, const std::string& shaper) const
    {
        return Shell("ip netns exec " + m_relay + " tc qdisc " + verb + " dev " + m_link + " root " + shaper);
    }
    void TearDown() override
    {
        if (!m_created) {
            return;
        }
        for (const std::string& ns : {m_relay, m_sink}) {
            Shell("ip netns del " + ns);
        }
    }
    std::string m_relay, m_sink, m_link;
    bool m_created = false;
};

TEST_F(UdpBudgetTest, ManyClientsTowardsASlowLinkStayWithinTheQueueBudget)
{
    std::unique_ptr<UdpEchoServer> sink;
    ASSERT_TRUE(InNetns(m_sink, [&] { sink.reset(new UdpEchoServer("", 0, kSinkAddress)); }));
    ASSERT_NE(sink->Port(), 0);
    const uint16_t listen = 7100;
    Child relay(ChildOptions{{"--udp", "--listen", "127.0.0.1:" + std::to_string(listen), "--to",
                              "10.202.1.2:" + std::to_string(sink->Port()), "--wbuf", "4"},
                             m_relay,
                             0,
                             false,
                             {}});
    constexpr int kClients = 128;
    constexpr int kEach = 300;
    std::vector<Fd> clients(kClients);
    ASSERT_TRUE(InNetns(m_relay, [&] {
        for (Fd& c : clients) {
            c = BindUdp();
        }
    }));
    // Wait until the relay forwards (the sink sees the first datagram).
    const auto deadline = Clock::now() + seconds(20);
    while (sink->Received() == 0 && Clock::now() < deadline) {
        ASSERT_TRUE(SendDatagram(clients[0].get(), listen, "up"));
        std::this_thread::sleep_for(milliseconds(50));  // the relay may still be starting
    }
    ASSERT_GT(sink->Received(), 0);
    const long before = relay.ResidentBytes();
    ASSERT_GT(before, 0);

    // 128 clients x 300 datagrams of 1,400 bytes: 54 MB offered to a link that
    // carries 125 kB a second.
    const std::string datagram = Pattern(1400, 3);
    for (int round = 0; round < kEach; ++round) {
        for (const Fd& c : clients) {
            ASSERT_TRUE(SendDatagram(c.get(), listen, datagram));
        }
        if (round % 10 == 9) {
            std::this_thread::sleep_for(milliseconds(2));  // let the relay read
        }
    }
    // The relay has taken most of them; its peak stays near the budget.
    ASSERT_TRUE(relay.WaitCount(true, "...Send data", 20000, seconds(30)));
    const long grown = relay.PeakResidentBytes() - before;
    EXPECT_LT(grown, kAllowedGrowth) << "resident memory grew by " << grown << " bytes";
    EXPECT_TRUE(relay.WaitStderr("(UDP) Send queues are full (4194304 bytes), dropping datagrams\n"));
    EXPECT_TRUE(relay.Running());
}

// Back-pressure that starts and ends: the link is held almost shut (one
// datagram in eight seconds) while a client's burst arrives, then opened. The
// queues fill, drop what is beyond the budget, and drain once the link is
// open; the count reported once they are back under half the budget is the
// number of datagrams that never arrived. Both queues: the target sockets'
// (the target behind the link) and the answers' (the client behind it).
class UdpBackPressureTest : public UdpBudgetTest {
protected:
    std::string Shaper() const override { return std::string(); }  // shaped by the test
};

const uint32_t kRelayAddress = (10u << 24) | (202u << 16) | (1u << 8) | 1u;  // 10.202.1.1

// Sum of the counts of "(UDP) N datagram(s) dropped while send queues were full".
size_t DroppedCount(const std::string& err)
{
    size_t total = 0;
    const std::string marker = "(UDP) ";
    for (size_t pos = err.find(marker); pos != std::string::npos; pos = err.find(marker, pos + 1)) {
        unsigned long long n = 0;
        char tail[64] = {};
        if (std::sscanf(err.c_str() + pos, "(UDP) %llu datagram(s) dropped while send queues were %63[a-z]",
                        &n, tail) == 2 &&
            std::string(tail) == "full") {
            total += static_cast<size_t>(n);
        }
    }
    return total;
}

// Sends "up" through `send` until it comes back on `fd` (the relay may still be
// starting), then takes the repeated ones away.
bool KnownToRelay(int fd, const std::function<bool(const std::string&)>& send)
{
    std::string got;
    bool up = false;
    for (auto deadline = Clock::now() + seconds(20); !up && Clock::now() < deadline;) {
        if (!send("up")) {
            return false;
        }
        up = ReceiveDatagram(fd, got, milliseconds(200)) && got == "up";
    }
    while (up && ReceiveDatagram(fd, got, milliseconds(100))) {}
    return up;
}

// The answers to a burst of `burst` patterns of `size` bytes, of which
// `expected` were not dropped, arrive on `fd`: each a later one of the burst
// than the one before, and no more than those.
::testing::AssertionResult BurstArrivesInOrder(int fd, int burst, size_t size, size_t expected)
{
    std::string got;
    int last = -1;
    size_t arrived = 0;
    while (arrived < expected && ReceiveDatagram(fd, got, seconds(10))) {
        int index = -1;
        for (int i = last + 1; i < burst && index < 0; ++i) {
            if (got == Pattern(size, static_cast<uint32_t>(i))) {
                index = i;
            }
        }
        if (index < 0) {
            return ::testing::AssertionFailure()
                   << "answer " << arrived << " is not a later datagram of the burst";
        }
        last = index;
        ++arrived;
    }
    if (arrived != expected) {
        return ::testing::AssertionFailure() << arrived << " of " << expected << " arrived";
    }
    if (ReceiveDatagram(fd, got, milliseconds(300))) {
        return ::testing::AssertionFailure() << "more than were not dropped";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(UdpBackPressureTest, QueuesDrainWhenTheLinkOpensAndTheDropsAreCountedExactly)
{
    constexpr size_t kBudget = 64 * 1024;
    constexpr int kBurst = 150;
    constexpr size_t kSize = 1000;
    struct Row {
        const char* name;
        bool targetBehindLink;  // else the client is
    };
    for (const Row& row : {Row{"towards the target", true}, Row{"towards the client", false}}) {
        SCOPED_TRACE(row.name);
        const std::string& clientSide = row.targetBehindLink ? m_relay : m_sink;
        const std::string& targetSide = row.targetBehindLink ? m_sink : m_relay;
        const uint32_t targetAddress = row.targetBehindLink ? kSinkAddress : INADDR_LOOPBACK;
        const uint32_t listenAddress = row.targetBehindLink ? INADDR_LOOPBACK : kRelayAddress;
        std::unique_ptr<UdpEchoServer> target;
        ASSERT_TRUE(InNetns(targetSide, [&] { target.reset(new UdpEchoServer("", 0, targetAddress)); }));
        ASSERT_NE(target->Port(), 0);
        const uint16_t listen = 7200;
        in_addr a{};
        a.s_addr = htonl(listenAddress);
        const std::string listenText = std::string(inet_ntoa(a)) + ":" + std::to_string(listen);
        a.s_addr = htonl(targetAddress);
        const std::string targetText = std::string(inet_ntoa(a)) + ":" + std::to_string(target->Port());
        ChildOptions options{{"--udp", "--listen", listenText, "--to", targetText, "--wbuf", "4"},
                             m_relay,
                             0,
                             true,
                             {},
                             false};
        options.hooks.udpQueueBudget = kBudget;
        Child relay(options);
        Fd client;
        ASSERT_TRUE(InNetns(clientSide, [&] { client = BindUdp(0, INADDR_ANY); }));
        ASSERT_GE(client.get(), 0);
        Portrelay::SetReceiveBuffer(client.get(), 1 << 20);  // holds every answer
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listen);
        to.sin_addr.s_addr = htonl(listenAddress);
        const auto sendTo = [&](const std::string& data) {
            return ::sendto(client.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                            sizeof to) == static_cast<ssize_t>(data.size());
        };
        // The relay is up and knows the client (the link still open).
        ASSERT_TRUE(KnownToRelay(client.get(), sendTo));
        const size_t before = Count(relay.Stdout(), "...Send data");

        // Almost shut: 1 kbit/s, a bucket of one datagram.
        ASSERT_TRUE(Shape("add", "tbf rate 1kbit burst 1600 limit 64mb"));
        for (int i = 0; i < kBurst; ++i) {
            ASSERT_TRUE(sendTo(Pattern(kSize, static_cast<uint32_t>(i))));
            // In groups the service socket's queue holds: the relay takes each.
            if (i % 10 == 9) {
                ASSERT_TRUE(relay.WaitCount(true, "...Send data", before + static_cast<size_t>(i) + 1));
            }
        }
        ASSERT_TRUE(relay.WaitStderr("(UDP) Send queues are full (65536 bytes), dropping datagrams\n"))
            << relay.Stderr();
        EXPECT_EQ(DroppedCount(relay.Stderr()), 0u) << "the queues cannot have drained yet\n"
                                                    << relay.Stderr();

        // Open.
        ASSERT_TRUE(Shape("change", "tbf rate 10gbit burst 1mb limit 64mb"));
        ASSERT_TRUE(relay.WaitStderr("datagram(s) dropped while send queues were full\n")) << relay.Stderr();
        const size_t dropped = DroppedCount(relay.Stderr());
        ASSERT_GT(dropped, 0u);
        ASSERT_LT(dropped, static_cast<size_t>(kBurst));
        // Every datagram not counted arrives, in order; the queues held at
        // least half the budget's worth of them.
        const size_t expected = static_cast<size_t>(kBurst) - dropped;
        EXPECT_GE(expected, kBudget / 2 / (kSize + 64));
        EXPECT_TRUE(BurstArrivesInOrder(client.get(), kBurst, kSize, expected)) << relay.Stderr();
        EXPECT_EQ(DroppedCount(relay.Stderr()), dropped) << relay.Stderr();
        EXPECT_TRUE(relay.Running());
        ASSERT_TRUE(Shape("del", ""));
    }
}

// A client's own queue holds at most 256 datagrams: beyond that its datagrams
// are dropped while the byte budget still has room, and the lines say which
// limit was reached. Once the link opens, the queue drains and the count is the
// number of datagrams that never arrived.
TEST_F(UdpBackPressureTest, AClientsFullQueueIsReportedAsSuch)
{
    constexpr int kBurst = 320;
    constexpr size_t kSize = 100;
    std::unique_ptr<UdpEchoServer> target;
    ASSERT_TRUE(InNetns(m_sink, [&] { target.reset(new UdpEchoServer("", 0, kSinkAddress)); }));
    ASSERT_NE(target->Port(), 0);
    const uint16_t listen = 7300;
    Child relay(ChildOptions{{"--udp", "--listen", "127.0.0.1:" + std::to_string(listen), "--to",
                              "10.202.1.2:" + std::to_string(target->Port()), "--wbuf", "4"},
                             m_relay,
                             0,
                             false,
                             {},
                             false});
    Fd client;
    ASSERT_TRUE(InNetns(m_relay, [&] { client = BindUdp(); }));
    ASSERT_GE(client.get(), 0);
    Portrelay::SetReceiveBuffer(client.get(), 1 << 20);  // holds every answer
    ASSERT_TRUE(KnownToRelay(
        client.get(), [&](const std::string& data) { return SendDatagram(client.get(), listen, data); }));
    const size_t before = Count(relay.Stdout(), "...Send data");

    // Almost shut, as above; the burst's bytes stay far below the budget.
    ASSERT_TRUE(Shape("add", "tbf rate 1kbit burst 1600 limit 64mb"));
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(SendDatagram(client.get(), listen, Pattern(kSize, static_cast<uint32_t>(i))));
        if (i % 10 == 9) {
            ASSERT_TRUE(relay.WaitCount(true, "...Send data", before + static_cast<size_t>(i) + 1));
        }
    }
    const std::string full = " send queue is full (256 datagrams), dropping datagrams\n";
    ASSERT_TRUE(relay.WaitStderr(full)) << relay.Stderr();
    const std::string drained = " datagram(s) dropped while a client's send queue was full\n";
    EXPECT_EQ(relay.Stderr().find(drained), std::string::npos) << "the queue cannot have drained yet\n"
                                                               << relay.Stderr();

    // Open, at a rate the target's small receive buffer keeps up with (the
    // queue's datagrams are small and many).
    ASSERT_TRUE(Shape("change", "tbf rate 2mbit burst 4kb limit 64mb"));
    ASSERT_TRUE(relay.WaitStderr(drained)) << relay.Stderr();
    const std::string err = relay.Stderr();
    const size_t at = err.find(drained);
    const size_t start = err.rfind("(UDP) ", at);
    ASSERT_NE(start, std::string::npos);
    const size_t dropped = std::stoul(err.substr(start + 6, at - start - 6));
    ASSERT_GT(dropped, 0u);
    ASSERT_LT(dropped, static_cast<size_t>(kBurst));
    const size_t expected = static_cast<size_t>(kBurst) - dropped;
    EXPECT_GE(expected, 256u);
    EXPECT_TRUE(BurstArrivesInOrder(client.get(), kBurst, kSize, expected)) << relay.Stderr();
    // The byte budget was never reached, and nothing says it was.
    EXPECT_EQ(relay.Stderr().find("Send queues are full"), std::string::npos) << relay.Stderr();
    EXPECT_EQ(relay.Stderr().find("dropped while send queues were full"), std::string::npos)
        << relay.Stderr();
    EXPECT_EQ(Count(relay.Stderr(), full), 1u) << relay.Stderr();
    EXPECT_TRUE(relay.Running());
    ASSERT_TRUE(Shape("del", ""));
}

}  // namespace
