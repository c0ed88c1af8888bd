// LuaRef: a native handle on a script value, kept alive in the Lua registry.
//
// Errors. A Lua error raised by longjmp would skip the destructors of the handle itself
// and of whatever the native caller holds, so the operations that can fail do not raise:
// a failed cast<T>() and an error while indexing, assigning or calling throw LuaError (a
// std::runtime_error) with the text the host would have given. Inside a bound function the
// layer's wrapper turns it into a script error with that text; native code elsewhere
// catches it. Only running out of memory inside Lua can still raise.
#pragma once

#include "LuaInclude.h"
#include "Stack.h"
#include "detail/Args.h"
#include "detail/Assert.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace VESPERLIB {
namespace LuaBinding {

class LuaError : public std::runtime_error {
public:
    explicit LuaError(const std::string& message) : std::runtime_error(message) {}
};

// Two states share one registry when they are threads of the same Lua state.
inline bool equalstates(lua_State* L1, lua_State* L2)
{
    return lua_topointer(L1, LUA_REGISTRYINDEX) == lua_topointer(L2, LUA_REGISTRYINDEX);
}

namespace detail {

inline int protectedGetTable(lua_State* L)
{
    lua_gettable(L, 1);
    return 1;
}

inline int protectedSetTable(lua_State* L)
{
    lua_settable(L, 1);
    return 0;
}

// Stack: table key [value]. Runs gettable/settable under pcall; leaves the value read (or
// nothing) on success, throws LuaError with the message otherwise.
inline void tableAccess(lua_State* L, bool write)
{
    const int nargs = write ? 3 : 2;
    lua_pushcfunction(L, write ? &protectedSetTable : &protectedGetTable);
    lua_insert(L, -1 - nargs);
    if (lua_pcall(L, nargs, write ? 0 : 1, 0) != LUA_OK) {
        std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "error object is not a string";
        lua_pop(L, 1);
        throw LuaError(message);
    }
}

// Pops one value when it goes out of scope, also when a cast throws.
struct PopOnExit {
    lua_State* L;
    ~PopOnExit() { lua_pop(L, 1); }
};

// Puts the stack back to its height at construction when a push throws half-way.
class StackRestore {
public:
    explicit StackRestore(lua_State* L) : m_L(L), m_top(lua_gettop(L)) {}
    StackRestore(const StackRestore&) = delete;
    StackRestore& operator=(const StackRestore&) = delete;
    ~StackRestore()
    {
        if (m_armed) {
            lua_settop(m_L, m_top);
        }
    }
    void release() { m_armed = false; }

private:
    lua_State* m_L;
    int m_top;
    bool m_armed = true;
};

inline std::string typeMismatch(lua_State* L, int index, const char* expected)
{
    return std::string(expected) + " expected, got " + luaL_typename(L, index);
}

// Conversions of cast<T>(): value on top of the stack (left there).
template <class T, class Enable = void>
struct Cast {
    static T get(lua_State* L)
    {
        static_assert(!std::is_same<T, T>::value, "no cast to this type");
        (void)L;
        return T();
    }
};

template <>
struct Cast<bool> {
    static bool get(lua_State* L) { return lua_toboolean(L, -1) != 0; }
};

template <class T>
struct Cast<T, std::enable_if_t<(std::is_integral<T>::value && !std::is_same<T, bool>::value) ||
                                std::is_enum<T>::value>> {
    static T get(lua_State* L)
    {
        int isnum = 0;
        const lua_Integer value = lua_tointegerx(L, -1, &isnum);
        if (!isnum) {
            if (lua_isnumber(L, -1)) {
                throw LuaError("number has no integer representation");
            }
            throw LuaError(typeMismatch(L, -1, "number"));
        }
        return static_cast<T>(value);
    }
};

template <class T>
struct Cast<T, std::enable_if_t<std::is_floating_point<T>::value>> {
    static T get(lua_State* L)
    {
        int isnum = 0;
        const lua_Number value = lua_tonumberx(L, -1, &isnum);
        if (!isnum) {
            throw LuaError(typeMismatch(L, -1, "number"));
        }
        return static_cast<T>(value);
    }
};

template <>
struct Cast<std::string> {
    static std::string get(lua_State* L)
    {
        const int type = lua_type(L, -1);
        if (type != LUA_TSTRING && type != LUA_TNUMBER) {
            throw LuaError(typeMismatch(L, -1, "string"));
        }
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        return std::string(text, length);
    }
};

}  // namespace detail

// The main thread of the state that `L` belongs to. A handle keeps this one: a coroutine that
// made it may be collected long before the handle is done with.
inline lua_State* mainThread(lua_State* L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main;
}

class LuaRef {
public:
    class Proxy;

    // A handle on nil.
    explicit LuaRef(lua_State* L) : m_L(mainThread(L)), m_ref(LUA_REFNIL) {}

    // A handle on a native value, pushed with Stack<T>.
    template <class T>
    LuaRef(lua_State* L, const T& value) : m_L(mainThread(L)), m_ref(LUA_REFNIL)
    {
        Stack<std::decay_t<T>>::push(L, value);
        m_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }

