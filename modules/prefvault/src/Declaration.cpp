#include "Declaration.h"

#include <cstring>
#include <vector>

#include "LuaCode.h"

namespace VESPERLIB {
namespace Prefvault {

namespace {

// Protected: t[key] of the table in slot 1, `key` a C string in slot 2 (light userdata). The
// key becomes a Lua string in here, so that running out of memory then is caught as well.
int ProtectedGet(lua_State* L)
{
    const char* key = static_cast<const char*>(lua_touserdata(L, 2));
    lua_settop(L, 1);
    lua_getfield(L, 1, key);
    return 1;
}

// The step of a path to a member or an instance of `name`: ".name" for a Lua name, "[3]"
// for an integer, a quoted index for anything else.
void AppendNameStep(std::string& path, const std::string& name, bool plain)
{
    if (plain) {
        path += '.';
        path += name;
    } else if (LuaCode::IsCanonicalInteger(name)) {
        path += '[';
        path += name;
        path += ']';
    } else {
        path += LuaCode::KeyIndex(name);
    }
}

// The step of a path to the entry whose key is at `index`.
void AppendKeyStep(lua_State* L, std::string& path, int index)
{
    std::string text;
    switch (lua_type(L, index)) {
    case LUA_TSTRING:
        TextOf(L, index, text);
        AppendNameStep(path, text, LuaCode::IsIdentifier(text));
        break;
    case LUA_TNUMBER:
        TextOf(L, index, text);
        path += '[' + text + ']';
        break;
    case LUA_TBOOLEAN:
        path += lua_toboolean(L, index) ? "[true]" : "[false]";
        break;
    default:
        path += "[?]";
        break;
    }
}

void RecordFieldFailure(lua_State* L, const DeclarationField& field, const std::string& text)
{
    RecordFailure("bad argument #1 to 'InstanceOf' (field '" + FieldPath(L, field) + "': " + text + ")");
}

void RecordTypeError(lua_State* L, int index, const char* expected, const DeclarationField& field)
{
    RecordFieldFailure(L, field, std::string(expected) + " expected, got " + luaL_typename(L, index));
}

int NextStep(lua_State* L)
{
    // Slot 1 the table, slot 2 the previous key.
    return lua_next(L, 1) != 0 ? 2 : 0;
}

// The key of the registry slot of a kept script error.
const char kPendingError = 0;
// Errors kept on this thread and not yet raised: writes ask for a kept error after every
// step, and this spares them the registry lookup in the usual case.
thread_local int t_keptErrors = 0;

}  // namespace

// Runs NextStep in protected mode and tells the outcomes apart by stack height. With the previous
// key in slot 5, base is 4 and the rotation leaves function, table and key in slots 5 to 7. Two
// results then put the top at 6 (returns 1), none at 4 (returns 0), and an error leaves its value
// in the key's old slot.
int ProtectedNext(lua_State* L, int table)
{
    table = lua_absindex(L, table);
    int base = lua_gettop(L) - 1;  // below the previous key
    if (!lua_checkstack(L, 4)) {
        lua_pop(L, 1);
        lua_pushliteral(L, "stack overflow in a table traversal");
        return -1;
    }
    lua_pushcfunction(L, &NextStep);
    lua_pushvalue(L, table);
    lua_rotate(L, base + 1, -1);  // function, table, key
    if (lua_pcall(L, 2, LUA_MULTRET, 0) != LUA_OK) {
        return -1;
    }
    return lua_gettop(L) - base == 2 ? 1 : 0;
}

void KeepPendingError(lua_State* L)
{
    // A nil error value would look like an empty registry slot, so a text takes its place.
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushliteral(L, "error in a table traversal");
    }
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kPendingError) != LUA_TNIL) {
        lua_pop(L, 2);  // one is kept already
        return;
    }
    lua_pop(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kPendingError);
    ++t_keptErrors;
}

