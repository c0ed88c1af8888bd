// --over for real, inside network namespaces made by the test:
//
//   [side A: 10.201.1.2, target 10.201.9.9] --vA-- [relay] --vC-- [side C: 10.201.2.2, target 10.201.9.9]
//
// The relay's namespace routes 10.201.9.9 through vC (preferred) and through
// vA; only a socket bound to vA reaches side A. Each side's server answers
// with its own tag. The relay runs inside its namespace, so the reverse-path
// filter files it writes are that namespace's own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RelayHarness.h"
#include "vesper_testsupport/ReadFile.h"

using namespace PortrelayTest;

namespace {

const uint32_t kTarget = (10u << 24) | (201u << 16) | (9u << 8) | 9u;  // 10.201.9.9
const char* const kTargetText = "10.201.9.9";

std::string ReadText(const std::string& path)
{
    std::string text;
    return VesperTest::ReadFile(path, text) ? text : "<missing>";
}

int PairTarget(const Child& relay)
{
    const std::string out = relay.Stdout();
    const size_t pos = out.find("(TCP) New connection fd ");
    int local = -1, target = -1;
    if (pos != std::string::npos) {
        std::sscanf(out.c_str() + pos, "(TCP) New connection fd %d, target connection socket fd %d", &local,
                    &target);
    }
    return target;
}

// True when the command ends with status 0. The redirection is appended to the text, so pass a
// single command: in a list joined with semicolons it would silence only the last one.
bool Shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class OverInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot()) {
            GTEST_SKIP() << "network namespaces need root (CI runs as root)";
        }
        if (!Shell("ip -V")) {
            GTEST_SKIP() << "the ip tool (iproute2) is not installed";
        }
        const std::string tag = std::to_string(::getpid() % 100000);
        m_relay = "prR" + tag;
        m_sideA = "prA" + tag;
        m_sideC = "prC" + tag;
        m_va = "pra" + tag;
        m_vc = "prc" + tag;
        TearDown();  // leftovers of an earlier run with the same number
        m_created = true;
        const std::vector<std::string> setup = {
            "ip netns add " + m_relay,
            "ip netns add " + m_sideA,
            "ip netns add " + m_sideC,
            "ip -n " + m_relay + " link add " + m_va + " type veth peer name " + m_va + "p netns " + m_sideA,
            "ip -n " + m_relay + " link add " + m_vc + " type veth peer name " + m_vc + "p netns " + m_sideC,
            "ip -n " + m_relay + " addr add 10.201.1.1/24 dev " + m_va,
            "ip -n " + m_relay + " addr add 10.201.2.1/24 dev " + m_vc,
            "ip -n " + m_relay + " link set lo up",
            "ip -n " + m_relay + " link set " + m_va + " up",
            "ip -n " + m_relay + " link set " + m_vc + " up",
            "ip -n " + m_sideA + " addr add 10.201.1.2/24 dev " + m_va + "p",
            "ip -n " + m_sideA + " addr add 10.201.9.9/32 dev lo",
            "ip -n " + m_sideA + " link set lo up",
            "ip -n " + m_sideA + " link set " + m_va + "p up",
            "ip -n " + m_sideC + " addr add 10.201.2.2/24 dev " + m_vc + "p",
            "ip -n " + m_sideC + " addr add 10.201.9.9/32 dev lo",
            "ip -n " + m_sideC + " link set lo up",
            "ip -n " + m_sideC + " link set " + m_vc + "p up",
            "ip -n " + m_relay + " route add 10.201.9.9/32 via 10.201.2.2 dev " + m_vc + " metric 10",
            "ip -n " + m_relay + " route add 10.201.9.9/32 via 10.201.1.2 dev " + m_va + " metric 20",
        };
        for (const std::string& command : setup) {
            ASSERT_TRUE(Shell(command)) << command;
        }
        m_hostAll = ReadText("/proc/sys/net/ipv4/conf/all/rp_filter");
    }

    void TearDown() override
    {
        if (!m_created) {
            return;
        }
        for (const std::string& ns : {m_relay, m_sideA, m_sideC}) {
            Shell("ip netns del " + ns);
        }
    }

    // Writes a reverse-path filter file of the relay's namespace.
    void SetRelayFilter(const std::string& interface, const std::string& value)
    {
        ASSERT_TRUE(InNetns(
            m_relay, [&] { std::ofstream("/proc/sys/net/ipv4/conf/" + interface + "/rp_filter") << value; }));
    }
    std::string RelayFilter(const std::string& interface)
    {
        std::string value;
        EXPECT_TRUE(InNetns(
            m_relay, [&] { value = ReadText("/proc/sys/net/ipv4/conf/" + interface + "/rp_filter"); }));
        while (!value.empty() && value.back() == '\n') {
            value.pop_back();
        }
        return value;
    }

    std::unique_ptr<Child> StartRelay(std::vector<std::string> args)
    {
        return std::make_unique<Child>(ChildOptions{args, m_relay, 0, false, {}});
    }

    // A TCP connection made inside the relay's namespace.
    Fd ConnectInRelay(uint16_t port)
    {
        Fd fd;
        EXPECT_TRUE(InNetns(m_relay, [&] { fd = ConnectTcp(port); }));
        return fd;
    }
    Fd UdpInRelay()
    {
        Fd fd;
        EXPECT_TRUE(InNetns(m_relay, [&] { fd = BindUdp(); }));
        return fd;
    }

    std::string m_relay, m_sideA, m_sideC, m_va, m_vc;
    std::string m_hostAll;
    bool m_created = false;
};

