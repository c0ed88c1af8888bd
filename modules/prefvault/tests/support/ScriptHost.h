// A Lua state with the prefvault module loaded, as a host process runs it.
#pragma once

#include <lua.hpp>

#include <string>

#include "prefvault/LuaConfigure.h"

namespace PrefvaultTest {

class ScriptHost {
public:
    ScriptHost()
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushcfunction(L, &::luaopen_prefvault);
        lua_call(L, 0, 0);
    }
    ~ScriptHost() { lua_close(L); }
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // Runs a chunk; "" when it ran, otherwise its error text.
    std::string Run(const std::string& code)
    {
        if (luaL_dostring(L, code.c_str()) != 0) {
            std::string error = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "(no message)";
            lua_pop(L, 1);
            return error;
        }
        return "";
    }
    // tostring() of an expression, or "error: ..." when it raised.
    std::string Eval(const std::string& expression)
    {
        std::string code = "return tostring(" + expression + ")";
        if (luaL_dostring(L, code.c_str()) != 0) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + error;
        }
        std::string out = lua_tostring(L, -1);
        lua_pop(L, 1);
        return out;
    }

    lua_State* L;
};

}  // namespace PrefvaultTest
