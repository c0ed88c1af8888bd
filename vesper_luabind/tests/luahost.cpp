// A minimal Lua host for the tests. Linked with the C++ build of Lua (liblua5.3-c++, where
// Lua's errors are C++ throws of Lua's own type) it is luabind_cxxhost; linked with the C
// build it is luabind_chost. Runs a Lua file with arguments, as lua5.3 does:
//   luabind_cxxhost script.lua [args...]
// The script's arguments are in the global "arg" and in "..."; the exit status is 0 when the
// script ran to its end (or called os.exit(true)), 1 otherwise.
#include <vesper_luabind/LuaInclude.h>

#include <cstdio>

namespace {

int traceback(lua_State* L)
{
    const char* message = lua_tostring(L, 1);
    luaL_traceback(L, L, message ? message : "(error object is not a string)", 1);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s script.lua [args...]\n", argv[0]);
        return 1;
    }
    lua_State* L = luaL_newstate();
    if (L == nullptr) {
        std::fprintf(stderr, "cannot create a Lua state\n");
        return 1;
    }
    luaL_openlibs(L);

    lua_createtable(L, argc, 1);
    for (int i = 0; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - 1);
    }
    lua_setglobal(L, "arg");

    lua_pushcfunction(L, &traceback);
    int status = luaL_loadfile(L, argv[1]);
    if (status == LUA_OK) {
        for (int i = 2; i < argc; ++i) {
            lua_pushstring(L, argv[i]);
        }
        status = lua_pcall(L, argc - 2, 0, 1);
    }
    if (status != LUA_OK) {
        const char* message = lua_tostring(L, -1);
        std::fprintf(stderr, "%s: %s\n", argv[0], message ? message : "(error object is not a string)");
    }
    lua_close(L);
    return status == LUA_OK ? 0 : 1;
}
