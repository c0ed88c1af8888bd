// The call wrappers: the native closures through which Lua calls bound functions, member
// functions and property accessors, and the metamethods of class tables (constructor,
// "__gc", the read-only setter).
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

// The upvalues of a call wrapper's closure (Registrar::pushClosure and pushMemberClosure):
// the function or member pointer, copied into a full userdata, and for a member of a class
// the class table it was registered in (a closure made elsewhere, with one upvalue only,
// reads none there).
enum CallUpvalue { kFunctionUpvalue = 1, kMemberClassUpvalue = 2 };

// The function or member pointer held by the closure's first upvalue.
template <class F>
inline const F& upvalueFunction(lua_State* L)
{
    VL_ASSERT(isfulluserdata(L, lua_upvalueindex(kFunctionUpvalue)));
    const F& fnptr = *static_cast<const F*>(lua_touserdata(L, lua_upvalueindex(kFunctionUpvalue)));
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
        if (exact) {
            return static_cast<Userdata*>(lua_touserdata(L, 1));
        }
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
