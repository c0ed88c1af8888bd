// The script interface of capgate: AVIN.createVinArgs, AVIN.createAinArgs, the classes
// "AmbaVinArgs" and "AmbaAinArgs" with ResetDefaults and UpdateArgs, the global function
// AMBA_VIDEO_FPS and the "AMBA_" constants.
//
// A Lua error is a longjmp: every check here runs on raw Lua values and plain arrays, and
// nothing with a destructor is alive in a frame when an argument error is raised.
#include <cstdint>
#include <cstring>
#include <string>

#include <vesper_luabind/LuaBind.h>
#include <vesper_luabind/Module.h>

#include "ArgsFile.h"
#include "Constants.h"
#include "FrameRate.h"
#include "Log.h"
#include "Records.h"

using VESPERLIB::LuaBinding::RefCountedObjectPtr;

namespace Capgate {

namespace {

const char kNotATable[] = "Invalid arguments, must be a table";
const char kInvalidHandle[] = "Invalid proc file handle";

enum class MergeFault { None, KeyType, TextType, NumberType, NumberNotInteger };

struct MergeError {
    MergeFault fault;
    const char* field;  // the field whose value was refused
    int type;           // the Lua type of the refused key or value
};

// Stores the value at the top of the stack into one field of the record.
MergeError StoreValue(lua_State* L, const FieldSpec& field, uint8_t* record)
{
    const int type = lua_type(L, -1);
    if (field.kind == FieldKind::Text) {
        if (type != LUA_TSTRING && type != LUA_TNUMBER) {
            return {MergeFault::TextType, field.name, type};
        }
        // A number turns into its text on a copy: the table's own value stays a number.
        lua_pushvalue(L, -1);
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        SetText(field, record, text, length);
        lua_pop(L, 1);
        return {MergeFault::None, nullptr, type};
    }
    if (type == LUA_TBOOLEAN) {
        SetNumber(field, record, lua_toboolean(L, -1) ? 1u : 0u);
        return {MergeFault::None, nullptr, type};
    }
    int isInteger = 0;
    const lua_Integer value = lua_tointegerx(L, -1, &isInteger);
    if (!isInteger) {
        // As luaL_checkinteger tells the two apart.
        return {lua_isnumber(L, -1) ? MergeFault::NumberNotInteger : MergeFault::NumberType, field.name,
                type};
    }
    // lua_Integer is 64 bits on every target: go through the unsigned 64-bit pattern, the
    // field keeps its low 8, 16 or 32 bits.
    SetNumber(field, record, static_cast<uint64_t>(value));
    return {MergeFault::None, nullptr, type};
}

// Merges every field named by the table at `table` into the record. Keys that name no
// field (numbers, other spellings) are skipped. On a refused key or value the walk stops
// and the stack is as it was.
MergeError MergeTable(lua_State* L, int table, const RecordLayout& layout, uint8_t* record)
{
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        // -2: key, -1: value. The key is only read, never converted in place, so that
        // lua_next can go on from it.
        const int keyType = lua_type(L, -2);
        if (keyType == LUA_TSTRING) {
            size_t length = 0;
            const char* key = lua_tolstring(L, -2, &length);
            if (const FieldSpec* field = FindField(layout, key, length)) {
                const MergeError error = StoreValue(L, *field, record);
                if (error.fault != MergeFault::None) {
                    lua_pop(L, 2);
                    return error;
                }
            }
        } else if (keyType != LUA_TNUMBER) {
            lua_pop(L, 2);
            return {MergeFault::KeyType, nullptr, keyType};
        }
        lua_pop(L, 1);
    }
    return {MergeFault::None, nullptr, LUA_TNIL};
}

int RaiseMergeError(lua_State* L, int table, const MergeError& error)
{
    const char* typeName = lua_typename(L, error.type);
    switch (error.fault) {
    case MergeFault::KeyType:
        lua_pushfstring(L, "field name expected, got %s", typeName);
        break;
    case MergeFault::TextType:
        lua_pushfstring(L, "field '%s': string expected, got %s", error.field, typeName);
        break;
    case MergeFault::NumberType:
        lua_pushfstring(L, "field '%s': number expected, got %s", error.field, typeName);
        break;
    default:
        lua_pushfstring(L, "field '%s': number has no integer representation", error.field);
        break;
    }
    return VESPERLIB::LuaBinding::argError(L, table, lua_tostring(L, -1));
}

// UpdateArgs of both classes: the value at the top of the stack is the table.
int UpdateFromTable(lua_State* L, ArgsFile& args)
{
    const int table = lua_gettop(L);
    if (table < 1 || lua_type(L, table) != LUA_TTABLE) {
        lua_pushboolean(L, 0);
        lua_pushstring(L, kNotATable);
        return 2;
    }
    // The table is merged into a copy: a refused value leaves the object's record as it was.
    const RecordLayout& layout = args.Layout();
    uint8_t working[kMaxRecordSize];
    std::memcpy(working, args.Record(), layout.size);
    const MergeError error = MergeTable(L, table, layout, working);
    if (error.fault != MergeFault::None) {
        return RaiseMergeError(L, table, error);
    }
    switch (args.Accept(working)) {
    case ArgsFile::Outcome::Unchanged:
    case ArgsFile::Outcome::Written:
        lua_pushboolean(L, 1);
        return 1;
    case ArgsFile::Outcome::InvalidHandle:
        lua_pushboolean(L, 0);
        lua_pushstring(L, kInvalidHandle);
        return 2;
    case ArgsFile::Outcome::WriteFailed:
        break;
    }
    lua_pushboolean(L, 0);
    lua_pushstring(L, layout.writeFailure);
    return 2;
}

// createVinArgs(path) and createAinArgs(path): path is a string (a number is taken as its
// text) or nil. Gives the new object, or nil with the error line printed.
template <class Args>
int CreateArgs(lua_State* L)
{
    const char* path = nullptr;
    size_t length = 0;
    if (!lua_isnoneornil(L, 1)) {
        path = VESPERLIB::LuaBinding::checkString(L, 1, &length);
    }
    Args* created = nullptr;
    bool refused = false;
    VESPERLIB::LuaBinding::callProtected(L, [&]() -> int {
        if (path != nullptr && std::strlen(path) != length) {
            // The system would open the path only up to its first zero byte, which is not
            // the file the script named.
            std::string shown(path, length);
            for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2)) {
                shown.replace(at, 1, "\\0");
            }
            PrintError("Could not open the arugments proc file of '" + shown + "'");
            refused = true;
            return 0;
        }
        RefCountedObjectPtr<Args> args = Args::createNew(path);
        created = args.get();
        if (created != nullptr) {
            created->incReferenceCount();  // kept across the push below
        }
        return 0;
    });
    if (refused || created == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    // Nothing with a destructor is alive here. The userdata holds its own reference from the
    // push on; the one taken above goes after it, pushed or not (the push may run out of
    // memory, and the object then goes with it before the error is raised).
    const bool pushed = VESPERLIB::LuaBinding::tryPush<Args*>(L, created);
    created->decReferenceCount();
    return pushed ? 1 : lua_error(L);
}

