// The UDP relay's queues of datagrams that a full send buffer refused have one
// byte budget together: towards a target behind a slow link, many clients
// cannot make the relay grow without bound.
//
//   clients --lo--> [relay namespace] --veth, shaped to 1 Mbit/s--> [target namespace: sink]
//
// The namespaces are made by the test; only the relay's side of the link is
// shaped, so the clients reach the relay at loopback speed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RelayHarness.h"

using namespace relaytest;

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
    void SetUp() override
    {
        if (!IsRoot())
            GTEST_SKIP() << "network namespaces need root (CI runs as root)";
        if (!Shell("ip -V") || !Shell("tc -V"))
            GTEST_SKIP() << "iproute2 (ip, tc) is not installed";
        const std::string tag = std::to_string(::getpid() % 100000);
        relay_ = "prQr" + tag;
        sink_ = "prQs" + tag;
        link_ = "prq" + tag;
        TearDown();
        created_ = true;
        const std::vector<std::string> setup = {
            "ip netns add " + relay_,
            "ip netns add " + sink_,
            "ip -n " + relay_ + " link add " + link_ + " type veth peer name " + link_ + "p netns " + sink_,
            "ip -n " + relay_ + " addr add 10.202.1.1/24 dev " + link_,
            "ip -n " + relay_ + " link set lo up",
            "ip -n " + relay_ + " link set " + link_ + " up",
            "ip -n " + sink_ + " addr add 10.202.1.2/24 dev " + link_ + "p",
            "ip -n " + sink_ + " link set lo up",
            "ip -n " + sink_ + " link set " + link_ + "p up",
            // A long queue in the shaper: the relay's small send buffers fill
            // (and refuse) before the shaper drops anything.
            "ip netns exec " + relay_ + " tc qdisc add dev " + link_ +
                " root tbf rate 1mbit burst 16kb limit 64mb",
        };
        for (const std::string& command : setup)
            ASSERT_TRUE(Shell(command)) << command;
    }
    void TearDown() override
    {
        if (!created_)
            return;
        for (const std::string& ns : {relay_, sink_})
            Shell("ip netns del " + ns);
    }
    std::string relay_, sink_, link_;
    bool created_ = false;
};

TEST_F(UdpBudgetTest, ManyClientsTowardsASlowLinkStayWithinTheQueueBudget)
{
    std::unique_ptr<UdpEchoServer> sink;
    ASSERT_TRUE(InNetns(sink_, [&] { sink.reset(new UdpEchoServer("", 0, kSinkAddress)); }));
    ASSERT_NE(sink->Port(), 0);
    const uint16_t listen = 7100;
    Child relay(ChildOptions{{"--udp", "--listen", "127.0.0.1:" + std::to_string(listen), "--to",
                              "10.202.1.2:" + std::to_string(sink->Port()), "--wbuf", "4"},
                             relay_,
                             0,
                             false,
                             {}});
    constexpr int kClients = 128;
    constexpr int kEach = 300;
    std::vector<Fd> clients(kClients);
    ASSERT_TRUE(InNetns(relay_, [&] {
        for (Fd& c : clients)
            c = BindUdp();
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
        for (const Fd& c : clients)
            ASSERT_TRUE(SendDatagram(c.get(), listen, datagram));
        if (round % 10 == 9)
            std::this_thread::sleep_for(milliseconds(2));  // let the relay read
    }
    // The relay has taken most of them; its peak stays near the budget.
    ASSERT_TRUE(relay.WaitCount(true, "...Send data", 20000, seconds(30)));
    const long grown = relay.PeakResidentBytes() - before;
    EXPECT_LT(grown, kAllowedGrowth) << "resident memory grew by " << grown << " bytes";
    EXPECT_TRUE(relay.WaitStderr("(UDP) Send queues are full (4194304 bytes), dropping datagrams\n"));
    EXPECT_TRUE(relay.Running());
}

}  // namespace
