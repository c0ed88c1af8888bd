// The UDP relay when the network path changes under it, in a network
// namespace of the test's own: a loopback whose MTU is below the datagrams
// (the kernel refuses to send them as one segmented send), and a client whose
// address goes away before its answer comes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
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

const uint32_t kGoneAddress = (10u << 24) | (203u << 16) | (0u << 8) | 2u;  // 10.203.0.2

class UdpPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot()) {
            GTEST_SKIP() << "network namespaces need root (CI runs as root)";
        }
        if (!Shell("ip -V")) {
            GTEST_SKIP() << "iproute2 (ip) is not installed";
        }
        m_ns = "prP" + std::to_string(::getpid() % 100000);
        Shell("ip netns del " + m_ns);
        ASSERT_TRUE(Shell("ip netns add " + m_ns));
        m_created = true;
        ASSERT_TRUE(Ip("link set lo up"));
    }
    void TearDown() override
    {
        if (m_created) {
            Shell("ip netns del " + m_ns);
        }
    }
    bool Ip(const std::string& command) const { return Shell("ip -n " + m_ns + " " + command); }
    // A UDP socket of the namespace bound to `address` (any port).
    Fd Bound(uint32_t address = INADDR_LOOPBACK) const
    {
        Fd fd;
        InNetns(m_ns, [&] { fd = BindUdp(0, address); });
        return fd;
    }
    // The relay inside the namespace, towards `target` on its loopback.
    std::unique_ptr<Child> StartRelay(uint16_t target, std::vector<std::string> extra = {})
    {
        m_listen = FreePort(SOCK_DGRAM);
        ChildOptions options = RelayOptions(m_listen, target, true);
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.netns = m_ns;
        return std::make_unique<Child>(options);
    }
    // Sends `hello` from `client` until the target has it; `relaySide` is then
    // the relay's socket for that client. Repeated hellos are taken away.
    bool TargetLearns(int client, int target, const std::string& hello, sockaddr_in& relaySide) const
    {
        std::string got;
        for (int attempt = 0; attempt < 100 && got != hello; ++attempt) {
            if (!SendDatagram(client, m_listen, hello)) {
                return false;
            }
            ReceiveDatagram(target, got, milliseconds(200), &relaySide);
        }
        std::string stray;
        while (ReceiveDatagram(target, stray, milliseconds(50))) {}
        return got == hello;
    }
    std::string m_ns;
    bool m_created = false;
    uint16_t m_listen = 0;
};

// Datagrams larger than the path's MTU cannot leave as one segmented send (the
// kernel refuses it); they leave one by one instead, fragmented and whole, in
// order, and the client keeps its socket.
TEST_F(UdpPathTest, DatagramsAboveTheMtuLeaveOneByOneWhenSegmentingIsRefused)
{
    ASSERT_TRUE(Ip("link set lo mtu 1400"));
    Fd target = Bound();
    ASSERT_GE(target.get(), 0);
    Portrelay::SetReceiveBuffer(target.get(), 1 << 20);
    auto relay = StartRelay(LocalPort(target.get()), {"--rbuf", "1024", "--wbuf", "1024"});
    Fd client = Bound();
    ASSERT_GE(client.get(), 0);
    sockaddr_in relaySide{};
    ASSERT_TRUE(TargetLearns(client.get(), target.get(), "hello", relaySide));

    // The relay is stopped while the burst waits, so that it takes the burst in
    // one batch: runs of one size to one destination, as one send each.
    constexpr int kBurst = 40;
    constexpr size_t kSize = 2000;
    const size_t linesFrom = relay->Stdout().size();
    ASSERT_TRUE(relay->StopAndWait());
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(SendDatagram(client.get(), m_listen, Pattern(kSize, static_cast<uint32_t>(i))));
    }
    ASSERT_EQ(::kill(relay->Pid(), SIGCONT), 0);
    for (int i = 0; i < kBurst; ++i) {
        std::string got;
        sockaddr_in from{};
        ASSERT_TRUE(ReceiveDatagram(target.get(), got, seconds(10), &from)) << "datagram " << i << "\n"
                                                                            << relay->Stderr();
        EXPECT_EQ(from.sin_port, relaySide.sin_port);
        EXPECT_EQ(got, Pattern(kSize, static_cast<uint32_t>(i))) << "datagram " << i;
    }
    ASSERT_TRUE(relay->WaitCount(true, "...Send data [2000 bytes]", kBurst));
    EXPECT_EQ(Count(relay->Stdout().substr(linesFrom), "...Send data ["), static_cast<size_t>(kBurst));
    // Still the client's first socket, and no error.
    EXPECT_EQ(Count(relay->Stdout(), "Optimized target socket receiver socket buffer"), 1u);
    EXPECT_EQ(relay->Stderr(), "");
}

// An answer to a client whose address has gone fails at the service socket:
// the line names it, and the relay goes on for every other client.
TEST_F(UdpPathTest, AnswerToAClientWhoseAddressIsGoneIsReportedAndTheOthersGoOn)
{
    ASSERT_TRUE(Ip("addr add 10.203.0.2/32 dev lo"));
    Fd target = Bound();
    ASSERT_GE(target.get(), 0);
    auto relay = StartRelay(LocalPort(target.get()));
    Fd gone = Bound(kGoneAddress);
    Fd stays = Bound();
    ASSERT_GE(gone.get(), 0);
    ASSERT_GE(stays.get(), 0);
    sockaddr_in goneSide{};
    sockaddr_in staysSide{};
    ASSERT_TRUE(TargetLearns(gone.get(), target.get(), "gone", goneSide));
    ASSERT_TRUE(TargetLearns(stays.get(), target.get(), "stays", staysSide));
    ASSERT_NE(goneSide.sin_port, staysSide.sin_port);

    ASSERT_TRUE(Ip("addr del 10.203.0.2/32 dev lo"));
    const std::string answer = "for the client that left";
    ASSERT_EQ(::sendto(target.get(), answer.data(), answer.size(), 0,
                       reinterpret_cast<const sockaddr*>(&goneSide), sizeof goneSide),
              static_cast<ssize_t>(answer.size()));
    ASSERT_TRUE(relay->WaitStderr(" send error: Network is unreachable\n")) << relay->Stderr();
    // The service socket's own descriptor is named: the first after the standard
    // streams.
    EXPECT_EQ(relay->Stderr(), "(UDP) Socket 3 send error: Network is unreachable\n");

    // The other client is still answered, through the same service socket.
    const std::string second = "for the client that stays";
    ASSERT_EQ(::sendto(target.get(), second.data(), second.size(), 0,
                       reinterpret_cast<const sockaddr*>(&staysSide), sizeof staysSide),
              static_cast<ssize_t>(second.size()));
    std::string got;
    ASSERT_TRUE(ReceiveDatagram(stays.get(), got, seconds(10)));
    EXPECT_EQ(got, second);
    EXPECT_TRUE(relay->Running());
    EXPECT_EQ(Count(relay->Stderr(), "\n"), 1u) << relay->Stderr();
}

}  // namespace
