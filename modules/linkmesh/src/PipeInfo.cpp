#include "PipeInfo.h"

#include <climits>

#include "Clock.h"

namespace Linkmesh {

const char* StateName(int state)
{
    switch (state) {
    case 0:
        return "IDLE";
    case 1:
        return "CONNECTING";
    case 2:
        return "CONNECTED";
    case 3:
        return "BROKEN";
    case 4:
        return "DEAD";
    default:
        return "UNKNOWN";
    }
}

int64_t PerSecond(int64_t counter, uint64_t start, int64_t now)
{
    // Unsigned throughout, so that no value of a record (a peer's may hold any) wraps: a
    // start at or after now (any start beyond INT64_MAX) gives 0, as does a count below 1.
    if (now < 1 || start >= static_cast<uint64_t>(now) || counter < 1) {
        return 0;
    }
    const uint64_t elapsed = static_cast<uint64_t>(now) - start;
    const uint64_t count = static_cast<uint64_t>(counter);
    // count * 1000 / elapsed as whole elapsed spans plus the part of one: exact while the
    // remainder times 1000 fits, that is for any elapsed time below 580,000 years;
    // beyond, the part (below 1000) is the remainder over a thousandth of the elapsed time,
    // within one of the exact figure (no floating point: long double is double on ARM).
    const uint64_t whole = count / elapsed;
    const uint64_t rest = count % elapsed;
    if (whole > static_cast<uint64_t>(INT64_MAX) / 1000) {
        return INT64_MAX;
    }
    uint64_t part = rest <= UINT64_MAX / 1000 ? rest * 1000 / elapsed : rest / (elapsed / 1000);
    if (part > 999) {
        part = 999;
    }
    const uint64_t rate = whole * 1000 + part;
    return rate > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(rate);
}

int64_t BitsPerSecond(int64_t bytesPerSecond)
{
    return bytesPerSecond > INT64_MAX / 8 ? INT64_MAX : bytesPerSecond * 8;
}

}  // namespace Linkmesh

using Linkmesh::BitsPerSecond;
using Linkmesh::NowMs;
using Linkmesh::PerSecond;

double k_lua_pipe_info_t::get_longterm_tx_pkg_rate() const
{
    return static_cast<double>(PerSecond(longterm_tx_pkgs, longterm_tx_start_time, NowMs()));
}

double k_lua_pipe_info_t::get_longterm_tx_bitrate() const
{
    // Truncated to whole bytes per second before the bits: always a multiple of 8.
    return static_cast<double>(BitsPerSecond(PerSecond(longterm_tx_bytes, longterm_tx_start_time, NowMs())));
}

double k_lua_pipe_info_t::get_longterm_tx_pkg_loss_rate() const
{
    // Losses per second, not a share of the packets sent: 30 lost in 10000 ms gives 3.
    return static_cast<double>(PerSecond(longterm_tx_loss, longterm_tx_start_time, NowMs()));
}

double k_lua_pipe_info_t::get_longterm_tx_pkg_fast_retrans_rate() const
{
    return static_cast<double>(PerSecond(longterm_tx_fast_retrans, longterm_tx_start_time, NowMs()));
}

double k_lua_pipe_info_t::get_longterm_rx_pkg_rate() const
{
    return static_cast<double>(PerSecond(longterm_rx_pkgs, longterm_rx_start_time, NowMs()));
}

double k_lua_pipe_info_t::get_longterm_rx_bitrate() const
{
    return static_cast<double>(BitsPerSecond(PerSecond(longterm_rx_bytes, longterm_rx_start_time, NowMs())));
}
