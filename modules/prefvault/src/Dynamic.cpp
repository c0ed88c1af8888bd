// Field access from scripts: the read and write hooks of objects, and whole tables in and out.
#include "Declaration.h"
#include "Dummy.h"
#include "Object.h"
#include "Registry.h"
#include "vesper_support/Log.h"

namespace VESPERLIB {

using LuaBinding::luabinding_module_name;
using LuaBinding::VL_LOG;
using Prefvault::RefCountedObjectPtr;
using Object = LuaConfigure::Object;
using ItemPtr = RefCountedObjectPtr<LuaConfigure::ConfigureItem>;

namespace {

// Tables nested deeper than the item depth limit are not followed: a table that contains
// itself would otherwise build dummies without end.
const int kMaxTableDepth = Prefvault::kMaxDepth;
// Nesting of AssignFrom calls on this thread, shared by all objects, since each nested table is
// written by a different object.
thread_local int t_assignDepth = 0;

// Counts one AssignFrom level for as long as it lives, so early returns are uncounted too. The
// level equal to kMaxTableDepth is still accepted, the next one is not.
class DepthGuard {
public:
    DepthGuard() { ++t_assignDepth; }
    ~DepthGuard() { --t_assignDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool TooDeep() const { return t_assignDepth > kMaxTableDepth; }
};

// Userdata already made for an object are reused while a script still holds them: a weak
// table in the registry maps each object to its live userdata. Reading enc.video.width then
// makes no new userdata for video.
const char kUserdataCache = 0;

// Pushes the cache table (made on first use).
void PushCache(lua_State* L)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kUserdataCache) == LUA_TTABLE) {
        return;
    }
    lua_pop(L, 1);
    lua_createtable(L, 0, 8);
    lua_createtable(L, 0, 1);
    // Weak values let the collector take a userdata that no script holds any more; its entry then
    // disappears and PushObject makes a new one.
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kUserdataCache);
}

// Pushes the object, reusing its live userdata from the cache at stack slot `cache`.
void PushObject(lua_State* L, LuaConfigure::ConfigureItem* item, int cache)
{
    if (lua_rawgetp(L, cache, item) == LUA_TUSERDATA) {
        return;
    }
    lua_pop(L, 1);
    // Inside the layer's protected call: the userdata and its entry in the cache (which may
    // grow the table) are made under protection, so that running out of memory unwinds the
    // native frames (and what they hold: a new dummy, a lock) before the error is raised.
    const RefCountedObjectPtr<Object> held(static_cast<Object*>(item));
    lua_pushvalue(L, cache);
    LuaBinding::callOrUnwind(L, 1, 1, [&held, item](lua_State* S) {
        LuaBinding::Stack<RefCountedObjectPtr<Object>>::push(S, held);
        lua_pushvalue(S, -1);
        lua_rawsetp(S, 1, item);
        return 1;
    });
}

void PushObject(lua_State* L, LuaConfigure::ConfigureItem* item)
{
    LuaBinding::callOrUnwind(L, 0, 1, [](lua_State* S) {
        PushCache(S);  // made on first use: that may run out of memory
        return 1;
    });
    int cache = lua_gettop(L);
    PushObject(L, item, cache);
    lua_remove(L, cache);
}

}  // namespace

int Object::DynamicIndex(lua_State* L)
{
    // Slot 0 is never a valid stack index, so it stands for "no cache pushed" and ReadMember looks
    // the cache up only if it meets an object.
    return IndexWithCache(L, 0);
}

void Prefvault::PushUserdataCache(lua_State* L)
{
    PushCache(L);
}

int Prefvault::ReadMemberOf(lua_State* L, Object* object)
{
    return LuaBinding::callProtected(L, [L, object]() { return object->IndexWithCache(L, 0); });
}

