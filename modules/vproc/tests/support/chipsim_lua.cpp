// vproc_chipsim: the simulated chip's controls for script tests (test-only module).
//
//   local sim = require "vproc_chipsim"
//   sim.set_chip_id(0x0085)   -- or -1: silent
//   sim.set_funcs(n); sim.fail_funcs(on); sim.fail_next(skip, count); sim.clear_log()
//   sim.transactions(), sim.bytes(), sim.open_count(), sim.register(page, reg)
//   sim.shift_clocks(realtimeSeconds, monotonicSeconds)
//   sim.render() -> w, h; sim.pixel(x, y); sim.write_png(path) -> true or nil
//   local cap = sim.limit_file_size(n)   -- files this process writes stop at n bytes
//   cap:restore()                        -- also done by collection
#include "chipsim/testing/Control.h"
#include <stdint.h>
#include <string.h>

#include <new>

#include <vesper_luabind/Module.h>

#include "vesper_testsupport/FileSizeLimit.h"
#include "vesper_testsupport/LuaClass.h"

namespace {

// Exposes the simulated chip's C controls to Lua scripts as a table of plain functions. Each
// binding converts its Lua arguments, calls one control and pushes what it returns; the number
// returned to Lua is the count of pushed results. The settings live in the simulator and not in
// the Lua state, so a script has to undo what it changed. The file size limit is the one object
// with a lifetime: a userdata owns it until restore() or collection deletes it, and Open registers
// its class before a script can ask for one.
const char kLimitType[] = "vproc.chipsim.limit";

int SetChipId(lua_State* L)
{
    chipsim_set_chip_id(static_cast<int>(luaL_checkinteger(L, 1)));
    return 0;
}

int SetFuncs(lua_State* L)
{
    chipsim_set_funcs(static_cast<unsigned long>(luaL_checkinteger(L, 1)));
    return 0;
}

int FailFuncs(lua_State* L)
{
    // Lua counts only nil and false as false, so fail_funcs(0) turns the failure on and
    // fail_funcs() turns it off.
    chipsim_fail_funcs(lua_toboolean(L, 1));
    return 0;
}

int FailNext(lua_State* L)
{
    // The skip comes first: fail_next(1, 1) lets one transaction through and fails the one after
    // it, and fail_next(0, 0) cancels pending failures.
    chipsim_fail_next(static_cast<unsigned>(luaL_checkinteger(L, 1)),
                      static_cast<unsigned>(luaL_checkinteger(L, 2)));
    return 0;
}

int ClearLog(lua_State*)
{
    chipsim_clear_log();
    return 0;
}

int Transactions(lua_State* L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(chipsim_transaction_count()));
    return 1;
}

int Bytes(lua_State* L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(chipsim_byte_count()));
    return 1;
}

int OpenCount(lua_State* L)
{
    lua_pushinteger(L, chipsim_open_count());
    return 1;
}

int Register(lua_State* L)
{
    lua_pushinteger(
        L, static_cast<lua_Integer>(chipsim_register(static_cast<unsigned>(luaL_checkinteger(L, 1)),
                                                     static_cast<unsigned>(luaL_checkinteger(L, 2)))));
    return 1;
}

int ShiftClocks(lua_State* L)
{
    chipsim_shift_clocks(static_cast<long>(luaL_checkinteger(L, 1)),
                         static_cast<long>(luaL_checkinteger(L, 2)));
    return 0;
}

int Render(lua_State* L)
{
    unsigned w = 0, h = 0;
    // Both sizes start at zero, so the script gets 0, 0 if the render fills in nothing.
    chipsim_render(&w, &h);
    lua_pushinteger(L, w);
    lua_pushinteger(L, h);
    return 2;
}

// A coordinate the chip's unsigned one can hold, or -1: never cut to another point.
lua_Integer Coordinate(lua_State* L, int index)
{
    const lua_Integer v = luaL_checkinteger(L, index);
    // With a 32-bit unsigned, 4294967296 would be cut to 0 and name the first column; here it
    // becomes -1, while 4294967295 still passes.
    return v < 0 || v > static_cast<lua_Integer>(UINT32_MAX) ? -1 : v;
}

int Pixel(lua_State* L)
{
    const lua_Integer x = Coordinate(L, 1);
    const lua_Integer y = Coordinate(L, 2);
    // One bad coordinate is enough to answer -1 without asking the chip.
    lua_pushinteger(L,
                    x < 0 || y < 0 ? -1 : chipsim_pixel(static_cast<unsigned>(x), static_cast<unsigned>(y)));
    return 1;
}

int WritePng(lua_State* L)
{
    size_t length = 0;
    const char* path = luaL_checklstring(L, 1, &length);
    // A zero byte would end the path early: the file written would be another one.
    if (memchr(path, '\0', length) != nullptr || chipsim_write_png(path) != 0) {
        // A refused path and a failed write both give nil, so the script cannot tell them apart.
        lua_pushnil(L);
        return 1;
    }
    lua_pushboolean(L, 1);
    return 1;
}

int LimitFileSize(lua_State* L)
{
    const lua_Integer bytes = luaL_checkinteger(L, 1);
    // Checked before the cast to uint64_t, where -1 would turn into 18446744073709551615, in
    // effect no limit.
    luaL_argcheck(L, bytes >= 0, 1, "a size");
    auto** slot = static_cast<VesperTest::FileSizeLimit**>(lua_newuserdata(L, sizeof(void*)));
    *slot = nullptr;
    // The metatable goes on while the slot is still null. From here on collection can free
    // whatever the slot holds, and deleting null does nothing.
    luaL_setmetatable(L, kLimitType);
    *slot = new (std::nothrow) VesperTest::FileSizeLimit(static_cast<uint64_t>(bytes));
    if (*slot == nullptr || !(*slot)->Ok()) {
        // luaL_error does not return, so the object is deleted first, and the slot is cleared so
        // that collection does not delete it again.
        delete *slot;
        *slot = nullptr;
        return luaL_error(L, "cannot limit the file size");
    }
    return 1;
}

// restore() and __gc: the limit goes (nothing the second time).
int LimitRestore(lua_State* L)
{
    // Raises a Lua error for a value of another type, so the delete below only sees a slot of this
    // class.
    auto** slot = static_cast<VesperTest::FileSizeLimit**>(luaL_checkudata(L, 1, kLimitType));
    delete *slot;
    *slot = nullptr;
    return 0;
}

int Open(lua_State* L)
{
    static const luaL_Reg limitMethods[] = {{"restore", LimitRestore}, {nullptr, nullptr}};
    // LimitRestore serves as the method and as the finaliser, which is why it must bear running
    // twice on one object.
    VesperTest::NewLuaClass(L, kLimitType, limitMethods, LimitRestore);
    static const luaL_Reg functions[] = {{"bytes", Bytes},
                                         {"clear_log", ClearLog},
                                         {"fail_funcs", FailFuncs},
                                         {"fail_next", FailNext},
                                         {"limit_file_size", LimitFileSize},
                                         {"open_count", OpenCount},
                                         {"pixel", Pixel},
                                         {"register", Register},
                                         {"render", Render},
                                         {"set_chip_id", SetChipId},
                                         {"set_funcs", SetFuncs},
                                         {"shift_clocks", ShiftClocks},
                                         {"transactions", Transactions},
                                         {"write_png", WritePng},
                                         {nullptr, nullptr}};
    luaL_newlib(L, functions);
    // A plain value read once when the module loads, not a function to call.
    lua_pushboolean(L, chipsim_active());
    lua_setfield(L, -2, "active");
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(vproc_chipsim, Open)