TEST_F(OverInterfaceTest, TcpTargetTrafficLeavesThroughTheNamedInterface)
{
    std::unique_ptr<ThreadedTcpServer> serverA, serverC;
    ASSERT_TRUE(InNetns(m_sideA, [&] {
        serverA = std::make_unique<ThreadedTcpServer>([](int fd) { WriteAll(fd, "A"); }, 7000, INADDR_ANY);
    }));
    ASSERT_TRUE(InNetns(m_sideC, [&] {
        serverC = std::make_unique<ThreadedTcpServer>([](int fd) { WriteAll(fd, "C"); }, 7000, INADDR_ANY);
    }));
    SetRelayFilter("all", "1");
    SetRelayFilter(m_va, "1");
    SetRelayFilter(m_vc, "1");

    struct Row {
        const char* name;
        std::vector<std::string> over;
        const char* answer;
    };
    for (const Row& row : std::vector<Row>{{"no interface: the preferred route", {}, "C"},
                                           {"asterisk: no interface", {"--over", "*"}, "C"},
                                           {"empty: no interface", {"--over", ""}, "C"},
                                           {"named interface", {"--over", m_va}, "A"}}) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"--listen", "127.0.0.1:6000", "--to",
                                         std::string(kTargetText) + ":7000"};
        args.insert(args.end(), row.over.begin(), row.over.end());
        auto relay = StartRelay(args);
        Fd client = ConnectInRelay(6000);
        ASSERT_GE(client.get(), 0);
        std::string got;
        ASSERT_TRUE(ReadToEnd(client.get(), got)) << relay->Stderr();
        EXPECT_EQ(got, row.answer);
        // The target's end of stream was passed on to the client.
        EXPECT_EQ(relay->Stderr(),
                  "(TCP) Socket " + std::to_string(PairTarget(*relay)) + " receive error, closed! Success\n");
    }
    // Only the run with an interface switched the filters off, and only the
    // relay namespace's own.
    EXPECT_EQ(RelayFilter("all"), "0");
    EXPECT_EQ(RelayFilter(m_va), "0");
    EXPECT_EQ(RelayFilter(m_vc), "1");
    EXPECT_EQ(ReadText("/proc/sys/net/ipv4/conf/all/rp_filter"), m_hostAll);
}

TEST_F(OverInterfaceTest, UdpTargetTrafficLeavesThroughTheNamedInterface)
{
    std::unique_ptr<UdpEchoServer> serverA, serverC;
    // Bound to the target's address, so that they answer from it (the relay takes
    // answers from the target's address only; bound to all addresses, a server
    // answers from the address of the interface towards the relay).
    ASSERT_TRUE(InNetns(m_sideA, [&] { serverA = std::make_unique<UdpEchoServer>("A:", 7001, kTarget); }));
    ASSERT_TRUE(InNetns(m_sideC, [&] { serverC = std::make_unique<UdpEchoServer>("C:", 7001, kTarget); }));
    SetRelayFilter("all", "1");
    SetRelayFilter(m_va, "1");
    auto relay = StartRelay(
        {"--udp", "--listen", "127.0.0.1:6001", "--to", std::string(kTargetText) + ":7001", "--over", m_va});
    Fd client = UdpInRelay();
    std::string answer;
    bool answered = false;
    const auto deadline = Clock::now() + seconds(20);
    while (!answered && Clock::now() < deadline) {
        ASSERT_TRUE(SendDatagram(client.get(), 6001, "hello"));
        answered = ReceiveDatagram(client.get(), answer, milliseconds(200));
    }
    ASSERT_TRUE(answered) << relay->Stderr();
    EXPECT_EQ(answer, "A:hello");
    EXPECT_EQ(serverC->Received(), 0);
    EXPECT_EQ(RelayFilter("all"), "0");
    EXPECT_EQ(RelayFilter(m_va), "0");
}