    // A handle on the value in slot `index` of L (the value is copied; nil gives the nil
    // handle).
    static LuaRef fromStack(lua_State* L, int index)
    {
        lua_pushvalue(L, index);
        return LuaRef(mainThread(L), luaL_ref(L, LUA_REGISTRYINDEX), FromRegistry());
    }

    static LuaRef newTable(lua_State* L)
    {
        lua_newtable(L);
        return LuaRef(mainThread(L), luaL_ref(L, LUA_REGISTRYINDEX), FromRegistry());
    }

    // The global `name`, read through the global table's metamethods (an error there throws
    // LuaError).
    static LuaRef getGlobal(lua_State* L, const char* name)
    {
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_pushstring(L, name);
        detail::tableAccess(L, false);
        return LuaRef(mainThread(L), luaL_ref(L, LUA_REGISTRYINDEX), FromRegistry());
    }

    LuaRef(const LuaRef& other) : m_L(other.m_L), m_ref(other.copyRef()) {}
    LuaRef(LuaRef&& other) noexcept : m_L(other.m_L), m_ref(other.m_ref) { other.m_ref = LUA_REFNIL; }
    LuaRef(const Proxy& proxy);

    ~LuaRef() { luaL_unref(m_L, LUA_REGISTRYINDEX, m_ref); }

    LuaRef& operator=(const LuaRef& other)
    {
        if (this != &other) {
            LuaRef copy(other);
            swap(copy);
        }
        return *this;
    }
    LuaRef& operator=(LuaRef&& other) noexcept
    {
        swap(other);
        return *this;
    }
    LuaRef& operator=(const Proxy& proxy);

    void swap(LuaRef& other) noexcept
    {
        std::swap(m_L, other.m_L);
        std::swap(m_ref, other.m_ref);
    }

    // The main thread of the handle's state; its stack serves the handle's own operations.
    lua_State* state() const { return m_L; }

    // Pushes the value onto L, which must share this handle's registry.
    void push(lua_State* L) const
    {
        VL_ASSERT(equalstates(L, m_L));
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
    }
    void push() const { push(m_L); }

    int type() const
    {
        if (m_ref == LUA_REFNIL || m_ref == LUA_NOREF) {
            return LUA_TNIL;
        }
        push(m_L);
        const int t = lua_type(m_L, -1);
        lua_pop(m_L, 1);
        return t;
    }
    bool isNil() const { return type() == LUA_TNIL; }
    bool isTable() const { return type() == LUA_TTABLE; }
    bool isFunction() const { return type() == LUA_TFUNCTION; }
    bool isString() const { return type() == LUA_TSTRING; }
    bool isNumber() const { return type() == LUA_TNUMBER; }

    // Converts the value: bool (truth), integers (an integer-representable number or
    // numeric string), floating point (a number or numeric string), std::string (a string
    // or number), const char* (see below). A value that does not convert throws LuaError.
    template <class T>
    T cast() const
    {
        push(m_L);
        const detail::PopOnExit pop{m_L};
        return detail::Cast<T>::get(m_L);
    }

    // The table's value under `key`, read and written through metamethods.
    template <class K>
    Proxy operator[](const K& key) const;

    // Calls the value with the arguments (pushed with Stack<T>) under lua_pcall and returns
    // its first result (nil when there is none). An error raised by the call throws LuaError
    // with the error's text (or "error object is not a string"); nothing is raised into the
    // caller's frames.
    template <class... Args>
    LuaRef operator()(const Args&... args) const
    {
        if (!lua_checkstack(m_L, static_cast<int>(sizeof...(Args)) + 2)) {
            throw LuaError("stack overflow");
        }
        detail::StackRestore restore(m_L);
        push(m_L);
        (Stack<std::decay_t<Args>>::push(m_L, args), ...);
        restore.release();
        if (lua_pcall(m_L, static_cast<int>(sizeof...(Args)), 1, 0) != LUA_OK) {
            std::string message =
                lua_tostring(m_L, -1) ? lua_tostring(m_L, -1) : "error object is not a string";
            lua_pop(m_L, 1);
            throw LuaError(message);
        }
        return LuaRef(m_L, luaL_ref(m_L, LUA_REGISTRYINDEX), FromRegistry());
    }

private:
    struct FromRegistry {};
    LuaRef(lua_State* L, int ref, FromRegistry) : m_L(L), m_ref(ref) {}

    int copyRef() const
    {
        if (m_ref == LUA_REFNIL || m_ref == LUA_NOREF) {
            return m_ref;
        }
        push(m_L);
        return luaL_ref(m_L, LUA_REGISTRYINDEX);
    }

    lua_State* m_L;
    int m_ref;

