// Native objects inside full userdata, and the type checks of object arguments.
//
// The userdata memory always comes from lua_newuserdata and goes back through Lua's
// collector; the layer only constructs and destroys inside it.
#pragma once

#include "ClassInfo.h"
#include "Errors.h"
#include "LuaInclude.h"
#include "RefCountedObject.h"
#include "detail/Assert.h"
#include "detail/LuaHelpers.h"

#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace VESPERLIB {
namespace LuaBinding {

// Header of every object userdata: the virtual destructor and the object pointer.
class Userdata {
public:
    virtual ~Userdata() {}

    void* getPointer() const { return m_p; }

    // Checks that slot `index` holds an object of the class registered under `classKey` or of
    // a class derived from it, and returns its userdata. On a mismatch raises the argument
    // error "<expected> expected, got <actual>"; a const object where const ones are not
    // allowed raises "cannot be const". Nothing with a destructor may be alive in the
    // caller's frames: these are Lua errors.
    static Userdata* getClass(lua_State* L, int index, const void* classKey, bool canBeConst)
    {
        VL_ASSERT(index > 0);
        lua_rawgetp(L, LUA_REGISTRYINDEX, classKey);  // E
        if (!isfulluserdata(L, index) || !lua_getmetatable(L, index)) {
            return mismatchTypeName(L, index);
        }
        // E M. The common case first: an object pushed as exactly the expected class.
        if (lua_rawequal(L, -1, -2)) {
            lua_pop(L, 2);
            return static_cast<Userdata*>(lua_touserdata(L, index));
        }
        lua_rawgetp(L, -1, getIdentityKey());
        const bool ours = lua_isboolean(L, -1);
        lua_pop(L, 1);
        if (!ours || !lua_istable(L, -2)) {
            lua_pop(L, 1);
            return mismatchTypeName(L, index);
        }
        detail::rawgetfield(L, -1, "__const");
        const bool isConst = lua_isnil(L, -1);
        lua_pop(L, 1);
        if (isConst) {
            detail::rawgetfield(L, -2, "__const");  // E M E.__const
            lua_replace(L, -3);                     // E' M
        }
        for (;;) {
            if (lua_rawequal(L, -1, -2)) {
                if (isConst && !canBeConst) {
                    argError(L, index, "cannot be const");
                    return nullptr;
                }
                lua_pop(L, 2);
                return static_cast<Userdata*>(lua_touserdata(L, index));
            }
            detail::rawgetfield(L, -1, "__parent");  // E M P
            if (!lua_istable(L, -1)) {
                // The root of the argument's chain names the actual type.
                lua_pop(L, 1);
                detail::rawgetfield(L, -1, "__type");  // E M type
                lua_remove(L, -2);                     // E type
                return mismatch(L, index);
            }
            lua_remove(L, -2);  // E P
        }
    }

    // Checks that slot `index` holds an object pushed as exactly the class registered under
    // `classKey` (its class or const table), without walking to base classes.
    static Userdata* getExactClass(lua_State* L, int index, const void* classKey)
    {
        lua_rawgetp(L, LUA_REGISTRYINDEX, classKey);  // E
        if (!isfulluserdata(L, index) || !lua_getmetatable(L, index)) {
            lua_pushstring(L, luaL_typename(L, index));
            return mismatchAt(L, index);
        }
        // E M
        if (lua_rawequal(L, -1, -2)) {
            lua_pop(L, 2);
            return static_cast<Userdata*>(lua_touserdata(L, index));
        }
        if (lua_istable(L, -2)) {
            detail::rawgetfield(L, -2, "__const");  // E M C
            const bool isConstTable = lua_rawequal(L, -1, -2) != 0;
            lua_pop(L, 1);
            if (isConstTable) {
                lua_pop(L, 2);
                return static_cast<Userdata*>(lua_touserdata(L, index));
            }
        }
        lua_rawgetp(L, -1, getIdentityKey());
        const bool ours = lua_isboolean(L, -1);
        lua_pop(L, 1);
        if (ours) {
            detail::rawgetfield(L, -1, "__type");
            lua_remove(L, -2);
        } else {
            lua_pop(L, 1);
            lua_pushstring(L, luaL_typename(L, index));
        }
        return mismatchAt(L, index);
    }

    // The object of class T at `index` (see getClass; a relative index is made absolute
    // first); nil gives a null pointer.
    template <class T>
    static T* get(lua_State* L, int index, bool canBeConst)
    {
        if (lua_isnoneornil(L, index)) {
            return nullptr;
        }
        index = lua_absindex(L, index);
        return static_cast<T*>(getClass(L, index, ClassInfo<T>::getClassKey(), canBeConst)->getPointer());
    }

protected:
    Userdata() : m_p(nullptr) {}
    Userdata(const Userdata&) = delete;
    Userdata& operator=(const Userdata&) = delete;

