// Registration of the script interface "CONFIGS" and the module's entry point.
#include "Dummy.h"
#include "Registry.h"
#include "vesper_support/Log.h"

namespace VESPERLIB {

using LuaBinding::luabinding_module_name;
using LuaBinding::VL_LOG;

namespace {

using Item = LuaConfigure::ConfigureItem;
using Object = LuaConfigure::Object;
using Property = LuaConfigure::Property;

// The finaliser of a marker kept in the registry: when the state closes, its trees go too.
const char kStateMarker = 0;

// Runs as the marker's __gc. The registry keeps the marker reachable for as long as the state
// lives, so the collector gets to it only when the state closes.
int ForgetStateOnClose(lua_State* L)
{
    Prefvault::ForgetState(L);
    return 0;
}

// Places one marker per state and leaves the stack as it found it. The registry key is the address
// of kStateMarker, which no other code can hit by accident; its value plays no part.
void WatchStateClose(lua_State* L)
{
    // A marker from an earlier Init must stay. Overwriting it would turn the old one into garbage,
    // and its finaliser would then call ForgetState while the state is still in use.
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kStateMarker) != LUA_TNIL) {
        lua_pop(L, 1);
        return;
    }
    lua_pop(L, 1);
    // The single byte is never read; the userdata exists only to carry a metatable with a
    // finaliser.
    lua_newuserdata(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &ForgetStateOnClose);
    // Has to be in the table before lua_setmetatable: Lua marks an object for finalisation at that
    // call and ignores a __gc field added later.
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kStateMarker);
}

// Each base is registered before the classes derived from it, and new classes should keep to that
// order. DummyObject and Array add nothing of their own to Object, while Property and
// DummyProperty derive from Item directly and so stay clear of the dynamic hooks. A function added
// to Item needs a second entry under Object if it is to win over the hook there.
void Register(lua_State* L)
{
    using namespace LuaBinding;
    // clang-format off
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
                // Field access on objects is the hot path of every script: for objects of
                // exactly this class the binding layer calls the hooks directly, with the
                // userdata cache the read hook keeps its answers in.
                .setFastDynamicAccess<&Object::IndexWithCache, &Object::DynamicNewIndex>(
                    &Prefvault::PushUserdataCache)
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
    // clang-format on
}

}  // namespace

// Prepares one Lua state and pushes no results; scripts reach the interface through the global
// table CONFIGS.
int LuaConfigure::Init(lua_State* L)
{
    // Set before the first VL_LOG, which takes it as an argument, as do the log lines in the
    // object code.
    luabinding_module_name = "prefvault";
    VL_LOG(1, luabinding_module_name, "VESPERGLOW configuration objects registering...\n");
    // Comes before the registration, so the finaliser is already in place if registering stops
    // halfway.
    WatchStateClose(L);
    // Registering creates many Lua tables and closures, and such calls can raise a Lua error, for
    // instance when memory runs out.
    LuaBinding::callProtected(L, [L]() -> int {
        Register(L);
        return 0;
    });
    return 0;
}

}  // namespace VESPERLIB

// Stands outside the namespace, hence the full name of Init. The module name here and the string
// set in Init are the same and should change together.
VESPER_LUA_MODULE(prefvault, VESPERLIB::LuaConfigure::Init)
