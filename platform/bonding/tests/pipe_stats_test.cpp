// The computed figures of a pipe's record, without sockets or clocks: rates over their
// windows, round-trip smoothing, trust, loss, and every step at the extremes of its inputs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "PipeStats.h"

namespace {

using Bonding::PipeStats;

struct RateRow {
    int64_t delta;
    uint64_t elapsedMs;
    int64_t scale;
    int expected;
};

TEST(PipeStats, RatesAreComputedIn64BitsAndSaturateAtTheFieldsLargest)
{
    const RateRow rows[] = {
        {1300, 1000, 8, 10400},
        {550000000, 1000, 8, INT_MAX},  // 4.4 Gbit/s: wrapped into a small or negative figure before
        {268435455, 1000, 8, 2147483640},
        {268435456, 1000, 8, INT_MAX},
        {1000, 2000, 1, 500},
        {INT64_MAX, 1000, 8, INT_MAX},
        {INT64_MAX, UINT64_MAX, 8, 4000},
        {5, 0, 8, 0},
        {-10, 1000, 1, -10},
        {INT64_MIN, 1, 8, INT_MIN},
    };
    for (const RateRow& row : rows) {
        EXPECT_EQ(row.expected, Bonding::RatePerSecond(row.delta, row.elapsedMs, row.scale))
            << row.delta << " over " << row.elapsedMs << " ms x " << row.scale;
    }
}

TEST(PipeStats, ARollWritesEveryShortTermRateOncePerWindow)
{
    PipeStats stats;
    k_pipe_info_t info;
    stats.Started(5000, info);
    EXPECT_EQ(5000u, info.longterm_tx_start_time);
    info.longterm_tx_pkgs = 1000;
    info.longterm_tx_bytes = int64_t(600) << 20;  // 600 MiB in the first second
    info.longterm_rx_pkgs = 10;
    info.longterm_rx_bytes = 13000;
    stats.Roll(5999, info);
    EXPECT_EQ(0, info.shorterm_tx_pkg_rate) << "the window is not a second old yet";
    stats.Roll(6000, info);
    EXPECT_EQ(1000, info.shorterm_tx_pkg_rate);
    EXPECT_EQ(INT_MAX, info.shorterm_tx_bitrate);
    EXPECT_EQ(10, info.shorterm_rx_pkg_rate);
    EXPECT_EQ(104000, info.shorterm_rx_bitrate);
    info.longterm_tx_pkgs += 500;
    stats.Roll(8000, info);
    EXPECT_EQ(250, info.shorterm_tx_pkg_rate) << "the next window counts from the last roll";
    EXPECT_EQ(0, info.shorterm_tx_bitrate);
    stats.Started(9000, info);
    EXPECT_EQ(5000u, info.longterm_tx_start_time) << "started once";
}

TEST(PipeStats, BrokenAfterIsTwiceTheLatencyWithAFloorAndNoOverflow)
{
    EXPECT_EQ(600u, Bonding::BrokenAfterMs(0));
    EXPECT_EQ(600u, Bonding::BrokenAfterMs(-5));
    EXPECT_EQ(600u, Bonding::BrokenAfterMs(INT_MIN));
    EXPECT_EQ(2000u, Bonding::BrokenAfterMs(1000));
    EXPECT_EQ(4294967294u, Bonding::BrokenAfterMs(INT_MAX));
}

TEST(PipeStats, RoundTripsAreSmoothedAndEchoesFromAnywhereStayDefined)
{
    PipeStats stats;
    k_pipe_info_t info;
    for (int i = 0; i < 3; ++i) {
        stats.KeepaliveSent(info);
    }
    stats.KeepaliveAnswered(1000, 21000, 50, info);  // 20 ms
    EXPECT_EQ(20, info.exact_rtt);
    EXPECT_EQ(20, info.srtt);
    EXPECT_EQ(10, info.rtt_delta);
    EXPECT_EQ(60, info.rto);
    stats.KeepaliveAnswered(0, 40000, 50, info);  // 40 ms
    EXPECT_EQ(40, info.exact_rtt);
    EXPECT_EQ(22, info.srtt);  // 0.875 x 20 + 0.125 x 40
    stats.KeepaliveAnswered(50000, 1000, 50, info);
    EXPECT_EQ(40, info.exact_rtt) << "an echo from the future is no sample";
    stats.KeepaliveAnswered(0, UINT64_MAX, 50, info);
    EXPECT_GE(info.exact_rtt, 0) << "an echo from long ago stays in range";
    EXPECT_GE(info.srtt, 0);
    EXPECT_GE(info.rto, 50);
    PipeStats::HandshakeRoundTrip(0, UINT64_MAX, info);
    EXPECT_EQ(INT_MAX, info.exact_rtt);
}

TEST(PipeStats, TrustCountsOnlyAnswersThatWereAskedFor)
{
    PipeStats stats;
    k_pipe_info_t info;
    for (int i = 0; i < 20; ++i) {
        stats.KeepaliveSent(info);
        for (int extra = 0; extra < 5; ++extra) {  // a peer answering many times over
            stats.KeepaliveAnswered(0, 1000, 50, info);
        }
    }
    stats.KeepaliveSent(info);
    EXPECT_EQ(100, info.trust_level);
    for (int i = 0; i < 20; ++i) {
        stats.KeepaliveSent(info);
    }
    EXPECT_EQ(0, info.trust_level) << "the 20 after the renewal went unanswered";
}

TEST(PipeStats, LossComesFromThePeersReportAndSaturates)
{
    k_pipe_info_t info, peer;
    info.longterm_tx_pkgs = 10;
    info.longterm_tx_bytes = 13000;
    peer.rx_missing = 3;
    PipeStats::PeerReport(peer, info);
    EXPECT_EQ(3, info.longterm_tx_loss);
    EXPECT_EQ(3900, info.longterm_tx_loss_bytes);
    peer.rx_missing = INT64_MAX;
    PipeStats::PeerReport(peer, info);
    EXPECT_EQ(INT64_MAX, info.longterm_tx_loss_bytes);
    peer.rx_missing = INT64_MIN;
    PipeStats::PeerReport(peer, info);
    EXPECT_EQ(0, info.longterm_tx_loss) << "a negative report counts as none";
    EXPECT_EQ(INT64_MAX, Bonding::SaturatingAdd(INT64_MAX, 1));
    EXPECT_EQ(INT64_MIN, Bonding::SaturatingAdd(INT64_MIN, -1));
    EXPECT_EQ(INT64_MIN, Bonding::SaturatingMul(INT64_MAX, -2));
}

}  // namespace
