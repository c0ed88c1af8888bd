// Flat parameter maps in and out of the trees.
//
// A key is parsed as an item path and walked from the registered root of that name, one
// member at a time, through the objects' own read and write hooks: the same field access a
// script gets (conversions, access flags, callbacks, dummies), but nothing else. A key
// cannot name a global variable, a library or a method of the classes, and no Lua source is
// built from keys or values.
#include "Object.h"
#include "LuaCode.h"
#include "PathPattern.h"
#include "Registry.h"
#include "vesper_support/Log.h"
#include "Support.h"

namespace VESPERLIB {

using LuaBinding::luabinding_module_name;
using LuaBinding::VL_LOG;
using LuaCode::PathStep;
using Prefvault::RefCountedObjectPtr;
using Object = LuaConfigure::Object;
using ObjectPtr = RefCountedObjectPtr<Object>;
using ParameterMap = std::map<std::string, SmartValue>;

namespace {

// The steps of a parameter key, or false (logged) when the key is not an item path.
bool StepsOfKey(const std::string& key, std::vector<PathStep>& steps)
{
    if (!LuaCode::ParseItemPath(key, steps)) {
        VL_LOG(0, luabinding_module_name, "Parameter key %s is not an item path, ignored.\n",
               LuaCode::QuotedLiteral(key).c_str());
        return false;
    }
    return true;
}

// The object in slot 1, or a script error when the walk reached something else (a
// property's value) before its last step. Nothing with a destructor is alive here.
Object* SteppedObject(lua_State* L)
{
    if (lua_type(L, 1) != LUA_TUSERDATA) {
        luaL_error(L, "attempt to index a %s value with '%s'", luaL_typename(L, 1), lua_tostring(L, 2));
    }
    return LuaBinding::Userdata::get<Object>(L, 1, false);
}

// One member read of the object in slot 1 by the key in slot 2, as the read hook does it.
int ReadStep(lua_State* L)
{
    return Prefvault::ReadMemberOf(L, SteppedObject(L));
}

// One member write: object, key, value in slots 1 to 3, as the write hook does it.
int WriteStep(lua_State* L)
{
    return Prefvault::WriteMemberOf(L, SteppedObject(L));
}

// Protected walks. Slots: the root, the keys of the steps after it, and for a write the
// value last. Each step is a call of its own, so that the hooks find the object and the key
// in slots 1 and 2 as they do when the binding layer calls them.
int ReadPath(lua_State* L)
{
    int keys = lua_gettop(L);
    lua_pushvalue(L, 1);
    for (int key = 2; key <= keys; ++key) {
        lua_pushcfunction(L, &ReadStep);
        lua_insert(L, -2);
        lua_pushvalue(L, key);
        lua_call(L, 2, 1);
    }
    return 1;
}

int WritePath(lua_State* L)
{
    int value = lua_gettop(L);
    int last = value - 1;
    lua_pushcfunction(L, &WriteStep);
    lua_pushvalue(L, 1);
    for (int key = 2; key < last; ++key) {
        lua_pushcfunction(L, &ReadStep);
        lua_insert(L, -2);
        lua_pushvalue(L, key);
        lua_call(L, 2, 1);
    }
    lua_pushvalue(L, last);
    lua_pushvalue(L, value);
    lua_call(L, 3, 0);
    return 0;
}

void PushStep(lua_State* L, const PathStep& step)
{
    // "[3]" indexes by the number, as the same path written in a script does.
    if (step.kind == PathStep::Index && lua_stringtonumber(L, step.name.c_str()) != 0) {
        return;
    }
    lua_pushlstring(L, step.name.data(), step.name.size());
}

void PushParameter(lua_State* L, const SmartValue& value)
{
    if (value.IsInt()) {
        lua_pushinteger(L, static_cast<lua_Integer>(Prefvault::IntOf(value)));
    } else if (value.IsDouble()) {
        lua_pushnumber(L, static_cast<lua_Number>(Prefvault::DoubleOf(value)));
    } else {
        // Pushed from the value's own text: a copy of it alive here would be lost when the
        // push raises a memory error (this runs under protection, with no frame of its own
        // unwound).
        const char* text = Prefvault::Text(value);
        lua_pushstring(L, text != nullptr ? text : "");
    }
}

// What a walk hands to its protected call: everything it pushes is pushed in there, so that
// a memory error while pushing is caught like one during the walk.
struct Walk {
    ObjectPtr root;
    const std::vector<PathStep>* steps;
    const SmartValue* written;
};

// Protected: the walk of slot 1 (a Walk), through ReadPath or WritePath.
int PushAndWalk(lua_State* L)
{
    const Walk& walk = *static_cast<const Walk*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    const std::vector<PathStep>& steps = *walk.steps;
    if (!lua_checkstack(L, static_cast<int>(steps.size()) + 8)) {
        return luaL_error(L, "stack overflow");
    }
    lua_pushcfunction(L, walk.written != nullptr ? &WritePath : &ReadPath);
    LuaBinding::Stack<ObjectPtr>::push(L, walk.root);
    for (std::size_t i = 1; i < steps.size(); ++i) {
        PushStep(L, steps[i]);
    }
    if (walk.written != nullptr) {
        PushParameter(L, *walk.written);
    }
    lua_call(L, lua_gettop(L) - 1, walk.written != nullptr ? 0 : 1);
    return walk.written != nullptr ? 0 : 1;
}

// Walks the steps from their registered root; a read leaves the value on top. LUA_OK, or the
// status with the reason when the root is no tree of L's state or a step raised. Nothing here
// raises: every push is inside the protected call (a host calls the exchange from native
// code, where a Lua error would end the process).
int WalkPath(lua_State* L, const std::vector<PathStep>& steps, const SmartValue* written, std::string& error)
{
    const std::string& rootName = steps.front().name;
    Walk walk{Prefvault::FindRoot(L, rootName), &steps, written};
    if (!walk.root) {
        error = "'" + rootName + "' is not a configuration tree";
        return LUA_ERRRUN;
    }
    if (written != nullptr && steps.size() < 2) {
        error = "'" + rootName + "' is a tree, not a member";
        return LUA_ERRRUN;
    }
    if (!lua_checkstack(L, 2)) {
        error = "stack overflow";
        return LUA_ERRMEM;
    }
    lua_pushcfunction(L, &PushAndWalk);
    lua_pushlightuserdata(L, &walk);
    int status = lua_pcall(L, 1, written != nullptr ? 0 : 1, 0);
    if (status != LUA_OK) {
        const char* message = lua_tostring(L, -1);
        error = message != nullptr ? message : "(error without a text)";
        lua_pop(L, 1);
    }
    return status;
}

// What GetToParameters gathers in its protected call.
struct Gathering {
    ParameterMap* request;
    std::vector<PathStep> steps;
    std::string error;
    int status = LUA_OK;
};

// Protected: the table path -> value (or default) of the request in slot 1 (a Gathering).
// A key that cannot be read ends the reads, the values read before it kept; a memory error
// in a walk is kept in the Gathering's status.
int GatherValues(lua_State* L)
{
    Gathering& gathering = *static_cast<Gathering*>(lua_touserdata(L, 1));
    lua_createtable(L, 0, static_cast<int>(gathering.request->size()));
    int values = lua_gettop(L);
    for (auto& entry : *gathering.request) {
        if (!StepsOfKey(entry.first, gathering.steps)) {
            continue;
        }
        gathering.status = WalkPath(L, gathering.steps, nullptr, gathering.error);
        if (gathering.status != LUA_OK) {
            break;
        }
        if (lua_isnil(L, -1) || (lua_isboolean(L, -1) && !lua_toboolean(L, -1))) {
            lua_pop(L, 1);
            PushParameter(L, entry.second);
        }
        lua_pushlstring(L, entry.first.data(), entry.first.size());
        lua_insert(L, -2);
        lua_rawset(L, values);
    }
    return 1;
}

// Protected: the table in slot 2 into the map of slot 1, as a script's table is converted.
int ConvertGathered(lua_State* L)
{
    Prefvault::TableToParameters(L, 2, *static_cast<ParameterMap*>(lua_touserdata(L, 1)));
    return 0;
}

}  // namespace

int LuaConfigure::DumpConfiguresToParameters(const std::string& pattern, ParameterMap& out, bool objectsOnly)
{
    // The roots are copied and held, and the registry lock is let go before the walk.
    for (ObjectPtr& root : Prefvault::Roots()) {
        if (Prefvault::SelectsEverything(pattern) || Prefvault::MatchPath(root->NameText(), pattern, true)) {
            root->DumpItems(pattern, out, objectsOnly);
        }
    }
    return static_cast<int>(out.size());
}

int LuaConfigure::DumpConfiguresToTable(lua_State* L)
{
    bool objectsOnly = !lua_isnoneornil(L, 2) && lua_toboolean(L, 2);
    bool made = false;
    {
        std::string pattern;
        if (lua_type(L, 1) == LUA_TSTRING) {
            pattern = lua_tostring(L, 1);
        }
        ParameterMap values;
        DumpConfiguresToParameters(pattern, values, objectsOnly);
        // The table is made under protection: out of memory, the values go before the error
        // is raised.
        made = LuaBinding::protectedCall(L, 0, 1, [&values](lua_State* S) {
            lua_createtable(S, 0, static_cast<int>(values.size()));
            Prefvault::ParametersToTable(S, values, -1);
            return 1;
        });
    }
    return made ? 1 : lua_error(L);
}

int LuaConfigure::GetToParameters(lua_State* L, ParameterMap& request, ParameterMap& result)
{
    int top = lua_gettop(L);
    if (!lua_checkstack(L, 4)) {
        return 0;
    }
    // The values are gathered in a table and converted as a whole, as a script's table is;
    // both under protection, so that running out of memory fails the call instead of the host.
    Gathering gathering;
    gathering.request = &request;
    lua_pushcfunction(L, &GatherValues);
    lua_pushlightuserdata(L, &gathering);
    int status = lua_pcall(L, 1, 1, 0);
    if (status == LUA_OK && gathering.status == LUA_ERRMEM) {
        status = LUA_ERRMEM;
    } else if (status == LUA_OK) {
        lua_pushcfunction(L, &ConvertGathered);
        lua_pushlightuserdata(L, &result);
        lua_pushvalue(L, -3);
        status = lua_pcall(L, 2, 0, 0);
    } else {
        gathering.error = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "(error without a text)";
    }
    lua_settop(L, top);
    if (status != LUA_OK) {
        VL_LOG(-1, luabinding_module_name, "Fail get configures: %s\n",
               status == LUA_ERRMEM ? "not enough memory" : gathering.error.c_str());
        return 0;
    }
    return static_cast<int>(result.size());
}

int LuaConfigure::SetFromParameters(lua_State* L, ParameterMap& values)
{
    std::vector<PathStep> steps;
    std::string error;
    int top = lua_gettop(L);
    for (auto& entry : values) {
        if (!StepsOfKey(entry.first, steps)) {
            continue;
        }
        // A key that cannot be written ends the writes; the entries before it stay written.
        if (WalkPath(L, steps, &entry.second, error) != LUA_OK) {
            VL_LOG(-1, luabinding_module_name, "Fail set configures:%s\n", error.c_str());
            lua_settop(L, top);
            return 0;
        }
    }
    lua_settop(L, top);
    return static_cast<int>(values.size());
}

}  // namespace VESPERLIB
