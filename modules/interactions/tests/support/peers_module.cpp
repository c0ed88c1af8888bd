// interactions_peers: the scripted ZORVAN server of the script tests (TestServer), as a
// Lua module. Capture and process figures come from the shared vesper_testkit.
// Test-only module.
//
//   local peers = require "interactions_peers"
//   local server = peers.server()      -- listens on a free loopback port
//   server:port(), server:wait_accepted(n, ms), server:send(bytes [, {chunk sizes}]), ...
//   local dns = peers.silent_name_server([port])  -- records queries, never answers
//   dns:port(), dns:queries(), dns:wait_queries(n, ms), dns:names(), dns:close()
//   peers.close_stream(fd)     -- closes standard stream 0, 1 or 2 as a daemon does (kept aside)
//   peers.stream_open(fd)      -- whether descriptor fd is open
//   peers.restore_streams()    -- gives the closed streams back
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include <vesper_luabind/Module.h>

#include "vesper_testsupport/LuaClass.h"

#include "TestNameServer.h"
#include "TestServer.h"

using InteractionsTest::TestNameServer;
using InteractionsTest::TestServer;

namespace {

// The names under which the two metatables are registered. luaL_checkudata compares against them,
// so a name server passed to a server method raises a Lua error instead of being misread.
const char kServerType[] = "interactions.peers.server";
const char kNameServerType[] = "interactions.peers.name_server";

// The userdata holds just a pointer. It is returned by reference so that ServerClose() can set it
// to null in place; a wrong argument type raises an error and does not return.
TestServer*& ServerSlot(lua_State* L)
{
    return *static_cast<TestServer**>(luaL_checkudata(L, 1, kServerType));
}

// Used by the methods that need a live server. After close() the slot is null and the call ends in
// a Lua error.
TestServer* CheckServer(lua_State* L)
{
    TestServer* s = ServerSlot(L);
    if (s == nullptr) {
        luaL_error(L, "test server is closed");
    }
    return s;
}

// Passes the length along, so zero bytes inside binary frames survive.
void PushString(lua_State* L, const std::string& s)
{
    lua_pushlstring(L, s.data(), s.size());
}

int ServerNew(lua_State* L)
{
    auto** slot = static_cast<TestServer**>(lua_newuserdata(L, sizeof(TestServer*)));
    *slot = nullptr;
    // The slot is set to null before the metatable goes on, so ServerClose() finds either null or
    // a complete server in it, even if construction fails.
    luaL_setmetatable(L, kServerType);
    *slot = new TestServer();
    // The server stays in its slot when the error is raised, so the userdata still owns it and
    // ServerClose() can delete it.
    if (!(*slot)->Ok()) {
        return luaL_error(L, "test server could not listen");
    }
    return 1;
}

// Takes the slot without the check for null, so closing twice is harmless: deleting null does
// nothing. The delete joins the server thread.
int ServerClose(lua_State* L)
{
    TestServer*& s = ServerSlot(L);
    delete s;
    s = nullptr;
    return 0;
}

int ServerPort(lua_State* L)
{
    lua_pushinteger(L, CheckServer(L)->Port());
    return 1;
}

int ServerAccepted(lua_State* L)
{
    lua_pushinteger(L, CheckServer(L)->Accepted());
    return 1;
}

int ServerWaitAccepted(lua_State* L)
{
    TestServer* s = CheckServer(L);
    const int count = static_cast<int>(luaL_checkinteger(L, 2));
    // Five seconds unless the script says otherwise. The wait blocks the calling Lua thread, and a
    // timeout comes back as false, not as an error.
    const int ms = static_cast<int>(luaL_optinteger(L, 3, 5000));
    lua_pushboolean(L, s->WaitForAccepted(count, ms));
    return 1;
}

// send(bytes [, {chunk sizes}])
int ServerSend(lua_State* L)
{
    TestServer* s = CheckServer(L);
    size_t length = 0;
    const char* bytes = luaL_checklstring(L, 2, &length);
    // A plain array, because luaL_checkinteger can leave by longjmp when Lua is built as C, which
    // would skip the destructor of a vector. The vector and string are built after the last
    // argument check. Sizes past the 64th are ignored, and their bytes go out in the last write.
    size_t chunks[64];
    size_t chunkCount = 0;
    if (!lua_isnoneornil(L, 3)) {
        luaL_checktype(L, 3, LUA_TTABLE);
        const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, 3));
        for (lua_Integer i = 1; i <= n && chunkCount < 64; ++i) {
            lua_rawgeti(L, 3, i);
            chunks[chunkCount++] = static_cast<size_t>(luaL_checkinteger(L, -1));
            lua_pop(L, 1);
        }
    }
    const bool ok = s->Send(std::string(bytes, length), std::vector<size_t>(chunks, chunks + chunkCount));
    lua_pushboolean(L, ok);
    return 1;
}

