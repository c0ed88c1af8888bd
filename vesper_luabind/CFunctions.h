// The native closures the layer installs: call wrappers for functions, member functions
// and properties, and the lookup functions of class and namespace tables.
//
// Every wrapper keeps to the same order: the object and all arguments are checked first
// (these are the only Lua errors it raises, and nothing with a destructor exists yet),
// then the arguments are converted and the native code runs inside callProtected, which
// turns a std::exception into a Lua error carrying its text.
#pragma once

#include "ClassInfo.h"
#include "Errors.h"
#include "LuaInclude.h"
#include "Stack.h"
#include "Userdata.h"
#include "detail/Args.h"
#include "detail/Assert.h"
#include "detail/LuaHelpers.h"
#include "detail/ProtectedPush.h"

#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace VESPERLIB {
namespace LuaBinding {
namespace detail {

// Pushes what a native call returned: nothing for void, one value otherwise. A push that may
// raise (it allocates) runs protected, so that an out-of-memory error lets the result go.
template <class R>
struct Result {
    template <class Fn>
    static int call(lua_State* L, Fn&& fn)
    {
        using V = Bare<R>;
        if constexpr (pushNeverRaises<V>()) {
            Stack<V>::push(L, std::forward<Fn>(fn)());
        } else if constexpr (std::is_pointer<V>::value && std::is_class<std::remove_pointer_t<V>>::value) {
            // A counted object that nobody holds yet (a new one handed over) is held here
            // meanwhile, so that a failed push destroys it; a pushed one keeps its count.
            const RefCountedObjectPtr<std::remove_pointer_t<V>> held(std::forward<Fn>(fn)());
            pushResult<V>(L, held.get());
        } else {
            decltype(auto) value = std::forward<Fn>(fn)();
            pushResult<V>(L, value);
        }
        return 1;
    }
};

template <>
struct Result<void> {
    template <class Fn>
    static int call(lua_State*, Fn&& fn)
    {
        std::forward<Fn>(fn)();
        return 0;
    }
};

// The function or member pointer held by the closure's first upvalue.
template <class F>
inline const F& upvalueFunction(lua_State* L)
{
    VL_ASSERT(isfulluserdata(L, lua_upvalueindex(1)));
    const F& fnptr = *static_cast<const F*>(lua_touserdata(L, lua_upvalueindex(1)));
    VL_ASSERT(fnptr != 0);
    return fnptr;
}

// Signature of a free function.
template <class F>
struct FunctionTraits;
template <class R, class... P>
struct FunctionTraits<R (*)(P...)> {
    using Return = R;
    using Args = ArgList<P...>;
};
template <class R, class... P>
struct FunctionTraits<R (*)(P...) noexcept> : FunctionTraits<R (*)(P...)> {};

// Signature of a member function.
template <class M>
struct MemberTraits;
template <class T, class R, class... P>
struct MemberTraits<R (T::*)(P...)> {
    using Class = T;
    using Return = R;
    using Args = ArgList<P...>;
    static constexpr bool isConst = false;
};
template <class T, class R, class... P>
struct MemberTraits<R (T::*)(P...) const> {
    using Class = T;
    using Return = R;
    using Args = ArgList<P...>;
    static constexpr bool isConst = true;
};
template <class T, class R, class... P>
struct MemberTraits<R (T::*)(P...) noexcept> : MemberTraits<R (T::*)(P...)> {};
template <class T, class R, class... P>
struct MemberTraits<R (T::*)(P...) const noexcept> : MemberTraits<R (T::*)(P...) const> {};

}  // namespace detail

// Free function (also static member functions and namespace property accessors);
// arguments from slot 1 on.
template <class F>
struct Call {
    using Traits = detail::FunctionTraits<F>;