lua_Integer AmbaVideoFps(double fps)
{
    return static_cast<lua_Integer>(FramePeriodOf(fps));
}

}  // namespace

int AmbaVinArgs::UpdateArgs(lua_State* L)
{
    return UpdateFromTable(L, *this);
}

int AmbaAinArgs::UpdateArgs(lua_State* L)
{
    return UpdateFromTable(L, *this);
}

}  // namespace Capgate

namespace {

int Register(lua_State* L)
{
    using namespace VESPERLIB::LuaBinding;
    using Capgate::AmbaAinArgs;
    using Capgate::AmbaVinArgs;
    // clang-format off
    getGlobalNamespace(L)
        .beginNamespace("AVIN")
            .beginClass<AmbaVinArgs>("AmbaVinArgs")
                .addFunction("ResetDefaults", &AmbaVinArgs::ResetDefaults)
                .addCFunction("UpdateArgs", &AmbaVinArgs::UpdateArgs)
            .endClass()
            .beginClass<AmbaAinArgs>("AmbaAinArgs")
                .addFunction("ResetDefaults", &AmbaAinArgs::ResetDefaults)
                .addCFunction("UpdateArgs", &AmbaAinArgs::UpdateArgs)
            .endClass()
            .addCFunction("createVinArgs", &Capgate::CreateArgs<AmbaVinArgs>)
            .addCFunction("createAinArgs", &Capgate::CreateArgs<AmbaAinArgs>)
        .endNamespace()
        .addFunction("AMBA_VIDEO_FPS", &Capgate::AmbaVideoFps);
    // clang-format on

    // Plain globals, in table order; scripts may overwrite them.
    size_t count = 0;
    const Capgate::Constant* constants = Capgate::Constants(&count);
    for (size_t i = 0; i < count; ++i) {
        lua_pushinteger(L, static_cast<lua_Integer>(constants[i].value));
        lua_setglobal(L, constants[i].name);
    }
    lua_getglobal(L, "AVIN");  // for `require`
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(capgate, Register)
