// Closing a Lua state whose scripts left tests running and links holding pipes: lua_close
// collects them, which stops and joins every worker and engine thread, and nothing is
// left behind, over many states. Runs the module inside a native host so that no shell or
// interpreter stands between the test and the state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vesper_luabind/Module.h>

#include "Module.h"
#include "vesper_testsupport/Process.h"
#include "vesper_testsupport/WaitUntil.h"

namespace {

const char kScript[] = R"(
    local L = LINKMESH
    local o = L.bonding_options()
    o.crypto_password = PASSWORD
    local recv = L.create_test_recv()
    local port = recv:add_listener("127.0.0.1", 0)
    recv:start(o)
    local send = L.create_test_send()
    send:add_client_pipe(1, "127.0.0.1", port, nil)
    send:add_client_pipe(1, "127.0.0.1", port, "127.0.0.1")
    send:start(o)
    local link = L.create_new()
    link:add_listener("127.0.0.1", 0)
    link:add_client_pipe(1, "127.0.0.1", port, nil)
    KEEP = { send, recv, link, link:get_pipe_info(1) }
)";

void RunAndClose(const char* password)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // What require does through the module's entry point.
    ASSERT_EQ(0, VESPERLIB::LuaBinding::openModule(L, &Linkmesh::RegisterInterface));
    lua_pushstring(L, password);
    lua_setglobal(L, "PASSWORD");
    ASSERT_EQ(LUA_OK, luaL_dostring(L, kScript)) << lua_tostring(L, -1);
    lua_close(L);
}

TEST(StateClose, RunningTestsEndWithTheirStateAndLeaveNothing)
{
    RunAndClose("");  // first use: the log, the sodium set-up
    const int fds = VesperTest::OpenFdCount();
    const int threads = VesperTest::ThreadCount();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        RunAndClose(i % 10 == 0 ? "close" : "");
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(fds, VesperTest::OpenFdCount());
    // A joined thread leaves the process's task list a moment after the join returns.
    VesperTest::WaitUntil([&] { return VesperTest::ThreadCount() == threads; }, 2000,
                          std::chrono::milliseconds(10));
    EXPECT_EQ(threads, VesperTest::ThreadCount());
    EXPECT_LT(took, std::chrono::seconds(30)) << "closing never waits long";
}

}  // namespace
