// vesper_testkit: what every component's script tests need from the process they run in.
//
//   local kit = require "vesper_testkit"
//   local cap = kit.capture("stderr")   -- or "stdout", or a descriptor number
//   ...                                 -- code that logs
//   local text = cap:text()             -- everything written so far
//   cap:restore()                       -- also done by collection
//   kit.open_fds(), kit.fd_targets(), kit.threads(), kit.rss_kib()
//   kit.thread_ids()                    -- { [tid] = true, ... }
//   kit.sleep_ms(n), kit.monotonic_ms()
//   kit.sanitizer()                     -- "address", "thread" or nil
//
// Test-only module; never installed.
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include <vesper_luabind/Module.h>

#include "vesper_testsupport/FdCapture.h"
#include "vesper_testsupport/LuaClass.h"
#include "vesper_testsupport/Process.h"

namespace {

const char kCaptureType[] = "vesper.testkit.capture";

VesperTest::FdCapture*& CaptureSlot(lua_State* L)
{
    return *static_cast<VesperTest::FdCapture**>(luaL_checkudata(L, 1, kCaptureType));
}

int Capture(lua_State* L)
{
    int fd = -1;
    if (lua_type(L, 1) == LUA_TSTRING) {
        const char* name = lua_tostring(L, 1);
        if (strcmp(name, "stdout") == 0) {
            fd = STDOUT_FILENO;
        } else if (strcmp(name, "stderr") == 0) {
            fd = STDERR_FILENO;
        } else {
            return luaL_argerror(L, 1, "'stdout', 'stderr' or a descriptor");
        }
    } else {
        fd = static_cast<int>(luaL_checkinteger(L, 1));
    }
    auto** slot = static_cast<VesperTest::FdCapture**>(lua_newuserdata(L, sizeof(VesperTest::FdCapture*)));
    *slot = nullptr;
    luaL_setmetatable(L, kCaptureType);
    *slot = new (std::nothrow) VesperTest::FdCapture(fd);
    if (*slot == nullptr || !(*slot)->Ok()) {
        delete *slot;
        *slot = nullptr;
        return luaL_error(L, "cannot capture descriptor %d", fd);
    }
    return 1;
}

int CaptureText(lua_State* L)
{
    VesperTest::FdCapture* capture = CaptureSlot(L);
    if (capture == nullptr) {
        lua_pushliteral(L, "");
        return 1;
    }
    {
        const std::string text = capture->Text();
        lua_pushlstring(L, text.data(), text.size());
    }
    return 1;
}

int CaptureRestore(lua_State* L)
{
    VesperTest::FdCapture*& capture = CaptureSlot(L);
    if (capture != nullptr) {
        capture->Restore();
    }
    return 0;
}

int CaptureGc(lua_State* L)
{
    VesperTest::FdCapture*& capture = CaptureSlot(L);
    delete capture;
    capture = nullptr;
    return 0;
}

int OpenFds(lua_State* L)
{
    lua_pushinteger(L, VesperTest::OpenFdCount());
    return 1;
}

int FdTargets(lua_State* L)
{
    lua_newtable(L);
    {
        const std::vector<std::string> targets = VesperTest::OpenFdTargets();
        lua_Integer i = 0;
        for (const std::string& target : targets) {
            lua_pushlstring(L, target.data(), target.size());
            lua_rawseti(L, -2, ++i);
        }
    }
    return 1;
}

int Threads(lua_State* L)
{
    lua_pushinteger(L, VesperTest::ThreadCount());
    return 1;
}

// The set of the process's thread ids ({ [tid] = true }), for following particular threads.
int ThreadIds(lua_State* L)
{
    lua_newtable(L);
    {
        const std::vector<int> ids = VesperTest::ThreadIds();
        for (int id : ids) {
            lua_pushboolean(L, 1);
            lua_rawseti(L, -2, id);
        }
    }
    return 1;
}

// "address" or "thread" when the test support is built with a sanitizer, whose quarantine
// and shadow memory make resident size no measure of leaks (the sanitizer checks those
// itself); nil otherwise.
int Sanitizer(lua_State* L)
{
#if defined(__SANITIZE_ADDRESS__)
    lua_pushliteral(L, "address");
#elif defined(__SANITIZE_THREAD__)
    lua_pushliteral(L, "thread");
#else
    lua_pushnil(L);
#endif
    return 1;
}

int RssKib(lua_State* L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(VesperTest::ResidentKiB()));
    return 1;
}

int SleepMs(lua_State* L)
{
    const lua_Integer ms = luaL_checkinteger(L, 1);
    if (ms > 0) {
        timespec left{};
        left.tv_sec = static_cast<time_t>(ms / 1000);
        left.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
    }
    return 0;
}

int MonotonicMs(lua_State* L)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    lua_pushinteger(L, static_cast<lua_Integer>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    return 1;
}

int Register(lua_State* L)
{
    static const luaL_Reg captureMethods[] = {
        {"text", CaptureText}, {"restore", CaptureRestore}, {nullptr, nullptr}};
    VesperTest::NewLuaClass(L, kCaptureType, captureMethods, CaptureGc);

    static const luaL_Reg functions[] = {{"capture", Capture},          {"fd_targets", FdTargets},
                                         {"monotonic_ms", MonotonicMs}, {"open_fds", OpenFds},
                                         {"rss_kib", RssKib},           {"sanitizer", Sanitizer},
                                         {"sleep_ms", SleepMs},         {"thread_ids", ThreadIds},
                                         {"threads", Threads},          {nullptr, nullptr}};
    luaL_newlib(L, functions);
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(vesper_testkit, Register)
