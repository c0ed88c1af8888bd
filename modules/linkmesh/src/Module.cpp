// LINKMESH: the script interface of the bonding engine. Options, pipe snapshots, the VPN
// link object, the throughput test and the engine's log set-up, registered in this order.
#include <vesper_luabind/LuaBind.h>
#include <vesper_luabind/Module.h>

#include "Link.h"
#include "Logging.h"
#include "Module.h"
#include "SpeedTest.h"

namespace {

using VESPERLIB::LuaBinding::RefCountedObjectPtr;

// Makes one getter function per number, because the LOG_ constants are registered as properties
// and a property is read through a function. A character argument converts to its code, so
// Constant<'J'> returns 74, and scripts see LOG_FMT_JSON as a number rather than a letter. The
// constants are registered with a getter and no setter.
template <int Value>
int Constant()
{
    return Value;
}

// Scripts get a sender through this factory, since test_send is registered without a constructor.
// The new object goes straight into a counted pointer, so no raw pointer is left for anyone to
// delete.
RefCountedObjectPtr<test_send> CreateTestSend()
{
    return RefCountedObjectPtr<test_send>(new test_send());
}
// The receiving counterpart. Neither class registers methods of its own: add_client_pipe, start,
// stop and the others are registered once on test_speed and reach both through deriveClass.
RefCountedObjectPtr<test_recv> CreateTestRecv()
{
    return RefCountedObjectPtr<test_recv>(new test_recv());
}

// This and the next three functions are thin wrappers that fix the signature scripts call. The
// binding is given nothing but the function pointer, so the parameter types written here decide
// how Lua arguments are converted.
void InitLog()
{
    bond_init_log();
}
// Both numbers go to the engine as they come. A script can pass a plain integer or one of the LOG_
// constants, which are ordinary integers too.
void SetLogLevel(int channel, int level)
{
    bond_set_log_level(channel, level);
}
void EnableLogConsole(int channel, bool on)
{
    bond_enable_log_console(channel, on);
}
// Takes a descriptor that is already open, unlike AddLogFile2, which opens a path itself. When the
// engine returns false this wrapper does not close the descriptor, so it is still the caller's to
// deal with.
bool AddLogFile(int channel, int fd, int format)
{
    return bond_add_log_file(channel, fd, format);
}

}  // namespace

