// Registration of the script interface "CONFIGS" and the module's entry point, and the
// walk of an object's members with `pairs`.
#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// ---- pairs(object) --------------------------------------------------------------------------
//
// `for name, value in pairs(obj)` gives what `obj[name]` gives for every member (a sub-object,
// or a property's value read as a script read does; members that read as nil are left out,
// as ToTable leaves them out). The names are taken when the walk starts: members added
// during the walk are not visited, members removed are skipped.
//
// The members come in the order the object made them (a member replaced under its name
// keeps its place). A Lua table keeps no order of its keys, so the members that one table
// made (the declaration, FromTable, a table written to a member) come in a fixed order among
// themselves: names that are integers in their own decimal form first, as integer keys in
// numeric order, then the other names in the tree's byte-wise order. In an array the
// instances named by integers always come first, in the order of their indices.

struct MemberKey {
    bool isInteger = false;
    lua_Integer integer = 0;
    std::uint32_t place = 0;
    std::string name;
};

MemberKey KeyOf(const std::string& name, std::uint32_t place)
{
    MemberKey key;
    key.name = name;
    key.place = place;
    const bool digits = !name.empty() && name.size() <= 20 &&
                        std::all_of(name.begin() + (name[0] == '-' ? 1 : 0), name.end(),
                                    [](char c) { return c >= '0' && c <= '9'; }) &&
                        name != "-";
    if (digits) {
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(name.c_str(), &end, 10);
        // Only the name an integer key turns into: no sign on zero, no leading zeros.
        if (errno == 0 && end != nullptr && *end == '\0' && std::to_string(value) == name) {
            key.isInteger = true;
            key.integer = static_cast<lua_Integer>(value);
        }
    }
    return key;
}

bool NameBefore(const MemberKey& a, const MemberKey& b)
{
    if (a.isInteger != b.isInteger) {
        return a.isInteger;
    }
    if (a.isInteger) {
        return a.integer < b.integer;
    }
    return NameOrder()(a.name, b.name);
}

struct MemberOrder {
    bool array;
    bool operator()(const MemberKey& a, const MemberKey& b) const
    {
        if (array && (a.isInteger || b.isInteger)) {
            return NameBefore(a, b);
        }
        if (a.place != b.place) {
            return a.place < b.place;
        }
        return NameBefore(a, b);
    }
};

// Protected: the keys (slot 1, a light userdata on the vector) as a sequence.
int PushKeySequence(lua_State* L)
{
    const std::vector<MemberKey>& keys = *static_cast<const std::vector<MemberKey>*>(lua_touserdata(L, 1));
    lua_createtable(L, static_cast<int>(keys.size()), 0);
    lua_Integer at = 0;
    for (const MemberKey& key : keys) {
        if (key.isInteger) {
            lua_pushinteger(L, key.integer);
        } else {
            lua_pushlstring(L, key.name.data(), key.name.size());
        }
        lua_rawseti(L, -2, ++at);
    }
    return 1;
}

Object* CheckObject(lua_State* L)
{
    return static_cast<Object*>(
        LuaBinding::Userdata::getClass(L, 1, LuaBinding::ClassInfo<Object>::getClassKey(), true)
            ->getPointer());
}

// The iterator: upvalue 1 the key sequence, upvalue 2 how many were handed out; slot 1 the
// object (the generic for's state).
int NextMember(lua_State* L)
{
    Object* object = CheckObject(L);
    const lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, lua_upvalueindex(1)));
    lua_Integer at = lua_tointeger(L, lua_upvalueindex(2));
    while (at < count) {
        ++at;
        lua_pushinteger(L, at);
        lua_replace(L, lua_upvalueindex(2));
        lua_settop(L, 1);
        lua_rawgeti(L, lua_upvalueindex(1), at);  // 2: the name for the read hook
        lua_pushvalue(L, 2);                      // 3: the key handed out
        size_t length = 0;
        const char* name = lua_tolstring(L, 2, &length);
        if (object->FindChild(std::string_view(name, length)) == nullptr) {
            continue;  // removed since the walk began
        }
        // The read hook takes object and name from slots 1 and 2; its value lands in 4.
        LuaBinding::callProtected(L, [L, object]() -> int { return object->DynamicIndex(L); });
        if (!lua_isnil(L, 4)) {
            lua_pushvalue(L, 3);
            lua_insert(L, 4);
            return 2;
        }
    }
    lua_pushnil(L);
    return 1;
}

// "__pairs" of the object classes.
int PairsOfObject(lua_State* L)
{
    Object* object = CheckObject(L);
    lua_settop(L, 1);
    int status = LUA_OK;
    // The names are copied under the object's lock and pushed after it: a memory error while
    // pushing is caught by the protected call, inside this frame, and raised once the names
    // are gone.
    LuaBinding::callProtected(L, [L, object, &status]() -> int {
        std::vector<MemberKey> keys;
        object->ForEachChild([&keys, object](Item* child) {
            keys.push_back(KeyOf(child->NameText(), object->PlaceOf(child->NameText())));
        });
        std::sort(keys.begin(), keys.end(), MemberOrder{object->IsArray()});
        lua_pushcfunction(L, &PushKeySequence);
        lua_pushlightuserdata(L, &keys);
        status = lua_pcall(L, 1, 1, 0);
        return 0;
    });
    if (status != LUA_OK) {
        return lua_error(L);
    }
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, &NextMember, 2);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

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
                .addCFunction("__pairs", &PairsOfObject)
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
                .addCFunction("__pairs", &PairsOfObject)  // a metamethod: not inherited
            .endClass()
            .deriveClass<LuaConfigure::Array, Object>("Array")
                .addCFunction("__pairs", &PairsOfObject)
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

int LuaConfigure::Init(lua_State* L)
{
    luabinding_module_name = "prefvault";
    VL_LOG(1, luabinding_module_name, "VESPERGLOW configuration objects registering...\n");
    WatchStateClose(L);
    LuaBinding::callProtected(L, [L]() -> int {
        Register(L);
        return 0;
    });
    lua_getglobal(L, "CONFIGS");  // for `require`
    return 1;
}

}  // namespace VESPERLIB

// Stands outside the namespace, hence the full name of Init. The module name here and the string
// set in Init are the same and should change together.
VESPER_LUA_MODULE(prefvault, VESPERLIB::LuaConfigure::Init)
