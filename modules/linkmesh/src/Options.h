// k_lua_bonding_options_t: the engine's options record as scripts see it, held by value.
// It adds accessors and no data, so it is passed unchanged wherever the engine takes
// options.
#pragma once

#include <string>

#include <bonding/bonding.h>

// Pastes the field name into a getter and a setter: LINKMESH_INT_FIELD(mtu) gives get_mtu() and
// set_mtu(int), both working on the inherited mtu. The argument must therefore be spelled exactly
// like the engine's field. Values are stored as given.
#define LINKMESH_INT_FIELD(name)                                                                             \
    int get_##name() const                                                                                   \
    {                                                                                                        \
        return name;                                                                                         \
    }                                                                                                        \
    void set_##name(int value)                                                                               \
    {                                                                                                        \
        name = value;                                                                                        \
    }

// Each accessor pair here is bound as one property in Module.cpp, so a new option needs a line in
// both places.
struct k_lua_bonding_options_t : public k_bonding_options_t {
    LINKMESH_INT_FIELD(conv_id)
    LINKMESH_INT_FIELD(mtu)
    LINKMESH_INT_FIELD(send_window_size)
    LINKMESH_INT_FIELD(recv_window_size)
    LINKMESH_INT_FIELD(nodelay)
    LINKMESH_INT_FIELD(fast_resend)
    LINKMESH_INT_FIELD(update_interval)
    LINKMESH_INT_FIELD(data_shards)
    LINKMESH_INT_FIELD(parity_shards)
    LINKMESH_INT_FIELD(max_net_latency)
    LINKMESH_INT_FIELD(min_rto)

    bool get_no_congestion_ctrl() const { return no_congestion_ctrl; }
    // Written out rather than made by the macro so that scripts see a boolean, not an integer.
    void set_no_congestion_ctrl(bool value) { no_congestion_ctrl = value; }
    std::string get_crypto_password() const { return crypto_password; }
    // Taken by value and moved, so the text is not copied a second time.
    void set_crypto_password(std::string value) { crypto_password = std::move(value); }
};

#undef LINKMESH_INT_FIELD

// Stops the build if a data member that enlarges the record is added; the engine takes the base
// type and would not see it.
static_assert(sizeof(k_lua_bonding_options_t) == sizeof(k_bonding_options_t), "adds no data");