int Prefvault::WriteMemberOf(lua_State* L, Object* object)
{
    LuaBinding::callProtected(L, [L, object]() { return object->DynamicNewIndex(L); });
    if (!lua_toboolean(L, -1)) {
        return luaL_error(L, "no member named '%s'", lua_tostring(L, 2));
    }
    return 0;
}

// A member made at `depth` would lie too deep below its root.
bool Prefvault::TooDeepFor(int depth)
{
    return depth > kMaxDepth;
}

// Creating a member by a write only logs the depth limit and goes on, whereas ReadMember turns the
// same limit into a script error.
void Object::LogTooDeep(const std::string& name)
{
    VL_LOG(0, luabinding_module_name, "The member '%s.%s' would lie deeper than %d levels, ignored.\n",
           m_name.c_str(), name.c_str(), Prefvault::kMaxDepth);
}

int Object::IndexWithCache(lua_State* L, int cache)
{
    // No native object is live here, so a kept error can be raised.
    if (!ReadMember(L, cache)) {
        return Prefvault::RaisePendingError(L);
    }
    return 1;
}

bool Object::ReadMember(lua_State* L, int cache)
{
    if (lua_isnil(L, 2)) {
        VL_LOG(-1, luabinding_module_name, "DynamicIndex: Specified an invalid property key (NULL)!\n");
        lua_pushnil(L);
        return true;
    }
    std::size_t length = 0;
    // The argument check raises before any lock or native object exists.
    const char* key = luaL_checklstring(L, 2, &length);
    std::string_view name(key, length);

    CriticalLock::Scoped guard(m_lock);
    auto found = m_children.find(name);
    if (found == m_children.end()) {
        if (Prefvault::TooDeepFor(m_depth + 1)) {
            // Under protection: the message is a new string, and the lock is held.
            const char* owner = m_name.c_str();
            LuaBinding::callOrUnwind(L, 0, 0, [owner, key](lua_State* S) {
                lua_pushfstring(S, "member '%s.%s' would lie deeper than %d levels below its root", owner,
                                key, Prefvault::kMaxDepth);
                Prefvault::KeepPendingError(S);
                return 0;
            });
            return false;
        }
        VL_LOG(3, luabinding_module_name,
               "**NOTE**: The member '%s.%s' is not exists, created a dummy object!\n", m_name.c_str(), key);
        RefCountedObjectPtr<DummyObject> dummy(new DummyObject(std::string(name), this, L));
        SetChild(dummy.get());
        PushObject(L, dummy.get());
        return true;
    }
    ConfigureItem* child = found->second.get();
    if (child != nullptr && child->IsObject()) {
        if (cache != 0) {
            PushObject(L, child, cache);
        } else {
            PushObject(L, child);
        }
        return true;
    }
    if (child != nullptr && child->IsProperty()) {
        if (!static_cast<Property*>(child)->PushValue(L)) {
            lua_pushnil(L);
        }
        return true;
    }
    VL_LOG(-1, luabinding_module_name, "The member '%s.%s' is neither 'object' nor 'property'!\n",
           m_name.c_str(), key);
    lua_pushnil(L);
    return true;
}

int Object::DynamicNewIndex(lua_State* L)
{
    // No native object is live here, so a kept error can be raised.
    if (!WriteMember(L)) {
        return Prefvault::RaisePendingError(L);
    }
    return 1;
}

