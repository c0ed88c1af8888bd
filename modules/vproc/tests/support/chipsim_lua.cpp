// vproc_chipsim: the simulated chip's controls for script tests (test-only module).
//
//   local sim = require "vproc_chipsim"
//   sim.set_chip_id(0x0085)   -- or -1: silent
//   sim.set_funcs(n); sim.fail_funcs(on); sim.fail_next(skip, count); sim.clear_log()
//   sim.transactions(), sim.bytes(), sim.open_count(), sim.register(page, reg)
//   sim.shift_clocks(realtimeSeconds, monotonicSeconds)
//   sim.render() -> w, h; sim.pixel(x, y); sim.write_png(path) -> true or nil
#include <chipsim/chipsim.h>

#include <vesper_luabind/Module.h>

namespace {

// Lets Lua scripts steer the simulated chip and look at what it recorded or drew. The wrappers
// read their arguments from the Lua stack, make one chipsim call, push the results and return how
// many they pushed, which is the count Lua hands to the script. They keep no state of their own,
// so a setting made here acts on the same simulated chip as the code under test in this process.
// Open gathers them in the module table.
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
    // Lua truth applies: 0 counts as true, so a script must pass false, nil or nothing to switch
    // the failure off.
    chipsim_fail_funcs(lua_toboolean(L, 1));
    return 0;
}

int FailNext(lua_State* L)
{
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
    // The result of the render call is not passed on; starting from zero gives the script 0, 0 if
    // no size is filled in.
    unsigned w = 0, h = 0;
    chipsim_render(&w, &h);
    lua_pushinteger(L, w);
    lua_pushinteger(L, h);
    return 2;
}

int Pixel(lua_State* L)
{
    lua_pushinteger(L, chipsim_pixel(static_cast<unsigned>(luaL_checkinteger(L, 1)),
                                     static_cast<unsigned>(luaL_checkinteger(L, 2))));
    return 1;
}

int WritePng(lua_State* L)
{
    const char* path = luaL_checkstring(L, 1);
    // A failed write comes back as nil rather than as a Lua error, so the script has to test the
    // result.
    if (chipsim_write_png(path) != 0) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushboolean(L, 1);
    return 1;
}

int Open(lua_State* L)
{
    static const luaL_Reg functions[] = {{"bytes", Bytes},
                                         {"clear_log", ClearLog},
                                         {"fail_funcs", FailFuncs},
                                         {"fail_next", FailNext},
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
    // luaL_newlib sizes the table from the array type, so functions must stay an array and keep
    // its null entry last.
    luaL_newlib(L, functions);
    // Evaluated once at load: active is a plain boolean field, not a function like its neighbours.
    lua_pushboolean(L, chipsim_active());
    lua_setfield(L, -2, "active");
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(vproc_chipsim, Open)
