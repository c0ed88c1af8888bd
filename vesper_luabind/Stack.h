// Stack<T>: how a native value of type T is pushed onto the Lua stack and read back.
//
// push(L, value) pushes one value. get(L, index) reads the value at `index`; for numbers and
// strings it raises the texts of the host's own argument errors (luaL_check*), named and
// placed as Errors.h describes, so nothing with a destructor may be alive in the caller's
// frames when it fails.
//
// The primary template is for classes bound with beginClass: pushing copies the value into
// a new UserdataValue, reading returns a reference to the object in the userdata. A module
// may define its own Stack<T> for a type of its own.
#pragma once

#include "ClassInfo.h"
#include "Errors.h"
#include "LuaInclude.h"
#include "RefCountedObject.h"
#include "Userdata.h"

#include <cstddef>
#include <string>
#include <type_traits>

namespace VESPERLIB {
namespace LuaBinding {

template <class T, class Enable = void>
struct Stack {
    // Marks the primary template: T is a class bound to Lua, held by value.
    static constexpr bool isBoundClass = true;

    static void push(lua_State* L, const T& value) { UserdataValue<T>::push(L, value); }

    static const T& get(lua_State* L, int index)
    {
        if (lua_isnoneornil(L, index)) {
            scriptError(L, "nil passed to reference");
        }
        return *static_cast<const T*>(
            Userdata::getClass(L, index, ClassInfo<T>::getClassKey(), true)->getPointer());
    }
};

template <class T>
struct Stack<T, std::enable_if_t<(std::is_integral<T>::value && !std::is_same<T, bool>::value) ||
                                 std::is_enum<T>::value>> {
    static void push(lua_State* L, T value) { lua_pushinteger(L, static_cast<lua_Integer>(value)); }
    // Cut to the width of T.
    static T get(lua_State* L, int index) { return static_cast<T>(checkInteger(L, index)); }
};

template <class T>
struct Stack<T, std::enable_if_t<std::is_floating_point<T>::value>> {
    static void push(lua_State* L, T value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
    static T get(lua_State* L, int index) { return static_cast<T>(checkNumber(L, index)); }
};

template <>
struct Stack<bool> {
    static void push(lua_State* L, bool value) { lua_pushboolean(L, value ? 1 : 0); }
    // The truth of any value.
    static bool get(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }
};

template <>
struct Stack<const char*> {
    static void push(lua_State* L, const char* value)
    {
        if (value == nullptr) {
            lua_pushnil(L);
        } else {
            lua_pushstring(L, value);
        }
    }
    // nil gives a null pointer; numbers are converted to text in place.
    static const char* get(lua_State* L, int index)
    {
        if (lua_isnoneornil(L, index)) {
            return nullptr;
        }
        return checkString(L, index);
    }
};

template <>
struct Stack<char*> {
    static void push(lua_State* L, const char* value) { Stack<const char*>::push(L, value); }
};

template <>
struct Stack<std::string> {
    static void push(lua_State* L, const std::string& value)
    {
        lua_pushlstring(L, value.data(), value.size());
    }
    static std::string get(lua_State* L, int index)
    {
        size_t length = 0;
        const char* text = checkString(L, index, &length);
        return std::string(text, length);
    }
};

// A counted object: pushed as a new UserdataShared with the class table of T.
template <class T>
struct Stack<RefCountedObjectPtr<T>> {
    static void push(lua_State* L, const RefCountedObjectPtr<T>& object)
    {
        UserdataSharedHelper<T>::push(L, object.get());
    }
    static RefCountedObjectPtr<T> get(lua_State* L, int index)
    {
        return RefCountedObjectPtr<T>(
            Userdata::get<std::remove_const_t<T>>(L, index, std::is_const<T>::value));
    }
};

// A pointer to a bound class. Only counted objects can be pushed this way (the userdata
// takes a reference); reading refuses const objects unless T is const, and nil gives null.
template <class T>
struct Stack<T*, std::enable_if_t<std::is_class<T>::value>> {
    static void push(lua_State* L, T* object)
    {
        static_assert(std::is_base_of<RefCountedObjectType<int>, std::remove_const_t<T>>::value,
                      "only counted objects can be pushed by pointer");
        UserdataSharedHelper<T>::push(L, object);
    }
    static T* get(lua_State* L, int index)
    {
        return Userdata::get<std::remove_const_t<T>>(L, index, std::is_const<T>::value);
    }
};

namespace detail {
template <class T, class = void>
struct IsBoundClass : std::false_type {};
template <class T>
struct IsBoundClass<T, std::enable_if_t<Stack<T>::isBoundClass>> : std::true_type {};
}  // namespace detail

}  // namespace LuaBinding
}  // namespace VESPERLIB
