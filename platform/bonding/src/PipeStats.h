// The figures of a pipe's record that are computed rather than counted: round-trip times
// (RFC 6298 smoothing), the trust figure, the short-term rates over windows of about a
// second and the loss estimate from the peer's report. Pure arithmetic on numbers, no
// sockets and no clock of its own: the engine hands in the times. Every number that came
// off the wire may be anything, so every step is defined for every value and saturates at
// the largest value of the record's field.
#pragma once

#include <cstdint>

#include "bonding/bonding.h"

namespace Bonding {

int64_t SaturatingAdd(int64_t a, int64_t b);
int64_t SaturatingMul(int64_t a, int64_t b);
int ClampToInt(int64_t value);
int ClampToInt(uint64_t value);

// A counter's growth per second over `elapsedMs`, times `scale` (8 for bits from bytes),
// computed in 64 bits and saturating at the int field's largest value. 0 for no time.
int RatePerSecond(int64_t delta, uint64_t elapsedMs, int64_t scale);

// How long a connected pipe may stay silent before it counts as broken.
uint64_t BrokenAfterMs(int maxNetLatencyMs);

class PipeStats {
public:
    static constexpr uint64_t kWindowMs = 1000;
    static constexpr int kTrustKeepalives = 20;

    // The first connection: long-term counts and the rate window start here.
    void Started(uint64_t nowMs, k_pipe_info_t& info);
    // A keepalive went out; every kTrustKeepalives of them the trust figure is renewed.
    void KeepaliveSent(k_pipe_info_t& info);
    // An answer came back, echoing the microsecond time its keepalive carried. Answers
    // beyond those asked for are not counted (a peer cannot make trust exceed 100).
    void KeepaliveAnswered(uint64_t echoedUs, uint64_t nowUs, int minRtoMs, k_pipe_info_t& info);
    // The round trip of the handshake (the hello's time echoed in its answer).
    static void HandshakeRoundTrip(uint64_t echoedUs, uint64_t nowUs, k_pipe_info_t& info);
    // The peer's record came: what it found missing of ours is our loss.
    static void PeerReport(const k_pipe_info_t& peer, k_pipe_info_t& info);
    // Closes the rate window once it is kWindowMs old and writes the short-term rates.
    void Roll(uint64_t nowMs, k_pipe_info_t& info);

private:
    int m_sent = 0;
    int m_answered = 0;
    double m_srttUs = 0;
    double m_rttvarUs = 0;
    bool m_haveRtt = false;
    uint64_t m_windowStartMs = 0;
    int64_t m_txPkgs = 0, m_txBytes = 0, m_txLoss = 0, m_rxPkgs = 0, m_rxBytes = 0;
};

}  // namespace Bonding
