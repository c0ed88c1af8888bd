/*
 * Names pipe states and works out the long-term rates of a pipe snapshot. The rates are not
 * stored: each getter divides a counter by the time from its start to the moment of reading, so a
 * rate read later from the same snapshot comes out lower.
 */
#include "PipeInfo.h"

#include "Clock.h"

namespace linkmesh {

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
    const int64_t elapsed = now - static_cast<int64_t>(start);
    // Covers a start equal to or later than now, which would otherwise divide by zero or give a
    // negative rate.
    if (elapsed < 1)
        return 0;
    // Times are in milliseconds, hence the 1000. A count of 500 over 2000 ms gives 250; 10 over
    // 3000 ms gives 3, as the division truncates.
    return (counter * 1000) / elapsed;
}

}  // namespace linkmesh

using linkmesh::NowMs;
using linkmesh::PerSecond;

double k_lua_pipe_info_t::get_longterm_tx_pkg_rate() const
{
    return static_cast<double>(PerSecond(longterm_tx_pkgs, longterm_tx_start_time, NowMs()));
}

double k_lua_pipe_info_t::get_longterm_tx_bitrate() const
{
    // Truncated to whole bytes per second before the bits: always a multiple of 8.
    return static_cast<double>(PerSecond(longterm_tx_bytes, longterm_tx_start_time, NowMs()) * 8);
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
    // Receive rates measure from their own start time, not the transmit one.
    return static_cast<double>(PerSecond(longterm_rx_bytes, longterm_rx_start_time, NowMs()) * 8);
}
