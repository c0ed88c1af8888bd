// For the test-only Lua modules: the metatable of a userdata type whose methods are looked
// up through "__index" and whose "__gc" frees what the userdata holds. Header-only; the
// including module brings the Lua headers (through vesper_luabind) and the Lua symbols.
#pragma once

#include <vesper_luabind/LuaInclude.h>

namespace VesperTest {

// Registers the metatable `type` (luaL_newmetatable) with `methods` as its "__index" table
// and `gc` as its "__gc"; leaves the stack as it was.
inline void NewLuaClass(lua_State* L, const char* type, const luaL_Reg* methods, lua_CFunction gc)
{
    luaL_newmetatable(L, type);
    lua_newtable(L);
    luaL_setfuncs(L, methods, 0);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
}

}  // namespace VesperTest
