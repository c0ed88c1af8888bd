#include "Declaration.h"

namespace VESPERLIB {
namespace Prefvault {

namespace {

int ProtectedGet(lua_State* L)
{
    lua_gettable(L, 1);
    return 1;
}

void RecordTypeError(lua_State* L, int index, const char* expected)
{
    RecordFailure(std::string("bad argument #1 to 'InstanceOf' (") + expected + " expected, got " +
                  luaL_typename(L, index) + ")");
}

}  // namespace

void RecordFailure(const std::string& message)
{
    ParseContext* context = CurrentParse();
    if (context != nullptr && context->error.empty()) {
        context->error = message;
    }
}

bool ParseFailed()
{
    ParseContext* context = CurrentParse();
    return context != nullptr && context->Failed();
}

void GetField(lua_State* L, int table, const char* key)
{
    table = lua_absindex(L, table);
    if (ParseFailed() || !lua_checkstack(L, 4)) {
        lua_pushnil(L);
        return;
    }
    if (lua_type(L, table) == LUA_TTABLE && !luaL_getmetafield(L, table, "__index")) {
        lua_getfield(L, table, key);  // a plain table: no metamethod can run
        return;
    }
    if (lua_type(L, table) == LUA_TTABLE) {
        lua_pop(L, 1);  // the __index field pushed by luaL_getmetafield
    }
    lua_pushcfunction(L, &ProtectedGet);
    lua_pushvalue(L, table);
    lua_pushstring(L, key);
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
        const char* message = lua_tostring(L, -1);
        RecordFailure(message != nullptr ? message : "error in a declaration table");
        lua_pop(L, 1);
        lua_pushnil(L);
    }
}

bool ToInteger(lua_State* L, int index, lua_Integer& out)
{
    int isInteger = 0;
    lua_Integer value = lua_tointegerx(L, index, &isInteger);
    if (isInteger) {
        out = value;
        return true;
    }
    if (lua_isnumber(L, index)) {
        RecordFailure("bad argument #1 to 'InstanceOf' (number has no integer representation)");
    } else {
        RecordTypeError(L, index, "number");
    }
    return false;
}

bool ToNumber(lua_State* L, int index, double& out)
{
    int isNumber = 0;
    lua_Number value = lua_tonumberx(L, index, &isNumber);
    if (isNumber) {
        out = static_cast<double>(value);
        return true;
    }
    RecordTypeError(L, index, "number");
    return false;
}

bool TextOf(lua_State* L, int index, std::string& out)
{
    int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        return false;
    }
    lua_pushvalue(L, index);
    std::size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    out.assign(text, length);
    lua_pop(L, 1);
    return true;
}

bool ToName(lua_State* L, int index, std::string& out)
{
    if (TextOf(L, index, out)) {
        return true;
    }
    RecordTypeError(L, index, "string");
    return false;
}

}  // namespace Prefvault
}  // namespace VESPERLIB
