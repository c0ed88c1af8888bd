// Registration of the script interface "CONFIGS" and the module's entry point.
#include "Dummy.h"
#include "Registry.h"
#include "vesper_support/Log.h"

namespace VESPERLIB {

using LuaBinding::VL_LOG;
using LuaBinding::luabinding_module_name;

namespace {

using Item = LuaConfigure::ConfigureItem;
using Object = LuaConfigure::Object;
using Property = LuaConfigure::Property;

// The finaliser of a marker kept in the registry: when the state closes, its trees go too.
const char kStateMarker = 0;

int ForgetStateOnClose(lua_State* L)
{
    Prefvault::ForgetState(L);
    return 0;
}

void WatchStateClose(lua_State* L)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kStateMarker) != LUA_TNIL) {
        lua_pop(L, 1);
        return;
    }
    lua_pop(L, 1);
    lua_newuserdata(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &ForgetStateOnClose);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kStateMarker);
}

// Field access on objects is the hot path of every script. The layer's class index walk
// finds, for an Object, first the methods of Object's own table, then the dynamic hook; these
// two functions take that same order directly for objects pushed as "Object" and hand
// everything else (other tables, base-class names) to the layer's own functions, which are
// kept as their second upvalue.
int FastIndex(lua_State* L)
{
    lua_settop(L, 2);
    bool ours = lua_getmetatable(L, 1) && lua_rawequal(L, -1, lua_upvalueindex(1));
    lua_settop(L, 2);
    if (!ours) {
        lua_pushvalue(L, lua_upvalueindex(2));
        lua_insert(L, 1);
        lua_call(L, 2, 1);
        return 1;
    }
    lua_pushvalue(L, 2);
    if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL && lua_iscfunction(L, -1)) {
        return 1;  // a method
    }
    lua_settop(L, 2);
    Object* object = static_cast<Object*>(static_cast<LuaBinding::Userdata*>(lua_touserdata(L, 1))->getPointer());
    LuaBinding::callProtected(L, [L, object]() -> int { return object->IndexWithCache(L, lua_upvalueindex(3)); });
    if (!lua_isnil(L, -1)) {
        return 1;
    }
    // The hook answered nil: as in the layer's walk, the base classes' methods and getters
    // come next (their tables have no hook of their own).
    lua_settop(L, 2);
    lua_pushliteral(L, "__parent");
    lua_rawget(L, lua_upvalueindex(1));
    while (lua_istable(L, -1)) {
        int level = lua_gettop(L);
        lua_pushvalue(L, 2);
        if (lua_rawget(L, level) != LUA_TNIL && lua_iscfunction(L, -1)) {
            return 1;
        }
        lua_pop(L, 1);
        lua_pushliteral(L, "__propget");
        if (lua_rawget(L, level) == LUA_TTABLE) {
            lua_pushvalue(L, 2);
            if (lua_rawget(L, -2) == LUA_TFUNCTION && lua_iscfunction(L, -1)) {
                lua_pushvalue(L, 1);
                lua_call(L, 1, 1);
                return 1;
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        lua_pushliteral(L, "__parent");
        lua_rawget(L, level);
        lua_remove(L, level);
    }
    lua_pushnil(L);
    return 1;
}

int FastNewIndex(lua_State* L)
{
    lua_settop(L, 3);
    bool ours = lua_getmetatable(L, 1) && lua_rawequal(L, -1, lua_upvalueindex(1));
    lua_settop(L, 3);
    if (ours) {
        Object* object = static_cast<Object*>(
            static_cast<LuaBinding::Userdata*>(lua_touserdata(L, 1))->getPointer());
        LuaBinding::callProtected(L, [L, object]() -> int { return object->DynamicNewIndex(L); });
        if (lua_toboolean(L, -1)) {
            return 0;
        }
        lua_settop(L, 3);
    }
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_insert(L, 1);
    lua_call(L, 3, 0);
    return 0;
}

void InstallFastAccess(lua_State* L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, LuaBinding::ClassInfo<Object>::getClassKey());
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    int table = lua_gettop(L);
    const char* fields[] = {"__index", "__newindex"};
    lua_CFunction functions[] = {&FastIndex, &FastNewIndex};
    for (int i = 0; i < 2; ++i) {
        lua_pushstring(L, fields[i]);
        lua_rawget(L, table);
        if (lua_tocfunction(L, -1) == functions[i] || !lua_isfunction(L, -1)) {
            lua_pop(L, 1);  // already installed by an earlier registration
            continue;
        }
        lua_pushvalue(L, table);
        lua_insert(L, -2);
        Prefvault::PushUserdataCache(L);
        lua_pushcclosure(L, functions[i], 3);
        lua_pushstring(L, fields[i]);
        lua_insert(L, -2);
        lua_rawset(L, table);
    }
    lua_pop(L, 1);
}