    friend class Proxy;
};

// Text of the value. nil gives a null pointer; a number is converted to its text in the
// handle's own registry slot (as lua_tolstring does to a stack slot), so that the pointer
// stays valid for as long as the handle holds the value.
template <>
inline const char* LuaRef::cast<const char*>() const
{
    const int t = type();
    if (t == LUA_TNIL) {
        return nullptr;
    }
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
        push(m_L);
        const char* text = lua_tostring(m_L, -1);
        if (t == LUA_TNUMBER) {
            lua_pushvalue(m_L, -1);
            lua_rawseti(m_L, LUA_REGISTRYINDEX, m_ref);
        }
        lua_pop(m_L, 1);
        return text;
    }
    push(m_L);
    std::string message = detail::typeMismatch(m_L, -1, "string");
    lua_pop(m_L, 1);
    throw LuaError(message);
}

template <>
inline LuaRef LuaRef::cast<LuaRef>() const
{
    return *this;
}

// A table's reference and a key's reference. Reading goes through lua_gettable and writing
// through lua_settable, so the table's metamethods take part.
class LuaRef::Proxy {
public:
    Proxy(lua_State* L, int tableRef, int keyRef) : m_L(L), m_tableRef(tableRef), m_keyRef(keyRef) {}
    Proxy(const Proxy& other)
        : m_L(other.m_L), m_tableRef(dup(other.m_tableRef)), m_keyRef(dup(other.m_keyRef))
    {}
    Proxy& operator=(const Proxy&) = delete;
    ~Proxy()
    {
        luaL_unref(m_L, LUA_REGISTRYINDEX, m_keyRef);
        luaL_unref(m_L, LUA_REGISTRYINDEX, m_tableRef);
    }

    // Pushes table[key].
    void push(lua_State* L) const
    {
        VL_ASSERT(equalstates(L, m_L));
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_tableRef);
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_keyRef);
        detail::tableAccess(L, false);
    }

    LuaRef createRef() const
    {
        push(m_L);
        return LuaRef(m_L, luaL_ref(m_L, LUA_REGISTRYINDEX), LuaRef::FromRegistry());
    }

    // table[key] = value.
    template <class T>
    Proxy& operator=(const T& value)
    {
        detail::StackRestore restore(m_L);
        lua_rawgeti(m_L, LUA_REGISTRYINDEX, m_tableRef);
        lua_rawgeti(m_L, LUA_REGISTRYINDEX, m_keyRef);
        Stack<std::decay_t<T>>::push(m_L, value);
        restore.release();
        detail::tableAccess(m_L, true);
        return *this;
    }
    Proxy& operator=(const char* value) { return operator=<const char*>(value); }

    template <class T>
    T cast() const
    {
        static_assert(!std::is_same<T, const char*>::value,
                      "the text would outlive the value: keep createRef() and cast that");
        return createRef().template cast<T>();
    }

    int type() const { return createRef().type(); }
    bool isNil() const { return type() == LUA_TNIL; }

    template <class K>
    Proxy operator[](const K& key) const
    {
        return createRef()[key];
    }

    template <class... Args>
    LuaRef operator()(const Args&... args) const
    {
        return createRef()(args...);
    }

private:
    int dup(int ref) const
    {
        if (ref == LUA_REFNIL || ref == LUA_NOREF) {
            return ref;
        }
        lua_rawgeti(m_L, LUA_REGISTRYINDEX, ref);
        return luaL_ref(m_L, LUA_REGISTRYINDEX);
    }

    lua_State* m_L;
    int m_tableRef;
    int m_keyRef;
};

inline LuaRef::LuaRef(const Proxy& proxy) : LuaRef(proxy.createRef()) {}

inline LuaRef& LuaRef::operator=(const Proxy& proxy)
{
    LuaRef value = proxy.createRef();
    swap(value);
    return *this;
}

template <class K>
LuaRef::Proxy LuaRef::operator[](const K& key) const
{
    push(m_L);
    const int tableRef = luaL_ref(m_L, LUA_REGISTRYINDEX);
    Stack<std::decay_t<K>>::push(m_L, key);
    const int keyRef = luaL_ref(m_L, LUA_REGISTRYINDEX);
    return Proxy(m_L, tableRef, keyRef);
}

template <>
struct Stack<LuaRef> {
    static void push(lua_State* L, const LuaRef& value) { value.push(L); }
    static LuaRef get(lua_State* L, int index) { return LuaRef::fromStack(L, index); }
};

template <>
struct Stack<LuaRef::Proxy> {
    static void push(lua_State* L, const LuaRef::Proxy& value) { value.push(L); }
};

namespace detail {

// LuaRef parameter: the slot is remembered in the check step and the handle made in the
// conversion step.
template <class P>
struct Arg<P, ArgKind::Ref> {
    static_assert(!std::is_lvalue_reference<P>::value || std::is_const<std::remove_reference_t<P>>::value,
                  "a LuaRef parameter must be taken by value or by const reference");
    using Raw = int;
    static constexpr int slots = 1;
    static Raw check(lua_State* L, int index) { return lua_absindex(L, index); }
    static LuaRef convert(lua_State* L, Raw index) { return LuaRef::fromStack(L, index); }
};

}  // namespace detail

}  // namespace LuaBinding
}  // namespace VESPERLIB
