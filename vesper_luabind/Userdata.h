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

namespace detail {

// One reference a userdata holds on a counted object, kept outside the userdata.
struct HeldReference {
    virtual ~HeldReference() {}
    HeldReference* previous = nullptr;
    HeldReference* next = nullptr;
};

template <class C>
struct HeldCounted : HeldReference {
    explicit HeldCounted(typename C::ReferencedType* object) : counted(object) {}
    C counted;
};

// The references the counted userdata of one state hold. Lua drops an object's finalizer for
// good when the call of it fails (no memory left for the call's frame): such a userdata is
// freed without its destructor, and a reference inside it would stay taken for ever (and with
// it every object the counted one holds). Here the reference outlives its userdata: the
// ledger's own finalizer, which runs after those of the counted userdata when the state
// closes (it is made before any of them, and Lua finalizes the newest first), gives back
// whatever references are left.
class ReferenceLedger {
public:
    ReferenceLedger() = default;
    ReferenceLedger(const ReferenceLedger&) = delete;
    ReferenceLedger& operator=(const ReferenceLedger&) = delete;
    ~ReferenceLedger()
    {
        while (m_first != nullptr) {
            HeldReference* held = m_first;
            unlink(held);
            delete held;  // may run native destructors that use the state: it is still open
        }
    }

    void link(HeldReference* held)
    {
        held->previous = nullptr;
        held->next = m_first;
        if (m_first != nullptr) {
            m_first->previous = held;
        }
        m_first = held;
    }

    void unlink(HeldReference* held)
    {
        if (held->previous != nullptr) {
            held->previous->next = held->next;
        } else {
            m_first = held->next;
        }
        if (held->next != nullptr) {
            held->next->previous = held->previous;
        }
        held->previous = held->next = nullptr;
    }

    // The ledger of L's state, made on first use (that allocates in the state and may raise
    // a memory error, before the caller owns anything).
    static ReferenceLedger* of(lua_State* L)
    {
        if (lua_rawgetp(L, LUA_REGISTRYINDEX, key()) == LUA_TUSERDATA) {
            ReferenceLedger* ledger = static_cast<ReferenceLedger*>(lua_touserdata(L, -1));
            lua_pop(L, 1);
            return ledger;
        }
        lua_pop(L, 1);
        void* memory = lua_newuserdata(L, sizeof(ReferenceLedger));
        lua_createtable(L, 0, 1);
        lua_pushcfunction(L, &collect);
        lua_setfield(L, -2, "__gc");
        ReferenceLedger* ledger = new (memory) ReferenceLedger();
        lua_setmetatable(L, -2);
        lua_rawsetp(L, LUA_REGISTRYINDEX, key());
        return ledger;
    }

private:
    static const void* key()
    {
        static const char k = 0;
        return &k;
    }

    static int collect(lua_State* L)
    {
        static_cast<ReferenceLedger*>(lua_touserdata(L, 1))->~ReferenceLedger();
        return 0;
    }

    HeldReference* m_first = nullptr;
};

}  // namespace detail

// A userdata that holds one reference on a counted object, recorded in its state's ledger.
template <class C>
class UserdataShared : public Userdata {
public:
    using Object = typename C::ReferencedType;

    UserdataShared(detail::ReferenceLedger* ledger, detail::HeldCounted<C>* held)
        : m_ledger(ledger), m_held(held)
    {
        m_p = const_cast<void*>(static_cast<const void*>(held->counted.get()));
        m_ledger->link(m_held);
    }
    ~UserdataShared() override
    {
        m_ledger->unlink(m_held);
        delete m_held;
    }
    UserdataShared(const UserdataShared&) = delete;
    UserdataShared& operator=(const UserdataShared&) = delete;

private:
    detail::ReferenceLedger* m_ledger;
    detail::HeldCounted<C>* m_held;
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
        detail::ReferenceLedger* ledger = detail::ReferenceLedger::of(L);
        void* memory = lua_newuserdata(L, sizeof(UserdataShared<RefCountedObjectPtr<T>>));
        // Nothing raises from here on: the reference is taken, recorded and given a finalizer.
        // (A failing new leaves the userdata empty, without a metatable.)
        auto* held = new detail::HeldCounted<RefCountedObjectPtr<T>>(object);
        new (memory) UserdataShared<RefCountedObjectPtr<T>>(ledger, held);
        lua_insert(L, -2);
        lua_setmetatable(L, -2);
    }
};

}  // namespace LuaBinding
}  // namespace VESPERLIB