// Expects the key in slot 2 and the value in slot 3. A table is merged into an existing object but
// replaces a property with a dummy object; a plain value is assigned to a property, replaces a
// dummy object, and leaves a declared object as it is. Returns false only when an error is kept
// for DynamicNewIndex to raise.
bool Object::WriteMember(lua_State* L)
{
    if (lua_isnil(L, 2)) {
        VL_LOG(-1, luabinding_module_name, "DynamicNewIndex: Speicified an invalid key (NULL)!\n");
        lua_pushboolean(L, 1);
        return true;
    }
    std::size_t length = 0;
    // The argument check raises before any lock or native object exists.
    const char* key = luaL_checklstring(L, 2, &length);
    // Declared outside the locked block, so the scope closes after m_lock has been released.
    Prefvault::WriteScope scope;
    std::string name(key, length);
    bool handled = true;
    {
        CriticalLock::Scoped guard(m_lock);
        ConfigureItem* child = nullptr;
        auto found = m_children.find(std::string_view(name));
        bool exists = found != m_children.end();
        if (exists) {
            child = found->second.get();
        }
        ItemPtr hold(child);  // a callback may replace the member while it is written
        int valueType = lua_type(L, 3);
        if (!exists) {
            VL_LOG(3, luabinding_module_name,
                   "**NOTE**: The member '%s.%s' is not exists, created a dummy property!\n", m_name.c_str(),
                   name.c_str());
            CreateMember(L, name, 3, true);
        } else if (child != nullptr && child->IsObject()) {
            if (valueType == LUA_TTABLE) {
                static_cast<Object*>(child)->AssignFrom(L, 3);
            } else if (child->IsDummy()) {
                CreateMember(L, name, 3, true);
            }
        } else if (child != nullptr && child->IsProperty()) {
            if (valueType == LUA_TTABLE) {
                CreateMember(L, name, 3, true);
            } else if (!static_cast<Property*>(child)->AssignLua(L, 3)) {
                VL_LOG(0, luabinding_module_name, "** Invalid value assign to '%s.%s', ignored.\n",
                       m_name.c_str(), name.c_str());
            }
        } else {
            VL_LOG(-1, luabinding_module_name, "The member '%s.%s' is neither 'object' nor 'property'!\n",
                   m_name.c_str(), name.c_str());
            handled = false;
        }
    }
    if (Prefvault::HasPendingError(L)) {
        return false;
    }
    lua_pushboolean(L, handled ? 1 : 0);
    return true;
}

// Builds a dummy whose kind follows the value: an object for a table, a property for the rest. It
// is attached before it is filled, so nested members are written into a branch that already
// belongs to the tree. Nil and unsupported types still create the property, just without assigning
// a value. An object lying exactly at kMaxDepth gets no new members.
void Object::CreateMember(lua_State* L, const std::string& name, int valueIndex, bool logInvalid)
{
    if (Prefvault::TooDeepFor(m_depth + 1)) {
        LogTooDeep(name);
        return;
    }
    int type = lua_type(L, valueIndex);
    if (type == LUA_TTABLE) {
        RefCountedObjectPtr<DummyObject> dummy(new DummyObject(name, this, L));
        SetChild(dummy.get());
        dummy->AssignFrom(L, valueIndex);
        return;
    }
    RefCountedObjectPtr<DummyProperty> dummy(new DummyProperty(name, this, L));
    SetChild(dummy.get());
    switch (type) {
    case LUA_TSTRING:
    case LUA_TNUMBER:
    case LUA_TBOOLEAN:
        dummy->AssignLua(L, valueIndex);
        break;
    case LUA_TNIL:
    case LUA_TNONE:
        break;
    default:
        if (logInvalid) {
            VL_LOG(0, luabinding_module_name, "** Invalid value assign to '%s.%s', ignored.\n",
                   m_name.c_str(), name.c_str());
        }
        break;
    }
}

