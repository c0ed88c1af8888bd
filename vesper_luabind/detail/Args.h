// Reading the arguments of a bound function in two steps.
//
// check(): every argument is checked and read into plain storage (numbers, pointers, a
// pointer and length of a string that stays on the stack). This is the step that raises
// the host's argument errors, and nothing with a destructor exists yet.
// convert(): the storage becomes the parameter values (a std::string is only copied now),
// inside the wrapper's try block, right before the call.
#pragma once

#include "../ClassInfo.h"
#include "../LuaInclude.h"
#include "../RefCountedObject.h"
#include "../Stack.h"
#include "../Userdata.h"

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace VESPERLIB {
namespace LuaBinding {

class LuaRef;

namespace detail {

template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

enum class ArgKind { State, String, CString, Value, ClassPointer, ClassReference, Counted, Ref, Custom };

template <class P>
constexpr ArgKind argKind()
{
    using B = Bare<P>;
    if (std::is_same<B, lua_State*>::value) {
        return ArgKind::State;
    }
    if (std::is_same<B, std::string>::value) {
        return ArgKind::String;
    }
    if (std::is_same<B, LuaRef>::value) {
        return ArgKind::Ref;  // see LuaRef.h
    }
    if (std::is_same<B, const char*>::value) {
        return ArgKind::CString;
    }
    if (std::is_arithmetic<B>::value || std::is_enum<B>::value) {
        return ArgKind::Value;
    }
    if (IsRefCountedObjectPtr<B>::value) {
        return ArgKind::Counted;
    }
    if (std::is_pointer<B>::value && std::is_class<std::remove_pointer_t<B>>::value &&
        IsBoundClass<std::remove_cv_t<std::remove_pointer_t<B>>>::value) {
        return ArgKind::ClassPointer;
    }
    if (std::is_class<B>::value && IsBoundClass<B>::value) {
        return ArgKind::ClassReference;
    }
    return ArgKind::Custom;
}

template <class P, ArgKind K = argKind<P>()>
struct Arg;

// lua_State*: the state itself, no stack slot.
template <class P>
struct Arg<P, ArgKind::State> {
    using Raw = lua_State*;
    static constexpr int slots = 0;
    static Raw check(lua_State* L, int) { return L; }
    static lua_State* convert(lua_State*, Raw raw) { return raw; }
};

struct StringRaw {
    const char* text = nullptr;
    size_t length = 0;
};

// std::string, const std::string&: checked as a string (nil too is refused), copied later.
template <class P>
struct Arg<P, ArgKind::String> {
    static_assert(!std::is_lvalue_reference<P>::value || std::is_const<std::remove_reference_t<P>>::value,
                  "a string parameter must be taken by value or by const reference");
    using Raw = StringRaw;
    static constexpr int slots = 1;
    static Raw check(lua_State* L, int index)
    {
        Raw raw;
        raw.text = checkString(L, index, &raw.length);
        return raw;
    }
    static std::string convert(lua_State*, const Raw& raw) { return std::string(raw.text, raw.length); }
};

template <class P>
struct Arg<P, ArgKind::CString> {
    using Raw = const char*;
    static constexpr int slots = 1;
    static Raw check(lua_State* L, int index) { return Stack<const char*>::get(L, index); }
    static const char* convert(lua_State*, Raw raw) { return raw; }
};

template <class P>
struct Arg<P, ArgKind::Value> {
    using Raw = Bare<P>;
    static constexpr int slots = 1;
    static Raw check(lua_State* L, int index) { return Stack<Raw>::get(L, index); }
    static Raw convert(lua_State*, Raw raw) { return raw; }
};

// Pointer to a bound class: nil gives null; const objects only for pointers to const.
template <class P>
struct Arg<P, ArgKind::ClassPointer> {
    using Pointee = std::remove_pointer_t<Bare<P>>;
    using Raw = Pointee*;
    static constexpr int slots = 1;
    static Raw check(lua_State* L, int index)
    {
        return Userdata::get<std::remove_const_t<Pointee>>(L, index, std::is_const<Pointee>::value);
    }
    static Raw convert(lua_State*, Raw raw) { return raw; }
};

// Reference to (or copy of) a bound class: nil is refused; a non-const reference refuses
// const objects.
template <class P>
struct Arg<P, ArgKind::ClassReference> {
    static constexpr bool wantsMutable =
        std::is_lvalue_reference<P>::value && !std::is_const<std::remove_reference_t<P>>::value;
    using Object = Bare<P>;
    using Raw = std::conditional_t<wantsMutable, Object*, const Object*>;
    static constexpr int slots = 1;
    static Raw check(lua_State* L, int index)
    {
        if (lua_isnoneornil(L, index)) {
            scriptError(L, "nil passed to reference");
        }
        return static_cast<Raw>(
            Userdata::getClass(L, index, ClassInfo<Object>::getClassKey(), !wantsMutable)->getPointer());
    }
    static std::remove_pointer_t<Raw>& convert(lua_State*, Raw raw) { return *raw; }
};

// RefCountedObjectPtr<T>: nil gives a null pointer; the counted pointer is made later.
template <class P>
struct Arg<P, ArgKind::Counted> {
    using Object = typename Bare<P>::ReferencedType;
    using Raw = Object*;
    static constexpr int slots = 1;
    static Raw check(lua_State* L, int index)
    {
        return Userdata::get<std::remove_const_t<Object>>(L, index, std::is_const<Object>::value);
    }
    static RefCountedObjectPtr<Object> convert(lua_State*, Raw raw)
    {
        return RefCountedObjectPtr<Object>(raw);
    }
};

// A type for which the module defines its own Stack<T>: read with its get() in the check
// step.
template <class P>
struct Arg<P, ArgKind::Custom> {
    using Raw = Bare<P>;
    static constexpr int slots = 1;
    static Raw check(lua_State* L, int index) { return Stack<Raw>::get(L, index); }
    static Raw& convert(lua_State*, Raw& raw) { return raw; }
};

template <class... P>
struct ArgList {
    using Raws = std::tuple<typename Arg<P>::Raw...>;

    // Reads every argument, from slot `first` on, left to right.
    static void check(lua_State* L, int first, Raws& raws)
    {
        checkAll(L, first, raws, std::index_sequence_for<P...>());
    }

    template <class Fn>
    static decltype(auto) invoke(lua_State* L, Fn&& fn, Raws& raws)
    {
        return invokeAll(L, std::forward<Fn>(fn), raws, std::index_sequence_for<P...>());
    }

private:
    template <size_t... I>
    static void checkAll(lua_State* L, int index, Raws& raws, std::index_sequence<I...>)
    {
        (void)L;
        (void)index;
        (void)raws;
        ((std::get<I>(raws) = Arg<P>::check(L, index), index += Arg<P>::slots), ...);
    }

    template <class Fn, size_t... I>
    static decltype(auto) invokeAll(lua_State* L, Fn&& fn, Raws& raws, std::index_sequence<I...>)
    {
        (void)L;
        (void)raws;
        return std::forward<Fn>(fn)(Arg<P>::convert(L, std::get<I>(raws))...);
    }
};

}  // namespace detail
}  // namespace LuaBinding
}  // namespace VESPERLIB
