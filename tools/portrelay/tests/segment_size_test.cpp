// Sizing the relay's reads to whole segments of the receiving connection.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "RelayHarness.h"
#include "Sockets.h"

using namespace PortrelayTest;

namespace {

TEST(SegmentSize, ReadsEndOnASegmentBoundaryWithinThePacketSize)
{
    struct Row {
        const char* name;
        size_t packet;
        int segment;
        size_t expected;
    };
    const std::vector<Row> rows = {
        {"loopback segment", 65536, 65483, 65483},
        {"segment halved by a small window", 65536, 32741, 65482},
        {"ethernet segment", 65536, 1448, 65160},
        {"segment divides the packet", 65536, 1024, 65536},
        {"segment as large as the packet", 65536, 65536, 65536},
        {"segment larger than the packet", 1024, 1448, 1024},
        {"largest packet size", 131072, 65483, 130966},
        {"unknown segment size", 65536, 0, 65536},
        {"failed segment size", 65536, -1, 65536},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t got = Portrelay::WholeSegments(row.packet, row.segment);
        EXPECT_EQ(got, row.expected);
        EXPECT_LE(got, row.packet);
    }
}

// The segment size comes from the connection itself: a peer that announces
// small segments gets reads of whole segments of that size.
TEST(SegmentSize, TakenFromTheConnection)
{
    constexpr int kAnnounced = 1000;
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(listener.get(), 0);
    ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_TCP, TCP_MAXSEG, &kAnnounced, sizeof kAnnounced), 0);
    sockaddr_in address = Loopback(0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    Fd client = ConnectTcp(LocalPort(listener.get()));
    ASSERT_GE(client.get(), 0);
    int segment = 0;
    socklen_t length = sizeof segment;
    ASSERT_EQ(::getsockopt(client.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, &length), 0);
    ASSERT_GT(segment, 0);
    ASSERT_LE(segment, kAnnounced);
    const size_t got = Portrelay::WholeSegmentsOf(client.get(), 65536);
    EXPECT_EQ(got % static_cast<size_t>(segment), 0u);
    EXPECT_GT(got, 65536u - static_cast<size_t>(segment));
    EXPECT_LE(got, 65536u);
    EXPECT_EQ(Portrelay::WholeSegmentsOf(-1, 65536), 65536u);  // no connection: the packet size
}

}  // namespace
