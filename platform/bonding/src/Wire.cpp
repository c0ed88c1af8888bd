/*
 * Turns a pipe record into a row of 64-bit little-endian numbers and back. Writer and reader both
 * go through EachField, so a field's place in that one list is its place on the wire, and moving
 * one changes the format for both ends.
 */
#include "Wire.h"

namespace Bonding {

namespace {

// Walks the record's fields in their order, once to write and once to read.
template <class Visit>
void EachField(k_pipe_info_t& i, Visit&& visit)
{
    // The flag marks a time, which GetInfo shifts. The visits must number kInfoFields: 35 visits
    // fill 35 * 8 = 280 bytes, and one more would run past them.
    visit(i.state, false);
    visit(i.error_code, false);
    visit(i.last_rx_time, true);
    visit(i.last_handshake_time, true);
    visit(i.last_handshake_ack_time, true);
    visit(i.handshake_loss, false);
    visit(i.trust_level, false);
    visit(i.trust_ssthresh, false);
    visit(i.exact_rtt, false);
    visit(i.rtt_delta, false);
    visit(i.srtt, false);
    visit(i.rto, false);
    visit(i.ssthresh, false);
    visit(i.cwnd, false);
    visit(i.incr, false);
    visit(i.longterm_tx_start_time, true);
    visit(i.longterm_tx_pkgs, false);
    visit(i.longterm_tx_pkgs_bytes, false);
    visit(i.longterm_tx_loss, false);
    visit(i.longterm_tx_loss_bytes, false);
    visit(i.longterm_tx_fast_retrans, false);
    visit(i.longterm_tx_fast_retrans_bytes, false);
    visit(i.longterm_tx_bytes, false);
    visit(i.shorterm_tx_pkg_rate, false);
    visit(i.shorterm_tx_pkg_loss_rate, false);
    visit(i.shorterm_tx_pkg_fast_retrans_rate, false);
    visit(i.shorterm_tx_bitrate, false);
    visit(i.longterm_rx_start_time, true);
    visit(i.longterm_rx_pkgs, false);
    visit(i.longterm_rx_bytes, false);
    visit(i.shorterm_rx_pkg_rate, false);
    visit(i.shorterm_rx_bitrate, false);
    visit(i.rx_dropped_auth, false);
    visit(i.rx_dropped_replay, false);
    visit(i.rx_missing, false);
}

}  // namespace

void PutInfo(uint8_t* p, const k_pipe_info_t& info)
{
    std::memset(p, 0, kInfoFields * 8);
    // EachField takes a mutable record, so the const one is copied first.
    k_pipe_info_t copy = info;
    std::size_t n = 0;
    EachField(copy, [&](auto& field, bool) { Put64(p + 8 * n++, static_cast<uint64_t>(field)); });
}

void GetInfo(const uint8_t* p, k_pipe_info_t& info, uint64_t shift)
{
    std::size_t n = 0;
    EachField(info, [&](auto& field, bool isTime) {
        using T = std::remove_reference_t<decltype(field)>;
        uint64_t raw = Get64(p + 8 * n++);
        // Zero stays zero instead of becoming a false time. The sum may wrap, which lets a shift
        // move times backwards: with shift 2^64 - 3000, 4900 becomes 1900.
        if (isTime && raw != 0) {
            raw += shift;
        }
        field = static_cast<T>(raw);
    });
}

}  // namespace Bonding