bool HasPendingError(lua_State* L)
{
    // The counter covers every Lua state used on this thread: zero settles the question, a higher
    // count still needs the lookup in L's own registry.
    if (t_keptErrors == 0) {
        return false;
    }
    bool pending = lua_rawgetp(L, LUA_REGISTRYINDEX, &kPendingError) != LUA_TNIL;
    lua_pop(L, 1);
    return pending;
}

int RaisePendingError(lua_State* L)
{
    // The value stays on the stack while its slot is emptied, so the next write does not meet the
    // same error again.
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kPendingError);
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kPendingError);
    if (t_keptErrors > 0) {
        --t_keptErrors;
    }
    return lua_error(L);
}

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
    // Under protection even for a plain table: making the key's string may run out of memory.
    lua_pushcfunction(L, &ProtectedGet);
    lua_pushvalue(L, table);
    lua_pushlightuserdata(L, const_cast<char*>(key));
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
        const char* message = lua_tostring(L, -1);
        RecordFailure(message != nullptr ? message : "error in a declaration table");
        lua_pop(L, 1);
        lua_pushnil(L);
    }
}

std::string FieldPath(lua_State* L, const DeclarationField& field)
{
    // Each item below the root is an entry of its object's "members", or the "item" of its
    // array.
    std::vector<const LuaConfigure::ConfigureItem*> chain;
    for (const LuaConfigure::ConfigureItem* item = field.item;
         item != nullptr && item->ParentItem() != nullptr; item = item->ParentItem()) {
        chain.push_back(item);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->ParentItem()->IsArray()) {
            path += ".item";
        } else {
            path += ".members";
            AppendNameStep(path, (*it)->NameText(), (*it)->PlainName());
        }
    }
    path += '.';
    path += field.key;
    if (field.entry != 0) {
        AppendKeyStep(L, path, field.entry);
    }
    return path.substr(1);
}

bool ToInteger(lua_State* L, int index, lua_Integer& out, const DeclarationField& field)
{
    int isInteger = 0;
    lua_Integer value = lua_tointegerx(L, index, &isInteger);
    if (isInteger) {
        out = value;
        return true;
    }
    if (lua_isnumber(L, index)) {
        RecordFieldFailure(L, field, "number has no integer representation");
    } else {
        RecordTypeError(L, index, "number", field);
    }
    return false;
}

bool ToNumber(lua_State* L, int index, double& out, const DeclarationField& field)
{
    int isNumber = 0;
    lua_Number value = lua_tonumberx(L, index, &isNumber);
    if (isNumber) {
        out = static_cast<double>(value);
        return true;
    }
    RecordTypeError(L, index, "number", field);
    return false;
}

bool TextOf(lua_State* L, int index, std::string& out)
{
    int type = lua_type(L, index);
    if (type == LUA_TSTRING) {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        out.assign(text, length);
        return true;
    }
    if (type != LUA_TNUMBER) {
        return false;
    }
    // Lua's own conversion makes the text as a string of the state, which raises a memory
    // error past the callers' frames (their names, holds and locks) when the allocator
    // refuses: the number is written here the way Lua writes it.
    char text[64];
    if (lua_isinteger(L, index)) {
        lua_integer2str(text, sizeof text, lua_tointeger(L, index));
    } else {
        int length = lua_number2str(text, sizeof text - 2, lua_tonumber(L, index));
        if (length > 0 && text[std::strspn(text, "-0123456789")] == '\0') {
            text[length++] = lua_getlocaledecpoint();  // a float that looks like an integer
            text[length++] = '0';
            text[length] = '\0';
        }
    }
    out = text;
    return true;
}

bool ToName(lua_State* L, int index, std::string& out, const DeclarationField& field)
{
    if (TextOf(L, index, out)) {
        return true;
    }
    RecordTypeError(L, index, "string", field);
    return false;
}

}  // namespace Prefvault
}  // namespace VESPERLIB
