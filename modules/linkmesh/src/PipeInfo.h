// k_lua_pipe_info_t: a by-value snapshot of the engine's record of one pipe, with
// read-only accessors and the six long-term rates derived at each read.
#pragma once

#include <cstdint>

#include <bonding/bonding.h>

namespace Linkmesh {

// Name of a pipe state code: "IDLE" ... "DEAD", "UNKNOWN" for any other.
const char* StateName(int state);

// (counter * 1000) / (now - start), truncated; 0 when less than one millisecond has
// passed (or the start lies ahead) and for a counter below 1. Exact for every value of
// the operands (a peer's record may hold any) up to an elapsed time of 580,000
// years, saturating at INT64_MAX.
int64_t PerSecond(int64_t counter, uint64_t start, int64_t now);

// A byte rate times 8, saturating at INT64_MAX.
int64_t BitsPerSecond(int64_t bytesPerSecond);

}  // namespace Linkmesh

#define LINKMESH_INT_GETTER(name)                                                                            \
    int get_##name() const                                                                                   \
    {                                                                                                        \
        return name;                                                                                         \
    }
#define LINKMESH_NUMBER_GETTER(name)                                                                         \
    double get_##name() const                                                                                \
    {                                                                                                        \
        return static_cast<double>(name);                                                                    \
    }

struct k_lua_pipe_info_t : public k_pipe_info_t {
    k_lua_pipe_info_t() = default;
    explicit k_lua_pipe_info_t(const k_pipe_info_t& record) : k_pipe_info_t(record) {}

    const char* get_state() const { return Linkmesh::StateName(state); }
    LINKMESH_INT_GETTER(error_code)
    LINKMESH_NUMBER_GETTER(last_rx_time)
    LINKMESH_NUMBER_GETTER(last_handshake_time)
    LINKMESH_NUMBER_GETTER(last_handshake_ack_time)
    LINKMESH_INT_GETTER(handshake_loss)
    LINKMESH_INT_GETTER(trust_level)
    LINKMESH_INT_GETTER(trust_ssthresh)
    LINKMESH_INT_GETTER(exact_rtt)
    LINKMESH_INT_GETTER(rtt_delta)
    LINKMESH_INT_GETTER(srtt)
    LINKMESH_INT_GETTER(rto)
    LINKMESH_INT_GETTER(ssthresh)
    LINKMESH_INT_GETTER(cwnd)
    LINKMESH_INT_GETTER(incr)
    LINKMESH_NUMBER_GETTER(longterm_tx_start_time)
    LINKMESH_NUMBER_GETTER(longterm_tx_pkgs)
    LINKMESH_NUMBER_GETTER(longterm_tx_pkgs_bytes)
    LINKMESH_NUMBER_GETTER(longterm_tx_loss)
    LINKMESH_NUMBER_GETTER(longterm_tx_loss_bytes)
    LINKMESH_NUMBER_GETTER(longterm_tx_fast_retrans)
    LINKMESH_NUMBER_GETTER(longterm_tx_fast_retrans_bytes)
    LINKMESH_NUMBER_GETTER(longterm_tx_bytes)
    LINKMESH_INT_GETTER(shorterm_tx_pkg_rate)
    LINKMESH_INT_GETTER(shorterm_tx_pkg_loss_rate)
    LINKMESH_INT_GETTER(shorterm_tx_pkg_fast_retrans_rate)
    LINKMESH_INT_GETTER(shorterm_tx_bitrate)
    LINKMESH_NUMBER_GETTER(longterm_rx_start_time)
    LINKMESH_NUMBER_GETTER(longterm_rx_pkgs)
    LINKMESH_NUMBER_GETTER(longterm_rx_bytes)
    LINKMESH_INT_GETTER(shorterm_rx_pkg_rate)
    LINKMESH_INT_GETTER(shorterm_rx_bitrate)

    // Derived at each read from the frozen counters and the current time.
    double get_longterm_tx_pkg_rate() const;
    double get_longterm_tx_bitrate() const;
    double get_longterm_tx_pkg_loss_rate() const;
    double get_longterm_tx_pkg_fast_retrans_rate() const;
    double get_longterm_rx_pkg_rate() const;
    double get_longterm_rx_bitrate() const;
};

#undef LINKMESH_INT_GETTER
#undef LINKMESH_NUMBER_GETTER

static_assert(sizeof(k_lua_pipe_info_t) == sizeof(k_pipe_info_t), "adds no data");
