// The lookup walks: "__index" and "__newindex" of class, const, namespace and static
// tables, which find a key along a class chain (methods, properties, the dynamic hooks, the
// base classes) or a namespace's properties, and the functions that make these closures.
#pragma once

#include "CallWrappers.h"
#include "LuaInclude.h"
#include "detail/LuaHelpers.h"

#include <cstddef>
#include <stdexcept>

namespace VESPERLIB {
namespace LuaBinding {
namespace detail {

// Stack: a native function found in "__propget". When it is one of this layer's getters,
// returns its tag and leaves its record userdata pushed above it; otherwise returns null and
// leaves the stack as it was.
inline const GetterTag* findGetterTag(lua_State* L, const void** record)
{
    if (lua_getupvalue(L, -1, 1) == nullptr) {
        return nullptr;
    }
    // A light userdata has no length, so only a full userdata passes the size check.
    if (const unsigned char* base = static_cast<const unsigned char*>(lua_touserdata(L, -1))) {
        const size_t size = lua_rawlen(L, -1);
        if (size >= sizeof(GetterTag)) {
            const GetterTag* tag = reinterpret_cast<const GetterTag*>(base + size - sizeof(GetterTag));
            if (size % alignof(GetterTag) == 0 && tag->marker == getIdentityKey()) {
                *record = base;
                return tag;
            }
        }
    }
    lua_pop(L, 1);
    return nullptr;
}

}  // namespace detail

namespace CFunc {

namespace detail {

// The upvalues of the lookup closures (class, const, namespace and static tables), made by
// pushLookupClosure below and nowhere else: the names of the fields they look up at every
// level, interned once, then what only some closures hold. The index closure of a class or
// const table also holds that table's own "__propget" table and the table's address, so that
// a read of an object's own property (the common case) saves fetching "__propget" from the
// object's metatable; the newindex closure of a class with the fast path holds the address
// only (a nil in the "__propget" place).
enum LookupUpvalue {
    kPropUpvalue = 1,        // "__propget" / "__propset"
    kDynamicUpvalue = 2,     // "__dynamic_index" / "__dynamic_newindex"; nil for namespaces
    kParentUpvalue = 3,      // "__parent"
    kOwnPropgetUpvalue = 4,  // class index closures: the table's own "__propget"
    kOwnerUpvalue = 5,       // class index and fast newindex closures: the table's address
    // Only in the index closures of the fast path: the value the class's read hook is handed.
    kHookStateUpvalue = 6
};

// What a lookup closure holds beyond the field names: its upvalues end at the last one named.
enum class LookupExtras {
    kNames = kParentUpvalue,        // namespace and static tables; class newindex
    kOwner = kOwnerUpvalue,         // class index; class newindex of the fast path
    kHookState = kHookStateUpvalue  // class index of the fast path
};

// Pushes a closure of `fn` with the upvalues above. `prop` and `dynamic` (null: nil) are the
// field names; `table` the absolute index of the class or const table the closure is for
// (unused for kNames), whose "__propget" the closure keeps when `ownPropget`; `pushHookState`
// pushes the hook's value for kHookState (null: nil).
inline void pushLookupClosure(lua_State* L, lua_CFunction fn, const char* prop, const char* dynamic,
                              LookupExtras extras, int table = 0, bool ownPropget = false,
                              void (*pushHookState)(lua_State*) = nullptr)
{
    lua_pushstring(L, prop);
    if (dynamic != nullptr) {
        lua_pushstring(L, dynamic);
    } else {
        lua_pushnil(L);
    }
    lua_pushliteral(L, "__parent");
    if (extras != LookupExtras::kNames) {
        if (ownPropget) {
            lua_pushliteral(L, "__propget");
            lua_rawget(L, table);
        } else {
            lua_pushnil(L);
        }
        lua_pushlightuserdata(L, const_cast<void*>(lua_topointer(L, table)));
    }
    if (extras == LookupExtras::kHookState) {
        if (pushHookState != nullptr) {
            pushHookState(L);
        } else {
            lua_pushnil(L);
        }
    }
    lua_pushcclosure(L, fn, static_cast<int>(extras));
    LuaBinding::detail::recordFunctionName(L, nullptr);
}

// Whether the table at `index` is the one the closure's kOwnerUpvalue names.
inline bool isOwnerTable(lua_State* L, int index)
{
    return lua_topointer(L, index) == lua_touserdata(L, lua_upvalueindex(kOwnerUpvalue));
}

inline int rawgetupvaluekey(lua_State* L, int table, int upvalue)
{
    lua_pushvalue(L, lua_upvalueindex(upvalue));
    return lua_rawget(L, table);
}

// How many levels a walk climbs at most: far above any real class or namespace chain, so
// that a chain a script made into a loop (rawset of "__parent") ends the walk as a missing
// name ends it instead of running for ever.
constexpr int kMaxLevels = 64;

// Every walk's step from the level whose table is at `table` to its "__parent": true when
// there is one, now in `slot` (it is pushed there, or replaces the table there); false at
// the root, with its nil on top, and after the kMaxLevels-th level (`levels` counts the
// steps taken), with a nil on top as well. A "__parent" that is not a table is a logic
// error, thrown with the stack cut to `top`.
inline bool nextLevel(lua_State* L, int table, int slot, int top, int& levels)
{
    const int parent = rawgetupvaluekey(L, table, kParentUpvalue);
    if (parent == LUA_TTABLE) {
        if (++levels >= kMaxLevels) {
            lua_pop(L, 1);
            lua_pushnil(L);
            return false;
        }
        if (lua_gettop(L) > slot) {
            lua_replace(L, slot);
        }
        return true;
    }
    if (parent == LUA_TNIL) {
        return false;
    }
    lua_settop(L, top);
    throw std::logic_error("__parent is not a table");
}

// Stack on top: a function found in a "__propget" table. Runs it as the getter of the object
// in slot 1 and returns the number of results it left on top; -1, with the stack as it was,
// when it is not a native function. One of this layer's getters is recognised first and
// run without a Lua call.
inline int runGetter(lua_State* L, const void* metatable)
{
    const void* record = nullptr;
    if (const LuaBinding::detail::GetterTag* tag = LuaBinding::detail::findGetterTag(L, &record)) {
        return tag->direct(L, record, metatable);
    }
    if (!lua_iscfunction(L, -1)) {
        return -1;
    }
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    return 1;
}

// The class index function's walk; slots: object, key. Throws std::logic_error for tables
// that hold what the layer never puts there.
//
// The class and const tables are their own metatables, so a script that reads a field
// missing from one of them (getmetatable(obj).anything) lands here with a table in slot 1:
// that read yields nil, as any missing field of a plain table.
// The own level's dynamic step of the generic walk: the class table's "__dynamic_index",
// called through Lua. A class with the fast path (Class::setFastDynamicAccess) replaces it by
// a direct call of its native hook.
struct LuaDynamicStep {
    static constexpr bool kNative = false;
    static constexpr bool kNoOwnProperties = false;
    static void run(lua_State*) {}
};

// A name beginning with "__" is one of the layer's own keys or a metamethod where a class
// table holds it ("__name", "__const", "__parent", "__propget", "__index", "__gc", ...),
// never a method of the object: the walk goes on with the properties and the dynamic hook,
// so that a member of that name reads back as the member.
inline bool isLayerName(lua_State* L, int key)
{
    if (lua_type(L, key) != LUA_TSTRING) {
        return false;
    }
    size_t length = 0;
    const char* name = lua_tolstring(L, key, &length);
    return length >= 2 && name[0] == '_' && name[1] == '_';
}

template <class OwnStep>
inline int classIndexWalk(lua_State* L)
{
    if (!isfulluserdata(L, 1)) {
        return 0;
    }
    if (lua_gettop(L) != 2) {
        lua_settop(L, 2);
    }
    if (!lua_getmetatable(L, 1)) {
        return 0;
    }
    // 3: the object's metatable (kept for the getters' shortcut), the first level's table;
    // the tables of the levels above take slot 4.
    const void* const metatable = lua_topointer(L, 3);
    // Whether the object is of this closure's own class (the common case).
    const bool ownClass = isOwnerTable(L, 3);
    int level = 3;
    int levels = 0;
    for (;;) {
        lua_pushvalue(L, 2);
        if (lua_rawget(L, level) != LUA_TNIL && !isLayerName(L, 2)) {
            if (lua_iscfunction(L, -1)) {
                return 1;  // a method
            }
            lua_settop(L, 2);
            throw std::logic_error("not a cfunction");
        }
        lua_pop(L, 1);

        if (level == 3 && ownClass) {
            // The object's own class: its "__propget" is held by this closure. A fast class
            // without properties of its own has nothing to look up here.
            if (!OwnStep::kNoOwnProperties) {
                lua_pushvalue(L, 2);
                if (lua_rawget(L, lua_upvalueindex(kOwnPropgetUpvalue)) == LUA_TFUNCTION) {
                    const int results = runGetter(L, metatable);
                    if (results >= 0) {
                        return results;
                    }
                }
                lua_pop(L, 1);
            }
        } else {
            if (rawgetupvaluekey(L, level, kPropUpvalue) == LUA_TTABLE) {
                lua_pushvalue(L, 2);
                if (lua_rawget(L, -2) == LUA_TFUNCTION) {
                    const int results = runGetter(L, metatable);
                    if (results >= 0) {
                        return results;
                    }
                }
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        }

        if (OwnStep::kNative && level == 3 && ownClass) {
            // The object is exactly of the fast class: its hook is called directly and
            // reads object and key from slots 1 and 2.
            OwnStep::run(L);
            if (!lua_isnil(L, -1)) {
                return 1;
            }
            lua_settop(L, 3);
        } else {
            if (rawgetupvaluekey(L, level, kDynamicUpvalue) == LUA_TFUNCTION) {
                lua_pushvalue(L, 1);
                lua_pushvalue(L, 2);
                lua_call(L, 2, 1);
                if (!lua_isnil(L, -1)) {
                    return 1;
                }
            }
            lua_pop(L, 1);
        }

        // The parents take slot 4.
        if (!nextLevel(L, level, 4, 2, levels)) {
            return 1;  // nil: not a member
        }
        level = 4;
    }
}

inline int classIndex(lua_State* L)
{
    return classIndexWalk<LuaDynamicStep>(L);
}

// The upvalues of a method table's miss function (made by pushMethodTable).
enum MethodTableUpvalue {
    kMethodsClassUpvalue = 1,  // the class or const table whose "__index" the method table is
    kMethodsTableUpvalue = 2   // the method table itself
};

// The miss of a method table (Class::setPlainMethodLookup); slots: the method table, key.
// Walks as classIndexWalk does for an object of that class, which needs no object: such a
// class has no properties and no dynamic hook at any level. A method found is kept in the
// method table, so that the next read of its name is a plain table read; a missing name is
// looked up again each time (nil, as from the walk). Called with anything but its own
// method table in slot 1 (by hand, or set as another metatable's "__index"), it answers
// nil and writes nothing.
inline int methodTableWalk(lua_State* L)
{
    lua_settop(L, 2);
    if (!lua_rawequal(L, 1, lua_upvalueindex(kMethodsTableUpvalue))) {
        return 0;
    }
    lua_pushvalue(L, lua_upvalueindex(kMethodsClassUpvalue));  // 3: the table of this level
    for (int levels = 0; levels < kMaxLevels; ++levels) {
        lua_pushvalue(L, 2);
        if (lua_rawget(L, 3) != LUA_TNIL && !isLayerName(L, 2)) {
            if (!lua_iscfunction(L, -1)) {
                lua_settop(L, 2);
                throw std::logic_error("not a cfunction");
            }
            lua_pushvalue(L, 2);
            lua_pushvalue(L, -2);
            lua_rawset(L, 1);
            return 1;  // a method
        }
        lua_pop(L, 1);

        // Registration keeps properties and dynamic hooks away from these classes; a table
        // changed by hand to hold one cannot be answered without the object.
        lua_pushliteral(L, "__dynamic_index");
        const bool hook = lua_rawget(L, 3) == LUA_TFUNCTION;
        lua_pop(L, 1);
        bool property = false;
        lua_pushliteral(L, "__propget");
        if (lua_rawget(L, 3) == LUA_TTABLE) {
            lua_pushvalue(L, 2);
            property = lua_rawget(L, -2) != LUA_TNIL;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        if (hook || property) {
            lua_settop(L, 2);
            throw std::logic_error("a method table met a property or a dynamic hook");
        }

        lua_pushliteral(L, "__parent");
        const int parent = lua_rawget(L, 3);
        if (parent == LUA_TTABLE) {
            lua_replace(L, 3);
            continue;
        }
        if (parent == LUA_TNIL) {
            return 1;  // nil: not a member
        }
        lua_settop(L, 2);
        throw std::logic_error("__parent is not a table");
    }
    return 0;  // a chain deeper than kMaxLevels: not a member
}

// The error of a write to a name that is no writable member of a class; slot 2: the name.
inline int noMemberError(lua_State* L)
{
    return luaL_error(L, "no member named '%s'", luaL_tolstring(L, 2, nullptr));
}

// The class newindex function's walk; slots: object, key, value. OwnStep as for the index
// walk: the fast path calls the own class's native write hook directly.
template <class OwnStep>
inline int classNewindexWalk(lua_State* L)
{
    lua_settop(L, 3);
    if (!lua_getmetatable(L, 1)) {
        return noMemberError(L);
    }
    bool ownLevel = OwnStep::kNative && isOwnerTable(L, 4);
    int levels = 0;
    for (;;) {
        // 4: the table of this level. A fast class without properties of its own has no
        // setter to look up at its own level.
        if (!(ownLevel && OwnStep::kNoOwnProperties)) {
            if (rawgetupvaluekey(L, 4, kPropUpvalue) == LUA_TTABLE) {
                lua_pushvalue(L, 2);
                lua_rawget(L, -2);
                if (!lua_isnil(L, -1)) {
                    lua_pushvalue(L, 1);
                    lua_pushvalue(L, 3);
                    lua_call(L, 2, 0);
                    return 0;
                }
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        }

        if (ownLevel) {
            // The hook reads object, key and value from slots 1 to 3.
            ownLevel = false;
            OwnStep::run(L);
            if (lua_toboolean(L, -1)) {
                return 0;
            }
            lua_settop(L, 4);
        } else {
            if (rawgetupvaluekey(L, 4, kDynamicUpvalue) == LUA_TFUNCTION) {
                lua_pushvalue(L, 1);
                lua_pushvalue(L, 2);
                lua_pushvalue(L, 3);
                lua_call(L, 3, 1);
                if (lua_toboolean(L, -1)) {
                    return 0;
                }
            }
            lua_pop(L, 1);
        }

        if (!nextLevel(L, 4, 4, 3, levels)) {
            lua_settop(L, 3);
            return noMemberError(L);
        }
    }
}

// Namespace and static table read; slots: table, key.
inline int namespaceIndex(lua_State* L)
{
    lua_settop(L, 2);
    if (!lua_getmetatable(L, 1)) {
        return 0;
    }
    int levels = 0;
    for (;;) {
        // 3: the table of this level.
        lua_pushvalue(L, 2);
        if (lua_rawget(L, 3) != LUA_TNIL) {
            return 1;
        }
        lua_pop(L, 1);

        if (rawgetupvaluekey(L, 3, kPropUpvalue) == LUA_TTABLE) {
            lua_pushvalue(L, 2);
            lua_rawget(L, -2);
            if (lua_iscfunction(L, -1)) {
                lua_pushvalue(L, 1);
                lua_call(L, 1, 1);
                return 1;
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);

        if (!nextLevel(L, 3, 3, 2, levels)) {
            return 1;
        }
    }
}

// Namespace and static table write; slots: table, key, value.
inline int namespaceNewindex(lua_State* L)
{
    lua_settop(L, 3);
    if (!lua_getmetatable(L, 1)) {
        return luaL_error(L, "no writable variable '%s'", luaL_tolstring(L, 2, nullptr));
    }
    int levels = 0;
    for (;;) {
        // 4: the table of this level.
        if (rawgetupvaluekey(L, 4, kPropUpvalue) == LUA_TTABLE) {
            lua_pushvalue(L, 2);
            lua_rawget(L, -2);
            if (lua_iscfunction(L, -1)) {
                lua_pushvalue(L, 3);
                lua_call(L, 1, 0);
                return 0;
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);

        if (!nextLevel(L, 4, 4, 3, levels)) {
            lua_settop(L, 3);
            return luaL_error(L, "no writable variable '%s'", luaL_tolstring(L, 2, nullptr));
        }
    }
}

inline int classNewindex(lua_State* L)
{
    return classNewindexWalk<LuaDynamicStep>(L);
}

// The own-level step of a class with the fast path: the hooks of T called directly on the
// object in slot 1 (whose metatable is T's class table, so it is a T), with the closure's
// hook-state upvalue handed to the read hook.
template <class T, int (T::*Index)(lua_State*, int), int (T::*NewIndex)(lua_State*), bool NoOwnProperties>
struct NativeDynamicStep {
    static constexpr bool kNative = true;
    static T* object(lua_State* L)
    {
        return static_cast<T*>(static_cast<LuaBinding::Userdata*>(lua_touserdata(L, 1))->getPointer());
    }
    struct Read {
        static constexpr bool kNative = true;
        static constexpr bool kNoOwnProperties = NoOwnProperties;
        static void run(lua_State* L)
        {
            T* self = object(L);
            LuaBinding::detail::callProtected(
                L, [L, self]() -> int { return (self->*Index)(L, lua_upvalueindex(kHookStateUpvalue)); });
        }
    };
    struct Write {
        static constexpr bool kNative = true;
        static constexpr bool kNoOwnProperties = NoOwnProperties;
        static void run(lua_State* L)
        {
            T* self = object(L);
            LuaBinding::detail::callProtected(L, [L, self]() -> int { return (self->*NewIndex)(L); });
        }
    };
};

}  // namespace detail

// "__index" and "__newindex" of a class table with the fast path.
template <class Step>
inline int fastIndexMetaMethod(lua_State* L)
{
    return LuaBinding::detail::callProtected(L,
                                             [L] { return detail::classIndexWalk<typename Step::Read>(L); });
}

template <class Step>
inline int fastNewindexMetaMethod(lua_State* L)
{
    return LuaBinding::detail::callProtected(
        L, [L] { return detail::classNewindexWalk<typename Step::Write>(L); });
}

// "__index" of class and const tables; a closure made by pushIndexMetaMethod.
inline int indexMetaMethod(lua_State* L)
{
    return LuaBinding::detail::callProtected(L, [L] { return detail::classIndex(L); });
}

// "__index" of the metatable of a method table; a closure made by pushMethodTable.
inline int methodTableMetaMethod(lua_State* L)
{
    return LuaBinding::detail::callProtected(L, [L] { return detail::methodTableWalk(L); });
}

// "__newindex" of the metatable of a method table: a script's write of a name the table has
// not kept is refused as a write to the class is; the table fills itself by raw writes only.
inline int methodTableNewindex(lua_State* L)
{
    return detail::noMemberError(L);
}

// Stack on top: a class or const table. Pushes a new, empty method table for it. Its
// metatable is protected ("__metatable" false): getmetatable answers false and setmetatable
// is refused, so a script can neither reach the miss function nor take it away.
inline void pushMethodTable(lua_State* L)
{
    const int table = lua_gettop(L);
    lua_newtable(L);
    const int methods = lua_gettop(L);
    lua_createtable(L, 0, 3);
    lua_pushvalue(L, table);
    lua_pushvalue(L, methods);
    lua_pushcclosure(L, &methodTableMetaMethod, 2);
    LuaBinding::detail::recordFunctionName(L, nullptr);
    LuaBinding::detail::rawsetfield(L, -2, "__index");
    lua_pushcfunction(L, &methodTableNewindex);
    LuaBinding::detail::recordFunctionName(L, nullptr);
    LuaBinding::detail::rawsetfield(L, -2, "__newindex");
    lua_pushboolean(L, 0);
    LuaBinding::detail::rawsetfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
}

// "__newindex" of class and const tables; a closure made by pushNewindexMetaMethod.
inline int newindexMetaMethod(lua_State* L)
{
    return LuaBinding::detail::callProtected(L, [L] { return detail::classNewindex(L); });
}

// Stack on top: the class or const table that the closure is for, its "__propget" set.
inline void pushIndexMetaMethod(lua_State* L)
{
    detail::pushLookupClosure(L, &indexMetaMethod, "__propget", "__dynamic_index",
                              detail::LookupExtras::kOwner, lua_gettop(L), true);
}

inline void pushNewindexMetaMethod(lua_State* L)
{
    detail::pushLookupClosure(L, &newindexMetaMethod, "__propset", "__dynamic_newindex",
                              detail::LookupExtras::kNames);
}

// The same for a class with the fast path, at the absolute index `table`.
template <class Step>
inline void pushFastIndexMetaMethod(lua_State* L, int table, void (*pushHookState)(lua_State*))
{
    detail::pushLookupClosure(L, &fastIndexMetaMethod<Step>, "__propget", "__dynamic_index",
                              detail::LookupExtras::kHookState, table, true, pushHookState);
}

template <class Step>
inline void pushFastNewindexMetaMethod(lua_State* L, int table)
{
    detail::pushLookupClosure(L, &fastNewindexMetaMethod<Step>, "__propset", "__dynamic_newindex",
                              detail::LookupExtras::kOwner, table);
}

// "__index" of namespace and static tables; a closure made by pushIndexNamespace.
inline int indexNamespace(lua_State* L)
{
    return LuaBinding::detail::callProtected(L, [L] { return detail::namespaceIndex(L); });
}

// "__newindex" of namespace and static tables; a closure made by pushNewindexNamespace.
inline int newindexNamespace(lua_State* L)
{
    return LuaBinding::detail::callProtected(L, [L] { return detail::namespaceNewindex(L); });
}

// The namespace functions use the same upvalue slots as the class functions; the dynamic
// slot is unused.
inline void pushIndexNamespace(lua_State* L)
{
    detail::pushLookupClosure(L, &indexNamespace, "__propget", nullptr, detail::LookupExtras::kNames);
}

inline void pushNewindexNamespace(lua_State* L)
{
    detail::pushLookupClosure(L, &newindexNamespace, "__propset", nullptr, detail::LookupExtras::kNames);
}

}  // namespace CFunc
}  // namespace LuaBinding
}  // namespace VESPERLIB
