// Flat parameter maps in and out of the trees.
#include "Object.h"
#include "LuaCode.h"
#include "PathPattern.h"
#include "Registry.h"
#include "vesper_support/Log.h"
#include "Support.h"

namespace VESPERLIB {

using LuaBinding::luabinding_module_name;
using LuaBinding::VL_LOG;
using Prefvault::RefCountedObjectPtr;
using ObjectPtr = RefCountedObjectPtr<LuaConfigure::Object>;
using ParameterMap = std::map<std::string, SmartValue>;

namespace {

// The Lua expression of a parameter key, or false when the key is not an item path. The
// expression is rebuilt from the parsed steps, never copied from the key.
bool ExpressionOfKey(const std::string& key, std::string& expression)
{
    if (!LuaCode::KeyExpression(key, expression)) {
        VL_LOG(0, luabinding_module_name, "Parameter key %s is not an item path, ignored.\n",
               LuaCode::QuotedLiteral(key).c_str());
        return false;
    }
    return true;
}

}  // namespace

int LuaConfigure::DumpConfiguresToParameters(const std::string& pattern, ParameterMap& out, bool objectsOnly)
{
    Prefvault::ModuleState& module = Prefvault::Module();
    CriticalLock::Scoped guard(module.lock);
    std::vector<ObjectPtr> roots;
    for (auto& root : module.roots) {
        if (Prefvault::SelectsEverything(pattern) || Prefvault::MatchPath(root.first, pattern, true)) {
            roots.push_back(root.second);
        }
    }
    for (ObjectPtr& root : roots) {
        root->DumpItems(pattern, out, objectsOnly);
    }
    return static_cast<int>(out.size());
}

int LuaConfigure::DumpConfiguresToTable(lua_State* L)
{
    std::string pattern;
    if (lua_type(L, 1) == LUA_TSTRING) {
        pattern = lua_tostring(L, 1);
    }
    bool objectsOnly = !lua_isnoneornil(L, 2) && lua_toboolean(L, 2);
    ParameterMap values;
    DumpConfiguresToParameters(pattern, values, objectsOnly);
    lua_createtable(L, 0, static_cast<int>(values.size()));
    Prefvault::ParametersToTable(L, values, -1);
    return 1;
}

int LuaConfigure::GetToParameters(lua_State* L, ParameterMap& request, ParameterMap& result)
{
    // The chunk returns the result table and the function that fills it; the function is
    // run protected from here, so that the chunk needs no global (a root may be named
    // "pcall").
    std::string code = "local r = {}\nreturn r, function()\n";
    std::string expression;
    for (auto& entry : request) {
        if (!ExpressionOfKey(entry.first, expression)) {
            continue;
        }
        LuaCode::AppendReadLine(code, entry.first, expression, entry.second);
    }
    code += "end\n";

    int top = lua_gettop(L);
    if (!lua_checkstack(L, 4)) {
        return 0;
    }
    if (luaL_loadstring(L, code.c_str()) != LUA_OK) {
        VL_LOG(-1, luabinding_module_name, "Could not load get configure script.[\n%s]\n", code.c_str());
        lua_settop(L, top);
        return 0;
    }
    if (lua_pcall(L, 0, 2, 0) != LUA_OK) {
        const char* message = lua_tostring(L, -1);
        VL_LOG(-1, luabinding_module_name, "Fail get configures: %s\n", message != nullptr ? message : "");
        lua_settop(L, top);
        return 0;
    }
    // An error in one read ends the reads; the values stored before it are kept.
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        lua_pop(L, 1);
    }
    if (lua_type(L, -1) == LUA_TTABLE) {
        Prefvault::TableToParameters(L, -1, result);
    }
    lua_settop(L, top);
    return static_cast<int>(result.size());
}

int LuaConfigure::SetFromParameters(lua_State* L, ParameterMap& values)
{
    std::string code;
    std::string expression;
    for (auto& entry : values) {
        if (!ExpressionOfKey(entry.first, expression)) {
            continue;
        }
        LuaCode::AppendWriteLine(code, expression, entry.second);
    }

    int top = lua_gettop(L);
    if (!lua_checkstack(L, 3)) {
        return 0;
    }
    if (luaL_loadstring(L, code.c_str()) != LUA_OK) {
        VL_LOG(-1, luabinding_module_name, "Could not load set configure script.[\n%s]\n", code.c_str());
        lua_settop(L, top);
        return 0;
    }
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
        const char* message = lua_tostring(L, -1);
        VL_LOG(-1, luabinding_module_name, "Fail set configures:%s\n", message != nullptr ? message : "");
        lua_settop(L, top);
        return 0;
    }
    lua_settop(L, top);
    return static_cast<int>(values.size());
}

}  // namespace VESPERLIB