int ServerReceived(lua_State* L)
{
    TestServer* s = CheckServer(L);
    if (lua_isnoneornil(L, 2)) {
        PushString(L, s->Received());
    } else {
        const lua_Integer index = luaL_checkinteger(L, 2);
        // Lua counts connections from 1, ReceivedOn() from 0. An index below 1 gives an empty
        // string here, before the cast could turn it into a huge number; one past the last gives
        // the same from ReceivedOn().
        PushString(L, index >= 1 ? s->ReceivedOn(static_cast<size_t>(index - 1)) : std::string());
    }
    return 1;
}

int ServerFrames(lua_State* L)
{
    const std::vector<std::string> frames = CheckServer(L)->Frames();
    lua_createtable(L, static_cast<int>(frames.size()), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        PushString(L, frames[i]);
        // Stores the string on top of the stack at index i + 1 and pops it, which leaves the table
        // on top for the next turn.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int ServerWaitFrames(lua_State* L)
{
    TestServer* s = CheckServer(L);
    const lua_Integer count = luaL_checkinteger(L, 2);
    const int ms = static_cast<int>(luaL_optinteger(L, 3, 5000));
    lua_pushboolean(L, s->WaitForFrames(static_cast<size_t>(count), ms));
    return 1;
}

int ServerWaitBytes(lua_State* L)
{
    TestServer* s = CheckServer(L);
    const lua_Integer count = luaL_checkinteger(L, 2);
    const int ms = static_cast<int>(luaL_optinteger(L, 3, 5000));
    lua_pushboolean(L, s->WaitForBytes(static_cast<size_t>(count), ms));
    return 1;
}

int ServerWaitPeerClose(lua_State* L)
{
    TestServer* s = CheckServer(L);
    // There is no count argument here, so the timeout is the second argument, not the third.
    const int ms = static_cast<int>(luaL_optinteger(L, 2, 5000));
    lua_pushboolean(L, s->WaitForPeerClose(ms));
    return 1;
}

int ServerCloseClient(lua_State* L)
{
    CheckServer(L)->CloseClient();
    return 0;
}

int ServerPause(lua_State* L)
{
    TestServer* s = CheckServer(L);
    // A missing argument counts as false, so pause() without one resumes reading. By Lua's rules
    // the number 0 counts as true.
    s->PauseReading(lua_toboolean(L, 2) != 0);
    return 0;
}

int ServerRefuse(lua_State* L)
{
    CheckServer(L)->Refuse();
    return 0;
}

int ServerListen(lua_State* L)
{
    lua_pushboolean(L, CheckServer(L)->Listen());
    return 1;
}

int ServerStall(lua_State* L)
{
    lua_pushboolean(L, CheckServer(L)->Stall());
    return 1;
}

// ---- the silent nameserver --------------------------------------------------------------

TestNameServer*& NameServerSlot(lua_State* L)
{
    return *static_cast<TestNameServer**>(luaL_checkudata(L, 1, kNameServerType));
}

// The counterpart of CheckServer(): raises an error once the name server has been closed.
TestNameServer* CheckNameServer(lua_State* L)
{
    TestNameServer* s = NameServerSlot(L);
    if (s == nullptr) {
        luaL_error(L, "name server is closed");
    }
    return s;
}

// silent_name_server([port]): 0 or none for a port chosen by the kernel.
int NameServerNew(lua_State* L)
{
    const lua_Integer port = luaL_optinteger(L, 1, 0);
    // Checked before the cast to 16 bits, where 65536 would become 0 and quietly ask for any free
    // port.
    luaL_argcheck(L, port >= 0 && port <= 65535, 1, "port out of range");
    auto** slot = static_cast<TestNameServer**>(lua_newuserdata(L, sizeof(TestNameServer*)));
    *slot = nullptr;
    luaL_setmetatable(L, kNameServerType);
    *slot = new TestNameServer(TestNameServer::Mode::Silent, "127.0.0.1", static_cast<uint16_t>(port));
    if (!(*slot)->Ok()) {
        return luaL_error(L, "name server could not bind port %d", static_cast<int>(port));
    }
    return 1;
}

// Safe to repeat, like ServerClose(). The delete wakes the server's thread and waits for it to
// end.
int NameServerClose(lua_State* L)
{
    TestNameServer*& s = NameServerSlot(L);
    delete s;
    s = nullptr;
    return 0;
}

int NameServerPort(lua_State* L)
{
    const std::string list = CheckNameServer(L)->ServerList();  // "127.0.0.1:<port>"
    lua_pushinteger(L, std::stoi(list.substr(list.rfind(':') + 1)));
    return 1;
}

int NameServerQueries(lua_State* L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(CheckNameServer(L)->Queries()));
    return 1;
}

int NameServerWaitQueries(lua_State* L)
{
    TestNameServer* s = CheckNameServer(L);
    const lua_Integer count = luaL_checkinteger(L, 2);
    const int ms = static_cast<int>(luaL_optinteger(L, 3, 5000));
    lua_pushboolean(L, s->WaitForQueries(static_cast<size_t>(count), ms));
    return 1;
}

// Works on a copy taken under the server's lock, so queries that arrive meanwhile do not disturb
// the loop. A name asked for twice appears twice.
int NameServerNames(lua_State* L)
{
    const std::vector<std::string> names = CheckNameServer(L)->Names();
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        PushString(L, names[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

// Copies of the standard streams a script closed, far above them.
int g_savedStreams[3] = {-1, -1, -1};

int CloseStream(lua_State* L)
{
    const lua_Integer fd = luaL_checkinteger(L, 1);
    luaL_argcheck(L, fd >= 0 && fd <= 2, 1, "0, 1 or 2 expected");
    fflush(nullptr);
    if (g_savedStreams[fd] < 0) {
        g_savedStreams[fd] = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 20);
    }
    lua_pushboolean(L, close(static_cast<int>(fd)) == 0);
    return 1;
}

int StreamOpen(lua_State* L)
{
    lua_pushboolean(L, fcntl(static_cast<int>(luaL_checkinteger(L, 1)), F_GETFD) != -1);
    return 1;
}

int RestoreStreams(lua_State* /*L*/)
{
    for (int fd = 0; fd < 3; ++fd) {
        if (g_savedStreams[fd] >= 0) {
            dup2(g_savedStreams[fd], fd);
            close(g_savedStreams[fd]);
            g_savedStreams[fd] = -1;
        }
    }
    return 0;
}

// The pair of nulls marks the end of the list for the Lua library, which gets no length; new
// entries go above it. The same holds for the two lists below.
const luaL_Reg kNameServerMethods[] = {
    {"close", NameServerClose},
    {"names", NameServerNames},
    {"port", NameServerPort},
    {"queries", NameServerQueries},
    {"wait_queries", NameServerWaitQueries},
    {nullptr, nullptr},
};

const luaL_Reg kServerMethods[] = {
    {"accepted", ServerAccepted},
    {"close", ServerClose},
    {"close_client", ServerCloseClient},
    {"frames", ServerFrames},
    {"listen", ServerListen},
    {"pause", ServerPause},
    {"port", ServerPort},
    {"received", ServerReceived},
    {"refuse", ServerRefuse},
    {"send", ServerSend},
    {"stall", ServerStall},
    {"wait_accepted", ServerWaitAccepted},
    {"wait_bytes", ServerWaitBytes},
    {"wait_frames", ServerWaitFrames},
    {"wait_peer_close", ServerWaitPeerClose},
    {nullptr, nullptr},
};

const luaL_Reg kFunctions[] = {
    {"close_stream", CloseStream},         {"restore_streams", RestoreStreams}, {"server", ServerNew},
    {"silent_name_server", NameServerNew}, {"stream_open", StreamOpen},         {nullptr, nullptr},
};

// Both classes are registered before the function table is handed out, since ServerNew() and
// NameServerNew() look up the metatables by name. The table left on the stack is what the function
// returns to Lua.
int Register(lua_State* L)
{
    VesperTest::NewLuaClass(L, kServerType, kServerMethods, ServerClose);
    VesperTest::NewLuaClass(L, kNameServerType, kNameServerMethods, NameServerClose);
    luaL_newlib(L, kFunctions);
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(interactions_peers, Register)
