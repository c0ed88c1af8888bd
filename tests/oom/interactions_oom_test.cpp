// interactions' client with allocation n refused for every n: started against a test server,
// frames decoded, stopped.
#include "OomHost.h"
#include "TestServer.h"

namespace {

struct Peer {
    InteractionsTest::TestServer server;
    int connection = 0;  // the connection this run's client makes (1-based)
};

// host_send(bytes): sends to this run's connection once the server has taken it.
int HostSend(lua_State* L)
{
    auto* peer = static_cast<Peer*>(lua_touserdata(L, lua_upvalueindex(1)));
    size_t length = 0;
    const char* bytes = luaL_checklstring(L, 1, &length);
    const bool sent =
        peer->server.WaitForAccepted(peer->connection, 5000) && peer->server.Send(std::string(bytes, length));
    lua_pushboolean(L, sent ? 1 : 0);
    return 1;
}

TEST(InteractionsOutOfMemory, EveryAllocationOfStartFramesAndStopMayFail)
{
    OomTest::KeptModule module("interactions");
    ASSERT_TRUE(module.Ok());
    Peer peer;
    ASSERT_TRUE(peer.server.Ok());
    auto setup = [&peer](lua_State* L) {
        OomTest::UseBuiltModules(L);
        peer.connection = peer.server.Accepted() + 1;
        lua_pushlightuserdata(L, &peer);
        lua_pushcclosure(L, &HostSend, 1);
        lua_setglobal(L, "host_send");
    };
    VesperTest::OomPath path{
        OomTest::Script("interactions_path.lua"), setup, {std::to_string(peer.server.Port())}, {}};
    OomTest::ExpectSweepSurvived("interactions", path, 1);
}

}  // namespace