bool Object::AssignFrom(lua_State* L, int index)
{
    index = lua_absindex(L, index);
    if (lua_type(L, index) != LUA_TTABLE) {
        return false;
    }
    DepthGuard depth;
    if (depth.TooDeep() || !lua_checkstack(L, 6)) {
        VL_LOG(0, luabinding_module_name, "** Invalid value assign to '%s.%s', ignored.\n",
               m_parent ? m_parent->Name() : "", m_name.c_str());
        return true;
    }
    CriticalLock::Scoped guard(m_lock);
    std::vector<ItemPtr> removed;
    for (auto it = m_children.begin(); it != m_children.end();) {
        if (it->second && it->second->IsDummy()) {
            ForgetPlace(it->first);
            removed.push_back(std::move(it->second));
            it = m_children.erase(it);
            ++m_generation;
        } else {
            ++it;
        }
    }
    for (ItemPtr& item : removed) {
        if (item->IsObject()) {
            Prefvault::Detach(static_cast<Object*>(item.get()));
        }
    }
    removed.clear();

    SharedPlace shared(*this);  // the members this table makes come together
    std::string name;
    lua_pushnil(L);
    for (;;) {
        int step = Prefvault::ProtectedNext(L, index);
        if (step < 0) {
            // The table changed under the traversal (a callback wrote it): the error is
            // raised once this write has let go of every lock.
            Prefvault::KeepPendingError(L);
            break;
        }
        if (step == 0) {
            break;
        }
        int value = lua_gettop(L);
        if (!Prefvault::TextOf(L, value - 1, name) || name.empty()) {
            lua_pop(L, 1);
            continue;
        }
        int type = lua_type(L, value);
        auto found = m_children.find(std::string_view(name));
        ConfigureItem* child = found == m_children.end() ? nullptr : found->second.get();
        ItemPtr hold(child);
        if (child == nullptr) {
            if (type == LUA_TTABLE || type == LUA_TSTRING || type == LUA_TNUMBER || type == LUA_TBOOLEAN) {
                CreateMember(L, name, value, false);
            }
        } else if (child->IsObject()) {
            if (type == LUA_TTABLE) {
                static_cast<Object*>(child)->AssignFrom(L, value);
            }
        } else if (child->IsProperty()) {
            Property* property = static_cast<Property*>(child);
            if (type == LUA_TSTRING || type == LUA_TNUMBER || type == LUA_TBOOLEAN) {
                property->AssignLua(L, value);
            } else {
                property->ResetDefault();
            }
        }
        lua_settop(L, value - 1);
        if (type == LUA_TTABLE && Prefvault::HasPendingError(L)) {
            lua_pop(L, 1);  // the key: a nested table failed, this one stops too
            break;
        }
    }
    return true;
}

int Object::AssignTable(lua_State* L)
{
    int result = ApplyTable(L);
    if (result < 0) {
        return Prefvault::RaisePendingError(L);
    }
    lua_pushboolean(L, result);
    return 1;
}

// Takes the table from the top of the stack. The result carries three outcomes: 1 for done, 0 for
// a value that is not a table, -1 for a kept error, which AssignTable raises once the WriteScope
// here has closed.
int Object::ApplyTable(lua_State* L)
{
    Prefvault::WriteScope scope;
    bool done = AssignFrom(L, lua_gettop(L));
    if (Prefvault::HasPendingError(L)) {
        return -1;
    }
    return done ? 1 : 0;
}

// Runs inside the layer's protected call. Every step that allocates runs under protection,
// so that running out of memory unwinds the native frames (the children held by the walk)
// before the error is raised.
void Object::PushTable(lua_State* L)
{
    lua_checkstack(L, 4);
    const int count = static_cast<int>(ChildCount());
    LuaBinding::callOrUnwind(L, 0, 1, [count](lua_State* S) {
        lua_createtable(S, 0, count);
        return 1;
    });
    ForEachChild([L](ConfigureItem* member) {
        const std::string& name = member->NameText();
        if (member->IsProperty()) {
            if (!static_cast<Property*>(member)->PushValue(L)) {
                return;
            }
        } else if (member->IsObject()) {
            static_cast<Object*>(member)->PushTable(L);
        } else {
            return;
        }
        // table, value: table[name] = value, the table handed to the step as a copy
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        LuaBinding::callOrUnwind(L, 2, 0, [&name](lua_State* S) {
            lua_pushlstring(S, name.data(), name.size());
            lua_insert(S, 2);
            lua_rawset(S, 1);
            return 0;
        });
    });
}

int Object::DumpTable(lua_State* L)
{
    PushTable(L);
    return 1;
}

}  // namespace VESPERLIB