namespace Linkmesh {

int RegisterInterface(lua_State* L)
{
    using namespace VESPERLIB::LuaBinding;
    using O = k_lua_bonding_options_t;
    using P = k_lua_pipe_info_t;
    using M = k_lua_linkmesh;
    // clang-format off
    getGlobalNamespace(L)
        .beginNamespace("LINKMESH")
            .beginClass<k_bonding_options_t>("base_bonding_options")
            .endClass()
            .deriveClass<O, k_bonding_options_t>("bonding_options")
                .addConstructor<void (*)()>()
                .addProperty("conv_id", &O::get_conv_id, &O::set_conv_id)
                .addProperty("mtu", &O::get_mtu, &O::set_mtu)
                .addProperty("send_window_size", &O::get_send_window_size, &O::set_send_window_size)
                .addProperty("recv_window_size", &O::get_recv_window_size, &O::set_recv_window_size)
                .addProperty("nodelay", &O::get_nodelay, &O::set_nodelay)
                .addProperty("fast_resend", &O::get_fast_resend, &O::set_fast_resend)
                .addProperty("no_congestion_ctrl", &O::get_no_congestion_ctrl, &O::set_no_congestion_ctrl)
                .addProperty("update_interval", &O::get_update_interval, &O::set_update_interval)
                .addProperty("data_shards", &O::get_data_shards, &O::set_data_shards)
                .addProperty("parity_shards", &O::get_parity_shards, &O::set_parity_shards)
                .addProperty("crypto_password", &O::get_crypto_password, &O::set_crypto_password)
                .addProperty("max_net_latency", &O::get_max_net_latency, &O::set_max_net_latency)
                .addProperty("min_rto", &O::get_min_rto, &O::set_min_rto)
            .endClass()
            .beginClass<k_pipe_info_t>("base_pipe_info")
            .endClass()
            .deriveClass<P, k_pipe_info_t>("pipe_info")
                .addProperty("state", &P::get_state)
                .addProperty("error_code", &P::get_error_code)
                .addProperty("last_rx_time", &P::get_last_rx_time)
                .addProperty("last_handshake_time", &P::get_last_handshake_time)
                .addProperty("last_handshake_ack_time", &P::get_last_handshake_ack_time)
                .addProperty("handshake_loss", &P::get_handshake_loss)
                .addProperty("trust_level", &P::get_trust_level)
                .addProperty("trust_ssthresh", &P::get_trust_ssthresh)
                .addProperty("exact_rtt", &P::get_exact_rtt)
                .addProperty("rtt_delta", &P::get_rtt_delta)
                .addProperty("srtt", &P::get_srtt)
                .addProperty("rto", &P::get_rto)
                .addProperty("ssthresh", &P::get_ssthresh)
                .addProperty("cwnd", &P::get_cwnd)
                .addProperty("incr", &P::get_incr)
                .addProperty("longterm_tx_start_time", &P::get_longterm_tx_start_time)
                .addProperty("longterm_tx_pkgs", &P::get_longterm_tx_pkgs)
                .addProperty("longterm_tx_pkgs_bytes", &P::get_longterm_tx_pkgs_bytes)
                .addProperty("longterm_tx_loss", &P::get_longterm_tx_loss)
                .addProperty("longterm_tx_loss_bytes", &P::get_longterm_tx_loss_bytes)
                .addProperty("longterm_tx_fast_retrans", &P::get_longterm_tx_fast_retrans)
                .addProperty("longterm_tx_fast_retrans_bytes", &P::get_longterm_tx_fast_retrans_bytes)
                .addProperty("longterm_tx_bytes", &P::get_longterm_tx_bytes)
                .addProperty("longterm_tx_pkg_rate", &P::get_longterm_tx_pkg_rate)
                .addProperty("longterm_tx_bitrate", &P::get_longterm_tx_bitrate)
                .addProperty("longterm_tx_pkg_loss_rate", &P::get_longterm_tx_pkg_loss_rate)
                .addProperty("longterm_tx_pkg_fast_retrans_rate", &P::get_longterm_tx_pkg_fast_retrans_rate)
                .addProperty("shorterm_tx_pkg_rate", &P::get_shorterm_tx_pkg_rate)
                .addProperty("shorterm_tx_pkg_loss_rate", &P::get_shorterm_tx_pkg_loss_rate)
                .addProperty("shorterm_tx_pkg_fast_retrans_rate", &P::get_shorterm_tx_pkg_fast_retrans_rate)
                .addProperty("shorterm_tx_bitrate", &P::get_shorterm_tx_bitrate)
                .addProperty("longterm_rx_start_time", &P::get_longterm_rx_start_time)
                .addProperty("longterm_rx_pkgs", &P::get_longterm_rx_pkgs)
                .addProperty("longterm_rx_bytes", &P::get_longterm_rx_bytes)
                .addProperty("longterm_rx_pkg_rate", &P::get_longterm_rx_pkg_rate)
                .addProperty("longterm_rx_bitrate", &P::get_longterm_rx_bitrate)
                .addProperty("shorterm_rx_pkg_rate", &P::get_shorterm_rx_pkg_rate)
                .addProperty("shorterm_rx_bitrate", &P::get_shorterm_rx_bitrate)
            .endClass()
            .beginClass<k_linkmesh>("base_linkmesh")
            .endClass()
            .deriveClass<M, k_linkmesh>("linkmesh")
                .addFunction("create_link", &M::lua_create_link)
                .addFunction("destroy_link", &M::lua_destroy_link)
                .addFunction("add_client_pipe", &M::lua_add_client_pipe)
                .addFunction("remove_pipe", &M::lua_remove_pipe)
                .addFunction("add_listener", &M::lua_add_listener)
                .addFunction("remove_listener", &M::lua_remove_listener)
                .addCFunction("get_connections", &M::lua_get_connections)
                .addCFunction("get_pipes", &M::lua_get_pipes)
                .addFunction("get_pipe_state", &M::lua_get_pipe_state)
                .addFunction("get_pipe_info", &M::lua_get_pipe_info)
                .addFunction("get_peer_pipe_info", &M::lua_get_peer_pipe_info)
            .endClass()
            .beginClass<test_speed>("test_speed")
                .addFunction("add_client_pipe", &test_speed::add_client_pipe)
                .addFunction("remove_pipe", &test_speed::remove_pipe)
                .addFunction("add_listener", &test_speed::add_listener)
                .addFunction("remove_listener", &test_speed::remove_listener)
                .addFunction("start", &test_speed::start)
                .addFunction("stop", &test_speed::stop)
            .endClass()
            .deriveClass<test_send, test_speed>("test_send")
            .endClass()
            .deriveClass<test_recv, test_speed>("test_recv")
            .endClass()
            .addFunction("create_new", &Linkmesh::CreateNew)
            .addFunction("create_test_send", &CreateTestSend)
            .addFunction("create_test_recv", &CreateTestRecv)
            .addFunction("init_log", &InitLog)
            .addFunction("set_log_level", &SetLogLevel)
            .addFunction("enable_log_console", &EnableLogConsole)
            .addFunction("add_log_file", &AddLogFile)
            .addFunction("add_log_file2", &Linkmesh::AddLogFile2)
            .addProperty("LOG_INFO", &Constant<0>)
            .addProperty("LOG_KCP", &Constant<1>)
            .addProperty("LOG_FEC", &Constant<2>)
            .addProperty("LOG_CRYPTO", &Constant<3>)
            .addProperty("LOG_PIPE_STATE", &Constant<4>)
            .addProperty("LOG_TX", &Constant<5>)
            .addProperty("LOG_RX", &Constant<6>)
            .addProperty("LOG_HANDSHAKE", &Constant<7>)
            .addProperty("LOG_ROUTE", &Constant<8>)
            .addProperty("LOG_MAX", &Constant<9>)
            .addProperty("LOG_FMT_JSON", &Constant<'J'>)
            .addProperty("LOG_FMT_CSV", &Constant<'C'>)
            .addProperty("LOG_FMT_KEYVALUE", &Constant<'K'>)
            .addProperty("LOG_FMT_TEXT", &Constant<'T'>)
        .endNamespace();
    // clang-format on
    return 0;  // the entry point leaves LINKMESH for `require`
}

}  // namespace Linkmesh

namespace {

int Register(lua_State* L)
{
    Linkmesh::RegisterInterface(L);
    lua_getglobal(L, "LINKMESH");  // for `require`
    return 1;
}

}  // namespace

// The module is called linkmesh here, while scripts find the interface in the global LINKMESH. The
// two names are set in different places, so renaming one leaves the other as it was.
VESPER_LUA_MODULE(linkmesh, Register)
