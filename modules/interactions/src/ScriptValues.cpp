#include "ScriptValues.h"

#include <cstdio>

#include <vesper_luabind/Errors.h>

#include "Log.h"

namespace Interactions {

int32_t IntegerField(lua_State* L, int index, int argument, const char* field, int32_t fallback)
{
    const int type = lua_type(L, index);
    if (type != LUA_TNUMBER && type != LUA_TSTRING) {
        return fallback;
    }
    int isInteger = 0;
    const lua_Integer value = lua_tointegerx(L, index, &isInteger);
    if (!isInteger) {
        // The same texts as luaL_checkinteger, after the field's name.
        if (lua_isnumber(L, index)) {
            VESPERLIB::LuaBinding::argError(
                L, argument, lua_pushfstring(L, "field '%s': number has no integer representation", field));
        } else {
            VESPERLIB::LuaBinding::argError(
                L, argument,
                lua_pushfstring(L, "field '%s': number expected, got %s", field, luaL_typename(L, index)));
        }
        return fallback;  // not reached
    }
    // Cut to the 32 bits of the wire field.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

FieldValue TextField(lua_State* L, int index)
{
    FieldValue v;
    const int type = lua_type(L, index);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t length = 0;
        // The pointer belongs to Lua and holds only while the string stays on the stack; the
        // length is kept because Lua strings may contain zero bytes.
        v.text = lua_tolstring(L, index, &length);
        v.length = length;
        v.kind = FieldValue::Kind::Text;
    }
    return v;
}

namespace {

// The result of the script's tostring on the value, pushed.
const char* PushToString(lua_State* L, int index)
{
    // Made absolute because the pushes below would shift a relative index such as -1.
    index = lua_absindex(L, index);
    lua_getglobal(L, "tostring");
    if (lua_isfunction(L, -1)) {
        lua_pushvalue(L, index);
        lua_call(L, 1, 1);
        if (lua_type(L, -1) == LUA_TSTRING) {
            return lua_tostring(L, -1);
        }
    }
    // Drops either a global that is not a function or a result that is not a string, so that the
    // fallback also leaves just one value.
    lua_pop(L, 1);
    return luaL_tolstring(L, index, nullptr);
}

// The rendering on the top of the stack, replaced by its shown form when it holds
// control characters (see Shown in Log.h).
const char* ShowTop(lua_State* L)
{
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    if (!NeedsShowing(text, length)) {
        return text;
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    char shown[kShownByteMax];
    for (size_t i = 0; i < length; ++i) {
        luaL_addlstring(&b, shown, ShowByte(static_cast<unsigned char>(text[i]), shown));
    }
    luaL_pushresult(&b);
    lua_remove(L, -2);
    return lua_tostring(L, -1);
}

const char* PushRawRendering(lua_State* L, int index)
{
    index = lua_absindex(L, index);
    const char* prefix = nullptr;
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        return lua_pushliteral(L, "nil");
    case LUA_TBOOLEAN:
        return lua_pushstring(L, lua_toboolean(L, index) ? "true" : "false");
    case LUA_TNUMBER: {
        char text[64];
        snprintf(text, sizeof text, "%g", static_cast<double>(lua_tonumber(L, index)));
        return lua_pushstring(L, text);
    }
    case LUA_TSTRING: {
        luaL_Buffer b;
        luaL_buffinit(L, &b);
        luaL_addchar(&b, '"');
        lua_pushvalue(L, index);
        luaL_addvalue(&b);
        luaL_addchar(&b, '"');
        luaL_pushresult(&b);
        return lua_tostring(L, -1);
    }
    case LUA_TTABLE:
        prefix = "table: ";
        break;
    case LUA_TFUNCTION:
        prefix = "function: ";
        break;
    case LUA_TUSERDATA:
        prefix = "userdata: ";
        break;
    case LUA_TTHREAD:
        prefix = "thread: ";
        break;
    case LUA_TLIGHTUSERDATA:
        prefix = "lightuserdata: ";
        break;
    default:
        return lua_pushliteral(L, "unknown");
    }
    lua_pushstring(L, prefix);
    PushToString(L, index);
    lua_concat(L, 2);
    return lua_tostring(L, -1);
}

}  // namespace

const char* PushRendering(lua_State* L, int index)
{
    PushRawRendering(L, index);
    return ShowTop(L);
}

}  // namespace Interactions
