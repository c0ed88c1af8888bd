// Small raw-access helpers. The layer's own tables are their own metatables, with "__index"
// pointing at the layer's lookup functions, so every access to them must be raw.
#pragma once

#include "../LuaInclude.h"

#include <exception>
#include <utility>

namespace VESPERLIB {
namespace LuaBinding {

inline bool isfulluserdata(lua_State* L, int index)
{
    return lua_type(L, index) == LUA_TUSERDATA;
}

namespace detail {

// Pushes t[name] of the table at `index`, raw.
inline int rawgetfield(lua_State* L, int index, const char* name)
{
    index = lua_absindex(L, index);
    lua_pushstring(L, name);
    return lua_rawget(L, index);
}

// t[name] = top of stack (popped), raw.
inline void rawsetfield(lua_State* L, int index, const char* name)
{
    index = lua_absindex(L, index);
    lua_pushstring(L, name);
    lua_insert(L, -2);
    lua_rawset(L, index);
}

// Thrown when a protected step of the layer failed with a Lua error whose object is on top of
// the stack; callProtected raises that object once the native frames are unwound. Not a
// std::exception, so that no handler that turns those into texts takes it.
struct RaisedError {};

inline int pushTextUnprotected(lua_State* L)
{
    lua_pushstring(L, static_cast<const char*>(lua_touserdata(L, 1)));
    return 1;
}

// Pushes a copy of `text` without raising: when the copy cannot be made (out of memory) the
// pushed value is the error object of that failure instead.
inline void pushTextProtected(lua_State* L, const char* text)
{
    lua_pushcfunction(L, &pushTextUnprotected);
    lua_pushlightuserdata(L, const_cast<char*>(text));
    lua_pcall(L, 1, 1, 0);
}

// Runs the native part of a call. A std::exception thrown by it does not cross into Lua:
// its text is pushed while the exception is handled and raised as a Lua error once the
// handler (and with it the exception object) is gone; that push cannot raise inside the
// handler, which would leave the exception object behind. A RaisedError's Lua error object is
// already on top and is raised as it is. Only these two are caught: under a host whose Lua is
// built as C++ its own errors are throws of another type, and those must travel on untouched.
template <class Fn>
inline int callProtected(lua_State* L, Fn&& fn)
{
    bool failed = false;
    int results = 0;
    try {
        results = std::forward<Fn>(fn)();
    } catch (const RaisedError&) {
        failed = true;
    } catch (const std::exception& e) {
        failed = true;
        lua_settop(L, 0);
        pushTextProtected(L, e.what());
    }
    if (failed) {
        return lua_error(L);
    }
    return results;
}

}  // namespace detail

// For entry points: runs a registration (or any native code) so that a std::exception it
// throws reaches Lua as an error with its text.
using detail::callProtected;

}  // namespace LuaBinding
}  // namespace VESPERLIB
