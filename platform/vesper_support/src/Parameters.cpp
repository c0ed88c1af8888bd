/*
 * Walks a Lua table with lua_next to fill a map, and writes a map back into a table with raw sets.
 * The LuaRef overloads push their table, run the stack-index overloads on slot -1 and pop it
 * again. Entries whose key or value has no matching form are passed over without an error.
 */
#include "vesper_support/Parameters.h"

#include "Internal.h"

#include <climits>

#include <vesper_luabind/LuaInclude.h>

namespace VESPERLIB {
namespace LuaBinding {

namespace {

// The text of a key without changing the key on the stack (lua_tolstring would convert a
// number key in place and break lua_next).
bool KeyText(lua_State* L, int index, std::string& out)
{
    int type = lua_type(L, index);
    if (type == LUA_TSTRING) {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        out.assign(text, length);
        return true;
    }
    if (type == LUA_TNUMBER) {
        lua_pushvalue(L, index);
        std::size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        out.assign(text, length);
        lua_pop(L, 1);
        return true;
    }
    return false;
}

bool ToSmartValue(lua_State* L, int index, SmartValue& out)
{
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
        // An integer outside the int range falls through to the double below: 5 stays an integer,
        // 3000000000 becomes 3000000000.0.
        if (lua_isinteger(L, index)) {
            lua_Integer whole = lua_tointeger(L, index);
            if (whole >= INT_MIN && whole <= INT_MAX) {
                out = static_cast<int>(whole);
                return true;
            }
        }
        out = static_cast<double>(lua_tonumber(L, index));
        return true;
    case LUA_TSTRING:
        // SetText measures with strlen, so a string value is cut at an embedded NUL, while KeyText
        // keeps such a key whole.
        SmartValueAccess::SetText(out, lua_tostring(L, index));
        return true;
    case LUA_TBOOLEAN:
        out = lua_toboolean(L, index) ? 1 : 0;
        return true;
    default:
        return false;
    }
}

}  // namespace

void PushSmartValue(lua_State* L, const SmartValue& value)
{
    if (value.IsInt()) {
        lua_pushinteger(L, static_cast<lua_Integer>(static_cast<int>(value)));
    } else if (value.IsDouble()) {
        lua_pushnumber(L, static_cast<lua_Number>(static_cast<double>(value)));
    } else {
        lua_pushstring(L, SmartValueAccess::Text(value));
    }
}

int LuaTableToParameters(lua_State* L, int index, std::map<std::string, SmartValue>& out)
{
    if (lua_type(L, index) != LUA_TTABLE) {
        return 0;
    }
    // The loop pushes keys and values, after which a relative index such as -1 would name another
    // slot.
    int table = lua_absindex(L, index);
    int added = 0;
    std::string key;
    SmartValue value;
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        if (KeyText(L, -2, key) && ToSmartValue(L, -1, value)) {
            out[key] = value;
            // Counts entries, not distinct keys: the number 7 and the string "7" share one map key
            // but add 2 here.
            ++added;
        }
        // Drops the value but leaves the key, from which lua_next finds the next entry.
        lua_pop(L, 1);
    }
    return added;
}

void ParametersToLuaTable(lua_State* L, const std::map<std::string, SmartValue>& in, int index)
{
    int table = lua_absindex(L, index);
    for (const auto& entry : in) {
        lua_pushlstring(L, entry.first.data(), entry.first.size());
        PushSmartValue(L, entry.second);
        // Bypasses __newindex and pops both key and value, so the stack is level for the next
        // entry.
        lua_rawset(L, table);
    }
}

int LuaTableToParameters(lua_State* L, LuaRef& table, std::map<std::string, SmartValue>& out)
{
    table.push(L);
    int added = LuaTableToParameters(L, -1, out);
    lua_pop(L, 1);
    return added;
}

void ParametersToLuaTable(lua_State* L, std::map<std::string, SmartValue>& in, LuaRef& table)
{
    table.push(L);
    // lua_rawset needs a real table, so for another kind of value nothing is written.
    if (lua_type(L, -1) == LUA_TTABLE) {
        ParametersToLuaTable(L, static_cast<const std::map<std::string, SmartValue>&>(in), -1);
    }
    lua_pop(L, 1);
}

}  // namespace LuaBinding
}  // namespace VESPERLIB