void Register(lua_State* L)
{
    using namespace LuaBinding;
    getGlobalNamespace(L)
        .beginNamespace("CONFIGS")
            .beginClass<Item>("ConfigureItem")
                .addFunction("TriggerChanged", &Item::TriggerChanged)
                .addFunction("CheckChangeMark", &Item::CheckChangeMark)
                .addFunction("ResetChanges", &Item::ResetChanges)
                .addFunction("Name", &Item::Name)
                .addFunction("WhoAmI", &Item::LuaWhoAmI)
                .addFunction("Parent", &Item::GetParent)
                .addFunction("Root", &Item::GetRoot)
            .endClass()
            .deriveClass<Object, Item>("Object")
                .addCFunction("__dynamic_index", &Object::DynamicIndex)
                .addCFunction("__dynamic_newindex", &Object::DynamicNewIndex)
                .addFunction("GetPropertyObject", &Object::GetPropertyObject)
                .addFunction("LoadFile", &Object::LoadFile)
                .addFunction("SaveFile", &Object::SaveFile)
                .addFunction("SaveTo", &Object::SaveTo)
                .addCFunction("ToTable", &Object::DumpTable)
                .addCFunction("FromTable", &Object::AssignTable)
                // Again in Object's own table, so that they win over the dynamic hook.
                .addFunction("TriggerChanged", &Item::TriggerChanged)
                .addFunction("CheckChangeMark", &Item::CheckChangeMark)
                .addFunction("ResetChanges", &Item::ResetChanges)
                .addFunction("Name", &Item::Name)
                .addFunction("WhoAmI", &Item::LuaWhoAmI)
                .addFunction("Parent", &Item::GetParent)
                .addFunction("Root", &Item::GetRoot)
            .endClass()
            .deriveClass<LuaConfigure::DummyObject, Object>("DummyObject")
            .endClass()
            .deriveClass<LuaConfigure::Array, Object>("Array")
            .endClass()
            .deriveClass<Property, Item>("Property")
                .addFunction("ResetDefault", &Property::ResetDefault)
                .addFunction("InternalSetInt", &Property::InternalSetInt)
                .addFunction("InternalSetDouble", &Property::InternalSetDouble)
                .addFunction("InternalSetString", &Property::InternalSetString)
                .addFunction("InternalSetChanged", &Property::InternalSetChanged)
                .addFunction("InternalGetInt", &Property::InternalGetInt)
                .addFunction("InternalGetDouble", &Property::InternalGetDouble)
                .addFunction("InternalGetString", &Property::InternalGetString)
                .addFunction("InternalGetChanged", &Property::InternalGetChanged)
            .endClass()
            .deriveClass<LuaConfigure::DummyProperty, Item>("DummyProperty")
            .endClass()
            .addCFunction("InstanceOf", &LuaConfigure::InstanceOf)
            .addCFunction("Dump", &LuaConfigure::DumpConfiguresToTable)
            .addFunction("BeginUpdate", &LuaConfigure::BeginUpdate)
            .addFunction("Submit", &LuaConfigure::Submit)
            .addFunction("ShowRefs", &LuaConfigure::ShowRefs)
            .addFunction("Release", &LuaConfigure::Release)
        .endNamespace();
}

}  // namespace

int LuaConfigure::Init(lua_State* L)
{
    luabinding_module_name = "prefvault";
    VL_LOG(1, luabinding_module_name, "VESPERGLOW configuration objects registering...\n");
    WatchStateClose(L);
    LuaBinding::callProtected(L, [L]() -> int {
        Register(L);
        InstallFastAccess(L);
        return 0;
    });
    return 0;
}

}  // namespace VESPERLIB

VESPER_LUA_MODULE(prefvault, VESPERLIB::LuaConfigure::Init)
