// Script errors of the binding layer, worded and placed as Lua's own: "p.lua:3: bad argument
// #2 to 'mtu' (number expected, got string)".
//
// Lua's luaL_argerror names the function after the call site and places the error at the
// caller's line. Both are lost when the layer itself calls the function: a property setter
// runs below the class's "__newindex" (called from native code, it has no call-site name and
// its caller has no line). The layer therefore keeps the name it registered each function
// under, and a mark on its own lookup functions, in a table of the registry (weak keys,
// per module like every key of the layer). When an argument is refused:
//
// - the name is the call site's, as Lua gives it (a method call does not count the object,
//   and a bad object is "calling 'X' on bad self"); without one, the registered name;
// - the position is the caller's line; a lookup function of the layer in between is passed
//   over, so a setter's error stands at the line of the assignment. A function called from
//   native code (pcall) has no position, as in Lua.
//
// The checks below give luaL_checkinteger's, luaL_checknumber's and luaL_checklstring's texts
// exactly, with one difference that keeps the layer's messages as they always were: the
// "__name" of the layer's class tables (which print shows) is not used for the actual type,
// an object stays "userdata" there as in the layer's own "%s expected, got %s".
//
// Every function here raises a Lua error: nothing with a destructor may be alive in the
// frames between the caller and the protected call that catches it.
#pragma once

#include "ClassInfo.h"
#include "LuaInclude.h"

#include <cstdarg>
#include <cstring>

namespace VESPERLIB {
namespace LuaBinding {
namespace detail {

inline const void* getFunctionNamesKey()
{
    static char value;
    return &value;
}

// Pushes the table of registered function names, made on first use.
inline void pushFunctionNames(lua_State* L)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, getFunctionNamesKey()) == LUA_TTABLE) {
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, getFunctionNamesKey());
}

// Stack on top: a function, which stays. Records `name` as its registered name, or, for a
// null name, marks it as one of the layer's lookup functions.
inline void recordFunctionName(lua_State* L, const char* name)
{
    pushFunctionNames(L);
    lua_pushvalue(L, -2);
    if (name != nullptr) {
        lua_pushstring(L, name);
    } else {
        lua_pushboolean(L, 1);
    }
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Stack on top: a function, replaced by what is recorded for it (a name, true for a lookup
// function, nil); returns that value's type.
inline int replaceByFunctionRecord(lua_State* L)
{
    pushFunctionNames(L);
    lua_insert(L, -2);
    const int type = lua_rawget(L, -2);
    lua_remove(L, -2);
    return type;
}

}  // namespace detail

// Pushes "chunk:line: " of the script line that led to the running native function (see
// above), or "".
inline void pushWhere(lua_State* L)
{
    lua_Debug ar;
    for (int level = 1; lua_getstack(L, level, &ar) != 0; ++level) {
        lua_getinfo(L, "Slf", &ar);
        if (ar.currentline > 0) {
            lua_pop(L, 1);
            lua_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
            return;
        }
        const bool lookup =
            std::strcmp(ar.what, "C") == 0 && detail::replaceByFunctionRecord(L) == LUA_TBOOLEAN;
        lua_pop(L, 1);
        if (!lookup) {
            break;
        }
    }
    lua_pushliteral(L, "");
}

// Raises the formatted text, placed as above (luaL_error's counterpart).
inline int scriptError(lua_State* L, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    pushWhere(L);
    lua_pushvfstring(L, format, args);
    va_end(args);
    lua_concat(L, 2);
    return lua_error(L);
}

// Raises "bad argument #arg to 'name' (message)" for the running native function
// (luaL_argerror's counterpart).
inline int argError(lua_State* L, int arg, const char* message)
{
    lua_Debug ar;
    if (lua_getstack(L, 0, &ar) == 0) {
        return scriptError(L, "bad argument #%d (%s)", arg, message);
    }
    lua_getinfo(L, "nf", &ar);
    if (ar.namewhat != nullptr && std::strcmp(ar.namewhat, "method") == 0) {
        --arg;
        if (arg == 0) {
            return scriptError(L, "calling '%s' on bad self", ar.name);
        }
    }
    const char* name = ar.name;
    if (name == nullptr) {
        name = detail::replaceByFunctionRecord(L) == LUA_TSTRING ? lua_tostring(L, -1) : "?";
    }
    return scriptError(L, "bad argument #%d to '%s' (%s)", arg, name, message);
}

// Raises "<expected> expected, got <actual>" as the argument error of slot `arg`.
inline int typeError(lua_State* L, int arg, const char* expected)
{
    const char* actual = nullptr;
    if (luaL_getmetafield(L, arg, "__name") == LUA_TSTRING) {
        // The class tables of the layer carry their identity mark.
        lua_getmetatable(L, arg);
        const bool ours = lua_rawgetp(L, -1, getIdentityKey()) == LUA_TBOOLEAN;
        lua_pop(L, 2);
        if (!ours) {
            actual = lua_tostring(L, -1);
        }
    }
    if (actual == nullptr) {
        actual = lua_type(L, arg) == LUA_TLIGHTUSERDATA ? "light userdata" : luaL_typename(L, arg);
    }
    return argError(L, arg, lua_pushfstring(L, "%s expected, got %s", expected, actual));
}

inline lua_Integer checkInteger(lua_State* L, int arg)
{
    int isInteger = 0;
    const lua_Integer value = lua_tointegerx(L, arg, &isInteger);
    if (isInteger == 0) {
        if (lua_isnumber(L, arg)) {
            argError(L, arg, "number has no integer representation");
        } else {
            typeError(L, arg, "number");
        }
    }
    return value;
}

inline lua_Number checkNumber(lua_State* L, int arg)
{
    int isNumber = 0;
    const lua_Number value = lua_tonumberx(L, arg, &isNumber);
    if (isNumber == 0) {
        typeError(L, arg, "number");
    }
    return value;
}

// A string, or a number converted in place to its text.
inline const char* checkString(lua_State* L, int arg, size_t* length = nullptr)
{
    const char* text = lua_tolstring(L, arg, length);
    if (text == nullptr) {
        typeError(L, arg, "string");
    }
    return text;
}

// As checkString; nil or an absent argument gives `fallback`.
inline const char* optString(lua_State* L, int arg, const char* fallback, size_t* length = nullptr)
{
    if (lua_isnoneornil(L, arg)) {
        if (length != nullptr) {
            *length = fallback != nullptr ? std::strlen(fallback) : 0;
        }
        return fallback;
    }
    return checkString(L, arg, length);
}

}  // namespace LuaBinding
}  // namespace VESPERLIB