TEST_F(OverInterfaceTest, MissingInterfaceClosesEveryConnectionAndDropsEveryDatagram)
{
    SetRelayFilter("all", "1");
    {
        auto relay = StartRelay(
            {"--listen", "127.0.0.1:6002", "--to", std::string(kTargetText) + ":7000", "--over", "nosuch0"});
        const std::string lines =
            "Fail to bind target socket to interface 'nosuch0'\nError detail: No such device\n"
            "(TCP) Since could not create target socket, the local connection is forced to close!\n";
        // Each round waits for the relay's own message as well as for the close, because the
        // client may see the close before the text is in the file. Counting up to i makes the
        // second round wait for a second message rather than find the first again.
        for (int i = 1; i <= 2; ++i) {
            Fd client = ConnectInRelay(6002);
            ASSERT_GE(client.get(), 0);
            EXPECT_TRUE(WaitPeerClosed(client.get()));
            ASSERT_TRUE(relay->WaitCount(false, "forced to close!\n", static_cast<size_t>(i)));
        }
        // An exact match: one block for each connection and nothing else.
        EXPECT_EQ(relay->Stderr(), lines + lines);
        EXPECT_EQ(Count(relay->Stdout(), "(TCP) Got a new local service connection"), 2u);
        EXPECT_EQ(Count(relay->Stdout(), "Optimized target socket"), 0u);
        EXPECT_TRUE(relay->Running());
    }
    // The filter for "all" is switched off even though the named interface does not exist.
    EXPECT_EQ(RelayFilter("all"), "0");
    {
        auto relay = StartRelay({"--udp", "--listen", "127.0.0.1:6003", "--to",
                                 std::string(kTargetText) + ":7001", "--over", "nosuch0"});
        Fd client = UdpInRelay();
        const auto deadline = Clock::now() + seconds(20);
        // Descriptor -1 in the progress line marks a datagram for which no target socket could be
        // made. Two of them show that the relay tries again for the next datagram instead of
        // giving up on the client.
        while (Count(relay->Stdout(), "...Send data [5 bytes] to -1\n") < 2 && Clock::now() < deadline) {
            ASSERT_TRUE(SendDatagram(client.get(), 6003, "hello"));
            std::this_thread::sleep_for(milliseconds(50));  // the relay may still be starting
        }
        const std::string out = relay->Stdout();
        // More than two may have been dropped by now, so the checks below use the number found,
        // not 2.
        const size_t dropped = Count(out, "...Send data [5 bytes] to -1\n");
        ASSERT_GE(dropped, 2u);
        EXPECT_EQ(Count(out, "...Send data"), dropped);
        const std::string block =
            "Fail to bind target socket to interface 'nosuch0'\nError detail: No such device\n"
            "(UDP) Create target UDP forward connection fail! No such device\n";
        EXPECT_TRUE(relay->WaitCount(false, block, dropped));
        // Together with the count above, the size proves that standard error holds these blocks
        // and nothing between them: three dropped datagrams must give exactly three block lengths.
        EXPECT_EQ(relay->Stderr().size(), dropped * block.size());
        std::string answer;
        EXPECT_FALSE(ReceiveDatagram(client.get(), answer, milliseconds(100)));
    }
}

}  // namespace

namespace {

TEST_F(OverInterfaceTest, TargetWithoutRouteFailsAtConnect)
{
    // The relay's namespace has no route to 10.77.0.1: connect fails at once.
    auto relay = StartRelay({"--listen", "127.0.0.1:6004", "--to", "10.77.0.1:7000"});
    Fd client = ConnectInRelay(6004);
    ASSERT_GE(client.get(), 0);
    EXPECT_TRUE(WaitPeerClosed(client.get()));
    // Wait for the last line of the message before comparing the whole text, since the client can
    // notice the close first.
    ASSERT_TRUE(relay->WaitStderr("forced to close!\n"));
    EXPECT_EQ(relay->Stderr(),
              "Fail to connect target (TCP) with error: Network is unreachable\n"
              "(TCP) Since could not create target socket, the local connection is forced to close!\n");
    const std::string out = relay->Stdout();
    // Unlike with a missing interface, the target socket got as far as its buffer sizes here, so
    // the report appears once before connect fails.
    EXPECT_EQ(Count(out, "Optimized target socket sender socket buffer to 262144 (TCP)\n"), 1u);
    EXPECT_EQ(Count(out, "(TCP) New connection fd"), 0u);
    EXPECT_TRUE(relay->Running());
}

}  // namespace