    void* m_p;

private:
    // Stack: E. The actual type is the Lua type name of the value.
    static Userdata* mismatchTypeName(lua_State* L, int index)
    {
        lua_pushstring(L, luaL_typename(L, index));
        return mismatch(L, index);
    }

    // Stack: E actual. Raises "<E.__type> expected, got <actual>" as argument error.
    static Userdata* mismatch(lua_State* L, int index)
    {
        const char* actual = lua_tostring(L, -1);
        const char* expected = "?";
        if (lua_istable(L, -2)) {
            detail::rawgetfield(L, -2, "__type");
            if (lua_type(L, -1) == LUA_TSTRING) {
                expected = lua_tostring(L, -1);
            }
        }
        argError(L, index, lua_pushfstring(L, "%s expected, got %s", expected, actual ? actual : "?"));
        return nullptr;
    }

    // As mismatch, raised as a plain error for slots that are not arguments.
    static Userdata* mismatchAt(lua_State* L, int index)
    {
        if (index > 0) {
            return mismatch(L, index);
        }
        const char* actual = lua_tostring(L, -1);
        const char* expected = "?";
        if (lua_istable(L, -2)) {
            detail::rawgetfield(L, -2, "__type");
            if (lua_type(L, -1) == LUA_TSTRING) {
                expected = lua_tostring(L, -1);
            }
        }
        scriptError(L, "%s expected, got %s", expected, actual ? actual : "?");
        return nullptr;
    }
};

// A userdata that holds one reference on a counted object.
template <class C>
class UserdataShared : public Userdata {
public:
    using Object = typename C::ReferencedType;

    explicit UserdataShared(const C& counted) : m_counted(counted)
    {
        m_p = const_cast<void*>(static_cast<const void*>(m_counted.get()));
    }
    explicit UserdataShared(Object* object) : m_counted(object)
    {
        m_p = const_cast<void*>(static_cast<const void*>(object));
    }
    ~UserdataShared() override {}

private:
    C m_counted;
};

// Lua's own alignment guarantee for userdata memory.
union LuaMaxAlign {
    lua_Number n;
    double u;
    void* s;
    lua_Integer i;
    long l;
};

// A userdata that holds a T by value, right after the header. The header is built empty
// first (so that "__gc" finds nothing to destroy), and T is built in place afterwards.
template <class T>
class UserdataValue : public Userdata {
public:
    UserdataValue() {}
    ~UserdataValue() override
    {
        if (m_p != nullptr) {
            getObject()->~T();
        }
    }

    template <class... Args>
    T* construct(Args&&... args)
    {
        T* object = new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
        m_p = object;
        return object;
    }

    T* getObject() const { return static_cast<T*>(m_p); }

    // Allocates an empty UserdataValue<T> with the class table of T as metatable, leaves it on
    // the stack and returns it; the caller constructs the object.
    static UserdataValue* place(lua_State* L)
    {
        lua_rawgetp(L, LUA_REGISTRYINDEX, ClassInfo<T>::getClassKey());
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            throw std::logic_error("class not registered");
        }
        void* memory = lua_newuserdata(L, sizeof(UserdataValue));
        UserdataValue* ud = new (memory) UserdataValue();
        lua_insert(L, -2);
        lua_setmetatable(L, -2);
        return ud;
    }

    // Pushes a new userdata holding a copy of `value`.
    static void push(lua_State* L, const T& value) { place(L)->construct(value); }

private:
    static_assert(alignof(T) <= alignof(LuaMaxAlign), "T needs more alignment than Lua gives userdata");
    alignas(T) unsigned char m_storage[sizeof(T)];
};

// Pushes a counted object as a new UserdataShared whose metatable is the class table (or, for
// a const T, the const table) of T, the pointer's declared type; a null pointer pushes nil.
template <class T>
struct UserdataSharedHelper {
    using Plain = std::remove_const_t<T>;

    static void push(lua_State* L, T* object)
    {
        if (object == nullptr) {
            lua_pushnil(L);
            return;
        }
        const void* key =
            std::is_const<T>::value ? ClassInfo<Plain>::getConstKey() : ClassInfo<Plain>::getClassKey();
        lua_rawgetp(L, LUA_REGISTRYINDEX, key);
        VL_ASSERT(lua_istable(L, -1));
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            throw std::logic_error("class not registered");
        }
        void* memory = lua_newuserdata(L, sizeof(UserdataShared<RefCountedObjectPtr<T>>));
        new (memory) UserdataShared<RefCountedObjectPtr<T>>(object);
        lua_insert(L, -2);
        lua_setmetatable(L, -2);
    }
};

}  // namespace LuaBinding
}  // namespace VESPERLIB