    static int f(lua_State* L)
    {
        const F& fnptr = detail::upvalueFunction<F>(L);
        typename Traits::Args::Raws raws;
        Traits::Args::check(L, 1, raws);
        return detail::callProtected(L, [&]() -> int {
            return detail::Result<typename Traits::Return>::call(
                L, [&]() -> decltype(auto) { return Traits::Args::invoke(L, fnptr, raws); });
        });
    }
};

namespace detail {

// A member closure's second upvalue: the class table it was registered in (a closure made
// elsewhere, with one upvalue only, reads none there).
constexpr int kMemberClassUpvalue = 2;

// The object in slot 1 of a member call. An object of exactly the class whose table holds the
// closure (the common case) is recognised by its metatable alone, without the registry
// lookup of the full check; any other value goes through Userdata::getClass, which raises
// the same errors as ever.
template <class T>
inline Userdata* memberSelf(lua_State* L, bool canBeConst)
{
    if (lua_type(L, 1) == LUA_TUSERDATA && lua_getmetatable(L, 1)) {
        const bool exact = lua_rawequal(L, -1, lua_upvalueindex(kMemberClassUpvalue)) != 0;
        lua_pop(L, 1);
        if (exact)
            return static_cast<Userdata*>(lua_touserdata(L, 1));
    }
    return Userdata::getClass(L, 1, ClassInfo<T>::getClassKey(), canBeConst);
}

// Member call shared by CallMember and CallConstMember: object from slot 1, arguments from
// slot 2 on.
template <class M, bool canBeConst>
inline int callMember(lua_State* L)
{
    using Traits = MemberTraits<M>;
    using T = typename Traits::Class;
    const M& fnptr = upvalueFunction<M>(L);
    T* object = static_cast<T*>(memberSelf<T>(L, canBeConst)->getPointer());
    typename Traits::Args::Raws raws;
    Traits::Args::check(L, 2, raws);
    return callProtected(L, [&]() -> int {
        return Result<typename Traits::Return>::call(L, [&]() -> decltype(auto) {
            return Traits::Args::invoke(
                L,
                [&](auto&&... args) -> decltype(auto) {
                    return (object->*fnptr)(std::forward<decltype(args)>(args)...);
                },
                raws);
        });
    });
}

// Trailer of the userdata that a property getter closure holds: the layer's identity key as
// a mark, and an entry that runs the getter on the object in slot 1 without a Lua call. The
// class index function finds it at the end of the getter's upvalue and takes the shortcut;
// anything else in "__propget" is called as the function it is.
struct GetterTag {
    const void* marker;
    // `metatable`: lua_topointer of the object's metatable (slot 3).
    int (*direct)(lua_State* L, const void* record, const void* metatable);
};

// The getter's userdata: the member pointer first (what CallConstMember reads), then the
// address of the class table it was registered in (class tables live as long as the state:
// the registry holds them and a class registered again keeps its tables), the tag last.
template <class G>
struct GetterRecord {
    G fnptr;
    const void* classTable;
    GetterTag tag;
};

// Runs from the class index function: slot 1 is the object (a full userdata), slot 3 its
// metatable. An object of exactly the getter's class is recognised by that metatable alone;
// any other goes through the full check.
template <class G>
int directGetter(lua_State* L, const void* record, const void* metatable)
{
    using Traits = MemberTraits<G>;
    using T = typename Traits::Class;
    const GetterRecord<G>* getter = static_cast<const GetterRecord<G>*>(record);
    const G& fnptr = getter->fnptr;
    const bool exact = metatable == getter->classTable;
    const T* object =
        static_cast<const T*>((exact ? static_cast<Userdata*>(lua_touserdata(L, 1))
                                     : Userdata::getClass(L, 1, ClassInfo<T>::getClassKey(), true))
                                  ->getPointer());
    return Result<typename Traits::Return>::call(L, [&]() -> decltype(auto) { return (object->*fnptr)(); });
}

template <class G>
GetterRecord<G> makeGetterRecord(G fnptr, const void* classTable)
{
    static_assert(std::is_standard_layout<GetterRecord<G>>::value, "getter record layout");
    static_assert(offsetof(GetterRecord<G>, tag) + sizeof(GetterTag) == sizeof(GetterRecord<G>),
                  "the tag must end the record");
    GetterRecord<G> record;
    record.fnptr = fnptr;
    record.classTable = classTable;
    record.tag.marker = getIdentityKey();
    record.tag.direct = &directGetter<G>;
    return record;
}

// Stack: a native function found in "__propget". When it is one of this layer's getters,
// returns its tag and leaves its record userdata pushed above it; otherwise returns null and
// leaves the stack as it was.
inline const GetterTag* findGetterTag(lua_State* L, const void** record)
{
    if (lua_getupvalue(L, -1, 1) == nullptr)
        return nullptr;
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

// Non-const member function: a const object is refused.
template <class M>
struct CallMember {
    static int f(lua_State* L) { return detail::callMember<M, false>(L); }
};

// Const member function: const objects are accepted.
template <class M>
struct CallConstMember {
    static int f(lua_State* L) { return detail::callMember<M, true>(L); }
};

// Raw member `int (T::*)(lua_State*)`: the member reads the stack itself (object in slot 1)
// and returns how many results it pushed.
template <class T>
struct CallMemberCFunction {
    using M = int (T::*)(lua_State*);

    static int f(lua_State* L)
    {
        const M& fnptr = detail::upvalueFunction<M>(L);
        T* object = static_cast<T*>(detail::memberSelf<T>(L, false)->getPointer());
        return detail::callProtected(L, [&]() -> int { return (object->*fnptr)(L); });
    }
};

// The same for a const raw member; const objects are accepted.
template <class T>
struct CallConstMemberCFunction {
    using M = int (T::*)(lua_State*) const;

    static int f(lua_State* L)
    {
        const M& fnptr = detail::upvalueFunction<M>(L);
        const T* object = static_cast<const T*>(detail::memberSelf<T>(L, true)->getPointer());
        return detail::callProtected(L, [&]() -> int { return (object->*fnptr)(L); });
    }
};

namespace CFunc {

namespace detail {

// Upvalues of the class index and newindex closures: the field names they look up at every
// level, interned once. The index closure of a class or const table also holds that
// table's own "__propget" table and the table's address, so that a read of an object's own
// property (the common case) saves fetching "__propget" from the object's metatable.
enum ClassLookupUpvalue {
    kPropUpvalue = 1,
    kDynamicUpvalue = 2,
    kParentUpvalue = 3,
    kOwnPropgetUpvalue = 4,
    kOwnerUpvalue = 5,
    // Only in the closures of the fast path: the value the class's read hook is handed.
    kHookStateUpvalue = 6
};

inline int rawgetupvaluekey(lua_State* L, int table, int upvalue)
{
    lua_pushvalue(L, lua_upvalueindex(upvalue));
    return lua_rawget(L, table);
}

// Stack on top: a function found in a "__propget" table. Runs it as the getter of the object
// in slot 1 and returns the number of results it left on top; -1, with the stack as it was,
// when it is not a native function. One of this layer's getters is recognised first and
// run without a Lua call.
inline int runGetter(lua_State* L, const void* metatable)
{
    const void* record = nullptr;
    if (const LuaBinding::detail::GetterTag* tag = LuaBinding::detail::findGetterTag(L, &record))
        return tag->direct(L, record, metatable);
    if (!lua_iscfunction(L, -1))
        return -1;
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
    if (lua_type(L, key) != LUA_TSTRING)
        return false;
    size_t length = 0;
    const char* name = lua_tolstring(L, key, &length);
    return length >= 2 && name[0] == '_' && name[1] == '_';
}

template <class OwnStep>
inline int classIndexWalk(lua_State* L)
{
    if (!isfulluserdata(L, 1))
        return 0;
    if (lua_gettop(L) != 2)
        lua_settop(L, 2);
    if (!lua_getmetatable(L, 1))
        return 0;
    // 3: the object's metatable (kept for the getters' shortcut), the first level's table;
    // the tables of the levels above take slot 4.
    const void* const metatable = lua_topointer(L, 3);
    // Whether the object is of this closure's own class (the common case).
    const bool ownClass = lua_touserdata(L, lua_upvalueindex(kOwnerUpvalue)) == metatable;
    int level = 3;
    for (;;) {
        lua_pushvalue(L, 2);
        if (lua_rawget(L, level) != LUA_TNIL && !isLayerName(L, 2)) {
            if (lua_iscfunction(L, -1))
                return 1;  // a method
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
                    if (results >= 0)
                        return results;
                }
                lua_pop(L, 1);
            }
        } else {
            if (rawgetupvaluekey(L, level, kPropUpvalue) == LUA_TTABLE) {
                lua_pushvalue(L, 2);
                if (lua_rawget(L, -2) == LUA_TFUNCTION) {
                    const int results = runGetter(L, metatable);
                    if (results >= 0)
                        return results;
                }
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        }

        if (OwnStep::kNative && level == 3 && ownClass) {
            // The object is exactly of the fast class: its hook is called directly and
            // reads object and key from slots 1 and 2.
            OwnStep::run(L);
            if (!lua_isnil(L, -1))
                return 1;
            lua_settop(L, 3);
        } else {
            if (rawgetupvaluekey(L, level, kDynamicUpvalue) == LUA_TFUNCTION) {
                lua_pushvalue(L, 1);
                lua_pushvalue(L, 2);
                lua_call(L, 2, 1);
                if (!lua_isnil(L, -1))
                    return 1;
            }
            lua_pop(L, 1);
        }

        const int parent = rawgetupvaluekey(L, level, kParentUpvalue);
        if (parent == LUA_TTABLE) {
            if (level == 3)
                level = 4;  // the parent stays in slot 4
            else
                lua_replace(L, 4);
            continue;
        }
        if (parent == LUA_TNIL)
            return 1;  // nil: not a member
        lua_settop(L, 2);
        throw std::logic_error("__parent is not a table");
    }
}

inline int classIndex(lua_State* L)
{
    return classIndexWalk<LuaDynamicStep>(L);
}

// The class newindex function's walk; slots: object, key, value. OwnStep as for the index
// walk: the fast path calls the own class's native write hook directly.
template <class OwnStep>
inline int classNewindexWalk(lua_State* L)
{
    lua_settop(L, 3);
    if (!lua_getmetatable(L, 1))
        return luaL_error(L, "no member named '%s'", luaL_tolstring(L, 2, nullptr));
    bool ownLevel = OwnStep::kNative && lua_rawequal(L, 4, lua_upvalueindex(kOwnerUpvalue));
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
            if (lua_toboolean(L, -1))
                return 0;
            lua_settop(L, 4);
        } else {
            if (rawgetupvaluekey(L, 4, kDynamicUpvalue) == LUA_TFUNCTION) {
                lua_pushvalue(L, 1);
                lua_pushvalue(L, 2);
                lua_pushvalue(L, 3);
                lua_call(L, 3, 1);
                if (lua_toboolean(L, -1))
                    return 0;
            }
            lua_pop(L, 1);
        }

        const int parent = rawgetupvaluekey(L, 4, kParentUpvalue);
        if (parent == LUA_TTABLE) {
            lua_replace(L, 4);
            continue;
        }
        if (parent == LUA_TNIL) {
            lua_settop(L, 3);
            return luaL_error(L, "no member named '%s'", luaL_tolstring(L, 2, nullptr));
        }
        lua_settop(L, 3);
        throw std::logic_error("__parent is not a table");
    }
}

// Namespace and static table read; slots: table, key.
inline int namespaceIndex(lua_State* L)
{
    lua_settop(L, 2);
    if (!lua_getmetatable(L, 1))
        return 0;
    for (;;) {
        // 3: the table of this level.
        lua_pushvalue(L, 2);
        if (lua_rawget(L, 3) != LUA_TNIL)
            return 1;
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

        const int parent = rawgetupvaluekey(L, 3, kParentUpvalue);
        if (parent == LUA_TTABLE) {
            lua_replace(L, 3);
            continue;
        }
        if (parent == LUA_TNIL)
            return 1;
        lua_settop(L, 2);
        throw std::logic_error("__parent is not a table");
    }
}

// Namespace and static table write; slots: table, key, value.
inline int namespaceNewindex(lua_State* L)
{
    lua_settop(L, 3);
    if (!lua_getmetatable(L, 1))
        return luaL_error(L, "no writable variable '%s'", luaL_tolstring(L, 2, nullptr));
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

        const int parent = rawgetupvaluekey(L, 4, kParentUpvalue);
        if (parent == LUA_TTABLE) {
            lua_replace(L, 4);
            continue;
        }
        if (parent == LUA_TNIL) {
            lua_settop(L, 3);
            return luaL_error(L, "no writable variable '%s'", luaL_tolstring(L, 2, nullptr));
        }
        lua_settop(L, 3);
        throw std::logic_error("__parent is not a table");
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

// "__newindex" of class and const tables; a closure made by pushNewindexMetaMethod.
inline int newindexMetaMethod(lua_State* L)
{
    return LuaBinding::detail::callProtected(L, [L] { return detail::classNewindex(L); });
}

// Stack on top: the class or const table that the closure is for, its "__propget" set.
inline void pushIndexMetaMethod(lua_State* L)
{
    const int table = lua_gettop(L);
    lua_pushliteral(L, "__propget");
    lua_pushliteral(L, "__dynamic_index");
    lua_pushliteral(L, "__parent");
    lua_pushliteral(L, "__propget");
    lua_rawget(L, table);
    lua_pushlightuserdata(L, const_cast<void*>(lua_topointer(L, table)));
    lua_pushcclosure(L, &indexMetaMethod, 5);
    LuaBinding::detail::recordFunctionName(L, nullptr);
}

inline void pushNewindexMetaMethod(lua_State* L)
{
    lua_pushliteral(L, "__propset");
    lua_pushliteral(L, "__dynamic_newindex");
    lua_pushliteral(L, "__parent");
    lua_pushcclosure(L, &newindexMetaMethod, 3);
    LuaBinding::detail::recordFunctionName(L, nullptr);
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
    lua_pushliteral(L, "__propget");
    lua_pushnil(L);
    lua_pushliteral(L, "__parent");
    lua_pushcclosure(L, &indexNamespace, 3);
    LuaBinding::detail::recordFunctionName(L, nullptr);
}

inline void pushNewindexNamespace(lua_State* L)
{
    lua_pushliteral(L, "__propset");
    lua_pushnil(L);
    lua_pushliteral(L, "__parent");
    lua_pushcclosure(L, &newindexNamespace, 3);
    LuaBinding::detail::recordFunctionName(L, nullptr);
}

// Setter of a read-only property; upvalue 1: the property name.
inline int readOnlyError(lua_State* L)
{
    return scriptError(L, "'%s' is read-only", lua_tostring(L, lua_upvalueindex(1)));
}

// "__gc" of class and const tables of T. Destroys the userdata's content in place and
// takes its metatable away, so that a second call (a script can reach "__gc" through
// getmetatable) finds no object instead of destroying it twice.
template <class T>
int gcMetaMethod(lua_State* L)
{
    Userdata* ud = Userdata::getExactClass(L, 1, ClassInfo<T>::getClassKey());
    ud->~Userdata();
    lua_pushnil(L);
    lua_setmetatable(L, 1);
    return 0;
}

// "__call" of the static table of a by-value class: a new default-constructed T in a
// UserdataValue. The call's arguments are ignored.
template <class T>
int ctorPlacementProxy(lua_State* L)
{
    return LuaBinding::detail::callProtected(L, [L] {
        UserdataValue<T>* ud = UserdataValue<T>::place(L);
        ud->construct();
        return 1;
    });
}

}  // namespace CFunc
}  // namespace LuaBinding
}  // namespace VESPERLIB
