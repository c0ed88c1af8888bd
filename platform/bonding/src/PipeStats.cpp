/*
 * Turns raw counters and timestamps into the derived fields of a pipe's record. Started opens the
 * rate window, and until then Roll does nothing; after that Roll compares the record's running
 * totals with the copies it kept at the previous window's end. The keepalive methods work as a
 * pair, one counting what was sent and the other what was answered, and the answers also feed the
 * smoothed round trip. Results go into the record passed in, while the object keeps just the state
 * needed between calls, without a lock of its own.
 */
#include "PipeStats.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace Bonding {

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which end was passed.
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) {
        return sum;
    }
    return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t SaturatingMul(int64_t a, int64_t b)
{
    int64_t product;
    if (!__builtin_mul_overflow(a, b, &product)) {
        return product;
    }
    return (a < 0) == (b < 0) ? INT64_MAX : INT64_MIN;
}

int ClampToInt(int64_t value)
{
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(value, INT_MIN), INT_MAX));
}

int ClampToInt(uint64_t value)
{
    return static_cast<int>(std::min<uint64_t>(value, INT_MAX));
}

// For example, 1500 bytes in 1200 ms at scale 8 give 1500 x 8000 / 1200 = 10000 bits per second.
// The division drops the fraction.
int RatePerSecond(int64_t delta, uint64_t elapsedMs, int64_t scale)
{
    if (elapsedMs == 0) {
        return 0;
    }
    const int64_t elapsed = static_cast<int64_t>(std::min<uint64_t>(elapsedMs, INT64_MAX));
    // delta x scale x 1000 / elapsed, exact in 64 bits; where the product would not fit
    // (only over weeks-long windows) in floating point, which is then exact enough.
    int64_t scaled;
    if (!__builtin_mul_overflow(delta, scale * 1000, &scaled)) {
        return ClampToInt(scaled / elapsed);
    }
    const double rate =
        static_cast<double>(delta) * static_cast<double>(scale) * 1000.0 / static_cast<double>(elapsedMs);
    // Tested before the cast, because converting a double outside the int range is undefined.
    if (rate >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (rate <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(rate);
}

// A latency of 200 ms gives the floor of 600, one of 500 gives 1000. Widening before the doubling
// keeps a large setting from overflowing.
uint64_t BrokenAfterMs(int maxNetLatencyMs)
{
    return static_cast<uint64_t>(std::max<int64_t>(600, 2 * static_cast<int64_t>(maxNetLatencyMs)));
}

// Runs at every change to connected, but a start time already in the record makes it return, so a
// reconnect keeps the long-term counts and the open window.
void PipeStats::Started(uint64_t nowMs, k_pipe_info_t& info)
{
    if (info.longterm_tx_start_time != 0) {
        return;
    }
    info.longterm_tx_start_time = nowMs;
    info.longterm_rx_start_time = nowMs;
    m_windowStartMs = nowMs;
}

void PipeStats::KeepaliveSent(k_pipe_info_t& info)
{
    // Settled before the new keepalive is counted, which leaves the last of the 20 an interval to
    // be answered: 18 answers out of 20 give 90.
    if (m_sent >= kTrustKeepalives) {
        info.trust_level = 100 * m_answered / m_sent;
        m_sent = 0;
        m_answered = 0;
    }
    ++m_sent;
}

void PipeStats::KeepaliveAnswered(uint64_t echoedUs, uint64_t nowUs, int minRtoMs, k_pipe_info_t& info)
{
    if (m_answered < m_sent) {
        ++m_answered;
    }
    if (nowUs < echoedUs) {
        return;  // a time from the future: no sample
    }
    // A day at most: beyond that the echo was not ours, and doubles stay exact.
    const double sample = static_cast<double>(std::min<uint64_t>(nowUs - echoedUs, 86400000000ull));
    if (!m_haveRtt) {
        m_srttUs = sample;
        m_rttvarUs = sample / 2;
        m_haveRtt = true;
    } else {
        // The variation must be updated first, since it needs the old average. After a first
        // sample of 40000 us (variation 20000, rto 120 ms), one of 48000 gives a variation of
        // 17000, an average of 41000 and an rto of 109 ms, unless minRtoMs is higher.
        m_rttvarUs = 0.75 * m_rttvarUs + 0.25 * std::abs(m_srttUs - sample);
        m_srttUs = 0.875 * m_srttUs + 0.125 * sample;
    }
    info.exact_rtt = static_cast<int>(sample / 1000);
    info.srtt = static_cast<int>(m_srttUs / 1000);
    info.rtt_delta = static_cast<int>(m_rttvarUs / 1000);
    info.rto = std::max(minRtoMs, static_cast<int>((m_srttUs + 4 * m_rttvarUs) / 1000));
}

void PipeStats::HandshakeRoundTrip(uint64_t echoedUs, uint64_t nowUs, k_pipe_info_t& info)
{
    if (nowUs >= echoedUs) {
        info.exact_rtt = ClampToInt((nowUs - echoedUs) / 1000);
    }
}

// Lost bytes are an estimate from the average datagram: 3 lost with 9000 bytes in 6 datagrams sent
// gives 3 x 1500 = 4500.
void PipeStats::PeerReport(const k_pipe_info_t& peer, k_pipe_info_t& info)
{
    info.longterm_tx_loss = std::max<int64_t>(peer.rx_missing, 0);
    if (info.longterm_tx_pkgs > 0) {
        info.longterm_tx_loss_bytes =
            SaturatingMul(info.longterm_tx_loss, info.longterm_tx_bytes / info.longterm_tx_pkgs);
    }
}

void PipeStats::Roll(uint64_t nowMs, k_pipe_info_t& info)
{
    if (m_windowStartMs == 0 || nowMs < m_windowStartMs || nowMs - m_windowStartMs < kWindowMs) {
        return;
    }
    // The real age of the window is the divisor, not kWindowMs, so a late call still yields
    // correct rates.
    const uint64_t elapsed = nowMs - m_windowStartMs;
    info.shorterm_tx_pkg_rate = RatePerSecond(info.longterm_tx_pkgs - m_txPkgs, elapsed, 1);
    info.shorterm_tx_bitrate = RatePerSecond(info.longterm_tx_bytes - m_txBytes, elapsed, 8);
    info.shorterm_tx_pkg_loss_rate = RatePerSecond(info.longterm_tx_loss - m_txLoss, elapsed, 1);
    info.shorterm_tx_pkg_fast_retrans_rate = 0;
    info.shorterm_rx_pkg_rate = RatePerSecond(info.longterm_rx_pkgs - m_rxPkgs, elapsed, 1);
    info.shorterm_rx_bitrate = RatePerSecond(info.longterm_rx_bytes - m_rxBytes, elapsed, 8);
    m_txPkgs = info.longterm_tx_pkgs;
    m_txBytes = info.longterm_tx_bytes;
    m_txLoss = info.longterm_tx_loss;
    m_rxPkgs = info.longterm_rx_pkgs;
    m_rxBytes = info.longterm_rx_bytes;
    m_windowStartMs = nowMs;
}

}  // namespace Bonding
