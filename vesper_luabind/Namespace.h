// Registration: a chain of scope objects that build namespace and class tables.
//
//   getGlobalNamespace(L)
//     .beginNamespace("CONFIGS")
//       .addFunction("Submit", &Submit)
//       .beginClass<Item>("Item")
//         .addFunction("Get", &Item::Get)
//       .endClass()
//     .endNamespace();
//
// Each scope remembers how many stack slots it holds. Opening a child scope moves the slots
// to the child (one more for a namespace, three more for a class: const, class and static
// table); closing pops the scope's own tables and hands the rest back. When the last scope
// of a chain is gone, the stack is as it was before registration.
//
// Registration errors (a broken stack, a base class that was never registered, a name that
// is taken by something else) are thrown as std::logic_error; an entry point runs its
// registration through callProtected (or catches them itself) so they reach Lua as errors.
#pragma once

#include "CallWrappers.h"
#include "Lookup.h"
#include "ClassInfo.h"
#include "Errors.h"
#include "LuaInclude.h"
#include "detail/LuaHelpers.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace VESPERLIB {
namespace LuaBinding {

class Namespace;
template <class T>
class Class;

namespace detail {

// Holds stack slots on behalf of a scope.
class Registrar {
public:
    Registrar(const Registrar&) = delete;
    Registrar& operator=(const Registrar&) = delete;

protected:
    explicit Registrar(lua_State* state) : L(state), m_stackSize(0) {}

    // Takes over every slot `other` holds.
    explicit Registrar(Registrar& other) : L(other.L), m_stackSize(other.m_stackSize)
    {
        other.m_stackSize = 0;
    }

    Registrar(Registrar&& other) noexcept : L(other.L), m_stackSize(other.m_stackSize)
    {
        other.m_stackSize = 0;
    }

    ~Registrar()
    {
        if (m_stackSize > 0 && m_stackSize <= lua_gettop(L)) {
            lua_pop(L, m_stackSize);
        }
    }

    void pop(int n)
    {
        if (n > m_stackSize || n > lua_gettop(L)) {
            throw std::logic_error("invalid stack");
        }
        lua_pop(L, n);
        m_stackSize -= n;
    }

    // Stores `fn` as a full userdata and pushes a closure of `wrapper` over it, registered
    // under `name` (the name its argument errors give when the call site has none).
    template <class F>
    void pushClosure(lua_CFunction wrapper, const F& fn, const char* name)
    {
        new (lua_newuserdata(L, sizeof(F))) F(fn);
        lua_pushcclosure(L, wrapper, detail::kFunctionUpvalue);
        detail::recordFunctionName(L, name);
    }

    // The same for a member of a class: the closure also holds the class table at the
    // absolute index `classTable`, by which it recognises that class's objects at once
    // (CallMember and friends).
    template <class F>
    void pushMemberClosure(lua_CFunction wrapper, const F& fn, const char* name, int classTable)
    {
        new (lua_newuserdata(L, sizeof(F))) F(fn);
        lua_pushvalue(L, classTable);
        lua_pushcclosure(L, wrapper, detail::kMemberClassUpvalue);
        detail::recordFunctionName(L, name);
    }

    // Pushes a plain native function, registered under `name`.
    void pushFunction(lua_CFunction fn, const char* name)
    {
        lua_pushcfunction(L, fn);
        detail::recordFunctionName(L, name);
    }

    // Writes nil to "__metatable" of the table on top while the security flag is on: the
    // field stays absent.
    void hideMetatable()
    {
        if (Security::getSettings().hideMetatables) {
            lua_pushnil(L);
            detail::rawsetfield(L, -2, "__metatable");
        }
    }

    lua_State* const L;
    int m_stackSize;
};

// Stack on top: a namespace or static table. Its "__propget"[name] gets the getter and its
// "__propset"[name] the setter, or the read-only error when there is none.
template <class TG, class TS>
void addAccessors(lua_State* L, const char* name, TG (*get)(), void (*set)(TS))
{
    using G = TG (*)();
    using S = void (*)(TS);
    // The global table, for one, has no property tables.
    if (rawgetfield(L, -1, "__propget") != LUA_TTABLE) {
        lua_pop(L, 1);
        throw std::logic_error(std::string("no property tables for '") + name + "'");
    }
    new (lua_newuserdata(L, sizeof(G))) G(get);
    lua_pushcclosure(L, &Call<G>::f, kFunctionUpvalue);
    recordFunctionName(L, name);
    rawsetfield(L, -2, name);
    lua_pop(L, 1);
    if (rawgetfield(L, -1, "__propset") != LUA_TTABLE) {
        lua_pop(L, 1);
        throw std::logic_error(std::string("no property tables for '") + name + "'");
    }
    if (set != nullptr) {
        new (lua_newuserdata(L, sizeof(S))) S(set);
        lua_pushcclosure(L, &Call<S>::f, kFunctionUpvalue);
        recordFunctionName(L, name);
    } else {
        lua_pushstring(L, name);
        lua_pushcclosure(L, &CFunc::readOnlyError, 1);
    }
    rawsetfield(L, -2, name);
    lua_pop(L, 1);
}

}  // namespace detail

// A class being registered. Stack, from the top: static table, class table, const table,
// then the enclosing namespace's slots.
template <class T>
class Class : public detail::Registrar {
public:
    Class(Class&& other) noexcept : Registrar(std::move(other)) {}

    // Closes the class: pops its three tables and hands the rest back to the namespace.
    Namespace endClass();

    // Member function: a non-const member goes into the class table only; a const member also
    // into the const table. A member of a base class of T is bound as a member of T.
    template <class U, class R, class... P>
    Class& addFunction(const char* name, R (U::*fn)(P...))
    {
        static_assert(std::is_base_of<U, T>::value, "member of another class");
        using M = R (T::*)(P...);
        pushMemberClosure<M>(&CallMember<M>::f, static_cast<M>(fn), name, classTable());
        detail::rawsetfield(L, -3, name);
        methodAdded(name);
        return *this;
    }

    template <class U, class R, class... P>
    Class& addFunction(const char* name, R (U::*fn)(P...) const)
    {
        static_assert(std::is_base_of<U, T>::value, "member of another class");
        using M = R (T::*)(P...) const;
        pushMemberClosure<M>(&CallConstMember<M>::f, static_cast<M>(fn), name, classTable());
        lua_pushvalue(L, -1);
        detail::rawsetfield(L, -4, name);
        detail::rawsetfield(L, -4, name);
        methodAdded(name);
        return *this;
    }

    template <class U, class R, class... P>
    Class& addFunction(const char* name, R (U::*fn)(P...) noexcept)
    {
        return addFunction(name, static_cast<R (U::*)(P...)>(fn));
    }

    template <class U, class R, class... P>
    Class& addFunction(const char* name, R (U::*fn)(P...) const noexcept)
    {
        return addFunction(name, static_cast<R (U::*)(P...) const>(fn));
    }

    // Raw member `int (T::*)(lua_State*)`, class table only. This is how a class installs
    // "__dynamic_index" and "__dynamic_newindex".
    template <class U>
    Class& addCFunction(const char* name, int (U::*fn)(lua_State*))
    {
        static_assert(std::is_base_of<U, T>::value, "member of another class");
        using M = int (T::*)(lua_State*);
        pushMemberClosure<M>(&CallMemberCFunction<T>::f, static_cast<M>(fn), name, classTable());
        detail::rawsetfield(L, -3, name);
        methodAdded(name);
        return *this;
    }

    // Const raw member: class and const table.
    template <class U>
    Class& addCFunction(const char* name, int (U::*fn)(lua_State*) const)
    {
        static_assert(std::is_base_of<U, T>::value, "member of another class");
        using M = int (T::*)(lua_State*) const;
        pushMemberClosure<M>(&CallConstMemberCFunction<T>::f, static_cast<M>(fn), name, classTable());
        lua_pushvalue(L, -1);
        detail::rawsetfield(L, -4, name);
        detail::rawsetfield(L, -4, name);
        methodAdded(name);
        return *this;
    }

    // Plain Lua native function stored raw in the class table (no upvalue).
    Class& addCFunction(const char* name, lua_CFunction fn)
    {
        pushFunction(fn, name);
        detail::rawsetfield(L, -3, name);
        methodAdded(name);
        return *this;
    }

    // Property with a const getter and a setter: the getter goes into "__propget" of the
    // class and the const table, the setter into "__propset" of the class table.
    // A setter's result, if it has one, is dropped.
    template <class U, class TG, class V, class TR, class TS>
    Class& addProperty(const char* name, TG (U::*get)() const, TR (V::*set)(TS))
    {
        static_assert(std::is_base_of<U, T>::value && std::is_base_of<V, T>::value,
                      "member of another class");
        refuseAfterFastDynamic();
        addGetter(name, static_cast<TG (T::*)() const>(get));
        using S = TR (T::*)(TS);
        const int table = classTable();
        detail::rawgetfield(L, -2, "__propset");
        pushMemberClosure<S>(&CallMember<S>::f, static_cast<S>(set), name, table);
        detail::rawsetfield(L, -2, name);
        lua_pop(L, 1);
        return *this;
    }

    // Read-only property: the getter in both "__propget" tables, nothing in "__propset".
    template <class U, class TG>
    Class& addProperty(const char* name, TG (U::*get)() const)
    {
        static_assert(std::is_base_of<U, T>::value, "member of another class");
        refuseAfterFastDynamic();
        addGetter(name, static_cast<TG (T::*)() const>(get));
        return *this;
    }

    // Static function, in the static table.
    template <class F>
    Class& addStaticFunction(const char* name, F fn)
    {
        static_assert(std::is_pointer<F>::value && std::is_function<std::remove_pointer_t<F>>::value,
                      "a static function is a plain function pointer");
        static_assert(!std::is_same<F, lua_CFunction>::value, "use addStaticCFunction for a lua_CFunction");
        pushClosure<F>(&Call<F>::f, fn, name);
        detail::rawsetfield(L, -2, name);
        return *this;
    }

    // Plain Lua native function stored raw in the static table.
    Class& addStaticCFunction(const char* name, lua_CFunction fn)
    {
        pushFunction(fn, name);
        detail::rawsetfield(L, -2, name);
        return *this;
    }

    // Static property: a getter `TG (*)()` in the static table's "__propget", a setter
    // `void (*)(TS)` in its "__propset" (or the read-only error).
    template <class TG, class TS>
    Class& addStaticProperty(const char* name, TG (*get)(), void (*set)(TS))
    {
        detail::addAccessors(L, name, get, set);
        return *this;
    }

    template <class TG>
    Class& addStaticProperty(const char* name, TG (*get)())
    {
        detail::addAccessors(L, name, get, static_cast<void (*)(TG)>(nullptr));
        return *this;
    }

    // Constructor of a class held by value: "__call" of the static table makes a
    // default-constructed T in a new UserdataValue; the call's arguments are ignored.
    template <class Signature>
    Class& addConstructor()
    {
        static_assert(std::is_same<Signature, void (*)()>::value, "only the default constructor is bound");
        static_assert(std::is_default_constructible<T>::value, "T has no default constructor");
        lua_pushcfunction(L, &CFunc::ctorPlacementProxy<T>);
        detail::rawsetfield(L, -2, "__call");
        return *this;
    }

    // Opt-in fast path for a class whose objects answer most field reads and writes through
    // native dynamic hooks (what its "__dynamic_index" / "__dynamic_newindex" do): for
    // objects of exactly this class the lookup calls Index and NewIndex directly instead of
    // through Lua. The order stays the layer's: own methods, own properties, the hook, then
    // the base classes. Index and NewIndex work as those C functions do (object, key [, value]
    // in slots 1 to 2 [3], where more may lie above them, so read them by absolute index; one
    // result on top: the value, nil when not a member / true when written) and Index
    // also gets the stack index of a value pushed once here by pushHookState (nil without
    // one), which it may use as a cache. Const objects and objects of derived classes keep
    // the generic walk, so register the C functions as well.
    //
    // Give the class its properties before this call: when it has none, its lookup skips
    // them, and a property added afterwards is a std::logic_error.
    template <int (T::*Index)(lua_State*, int), int (T::*NewIndex)(lua_State*)>
    Class& setFastDynamicAccess(void (*pushHookState)(lua_State*) = nullptr)
    {
        const int table = lua_absindex(L, -2);  // const class static: the class table
        if (hasMethodTable()) {
            throw std::logic_error("setFastDynamicAccess after setPlainMethodLookup");
        }
        const bool noOwnProperties = tableIsEmpty(table, "__propget") && tableIsEmpty(table, "__propset");
        // Marks a class whose lookup skips its own properties (see refuseAfterFastDynamic).
        lua_pushboolean(L, noOwnProperties ? 1 : 0);
        detail::rawsetfield(L, table, "__fastdynamic");
        if (noOwnProperties) {
            return installFastDynamic<CFunc::detail::NativeDynamicStep<T, Index, NewIndex, true>>(
                table, pushHookState);
        }
        return installFastDynamic<CFunc::detail::NativeDynamicStep<T, Index, NewIndex, false>>(table,
                                                                                               pushHookState);
    }

    // Opt-in for a class whose objects have methods only: no base class, no properties, no
    // dynamic hooks. The "__index" of its class and const tables becomes a method table: a
    // method name read once through the layer's lookup (with the lookup's answers and
    // errors) is kept there, and every later read of it is a plain table read, without a
    // call of the lookup function. A method registered afterwards (the entry point running
    // again) empties the method tables; a property, a dynamic hook, the fast path or a base
    // class is a std::logic_error, before as after this call.
    Class& setPlainMethodLookup()
    {
        const int table = classTable();
        if (detail::rawgetfield(L, table, "__parent") != LUA_TNIL) {
            lua_pop(L, 1);
            throw std::logic_error("setPlainMethodLookup on a derived class");
        }
        lua_pop(L, 1);
        const bool hook = detail::rawgetfield(L, table, "__dynamic_index") != LUA_TNIL ||
                          detail::rawgetfield(L, table, "__dynamic_newindex") != LUA_TNIL;
        lua_settop(L, table + 1);  // const class static
        if (hook || !tableIsEmpty(table, "__propget") || !tableIsEmpty(table, "__propset") ||
            !tableIsEmpty(table - 1, "__propget")) {
            throw std::logic_error("setPlainMethodLookup on a class with properties or dynamic hooks");
        }
        markMethodTables();
        installMethodTables();
        return *this;
    }

private:
    // The absolute index of the class table (stack: const, class, static on top).
    int classTable() const { return lua_absindex(L, -2); }

    bool tableIsEmpty(int table, const char* field)
    {
        detail::rawgetfield(L, table, field);
        bool empty = true;
        if (lua_istable(L, -1)) {
            lua_pushnil(L);
            if (lua_next(L, -2) != 0) {
                empty = false;
                lua_pop(L, 2);
            }
        }
        lua_pop(L, 1);
        return empty;
    }

    // A property may not join a class whose fast path skips the lookup of its own properties,
    // nor a class whose methods are found in its method table.
    void refuseAfterFastDynamic()
    {
        detail::rawgetfield(L, -2, "__fastdynamic");
        const bool fast = lua_toboolean(L, -1);
        lua_pop(L, 1);
        if (fast) {
            throw std::logic_error("a property is added after setFastDynamicAccess");
        }
        if (hasMethodTable()) {
            throw std::logic_error("a property is added after setPlainMethodLookup");
        }
    }

    // Whether the class uses method tables (setPlainMethodLookup): decided by the registry's
    // mark, not by what the class table's "__index" holds now, which a script may replace.
    bool hasMethodTable()
    {
        bool marked = false;
        if (lua_rawgetp(L, LUA_REGISTRYINDEX, getMethodTablesKey()) == LUA_TTABLE) {
            lua_pushvalue(L, -3);  // the class table
            marked = lua_rawget(L, -2) != LUA_TNIL;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return marked;
    }

    // Stack: const class static. Marks the class as one with method tables.
    void markMethodTables()
    {
        const int table = classTable();
        if (lua_rawgetp(L, LUA_REGISTRYINDEX, getMethodTablesKey()) != LUA_TTABLE) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, -1);
            lua_rawsetp(L, LUA_REGISTRYINDEX, getMethodTablesKey());
        }
        lua_pushvalue(L, table);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    }

    // Stack: const class static. Gives the class and the const table new, empty method
    // tables.
    void installMethodTables()
    {
        installMethodTable(lua_absindex(L, -3));
        installMethodTable(lua_absindex(L, -2));
    }

    void installMethodTable(int table)
    {
        lua_pushvalue(L, table);
        CFunc::pushMethodTable(L);
        detail::rawsetfield(L, table, "__index");
        lua_pop(L, 1);
    }

    // After a member named `name` was stored in the class (and const) table: a class with
    // method tables forgets the methods they kept, so that a member registered again is
    // found as it is now; a dynamic hook is refused there (it needs the object).
    void methodAdded(const char* name)
    {
        if (!hasMethodTable()) {
            return;
        }
        if (std::strcmp(name, "__dynamic_index") == 0 || std::strcmp(name, "__dynamic_newindex") == 0) {
            throw std::logic_error(std::string("'") + name + "' is added after setPlainMethodLookup");
        }
        installMethodTables();
    }

    template <class Step>
    Class& installFastDynamic(int table, void (*pushHookState)(lua_State*))
    {
        CFunc::pushFastIndexMetaMethod<Step>(L, table, pushHookState);
        detail::rawsetfield(L, table, "__index");
        CFunc::pushFastNewindexMetaMethod<Step>(L, table);
        detail::rawsetfield(L, table, "__newindex");
        return *this;
    }

    friend class Namespace;

    // Opens the class `name` in the namespace on top of `parent`'s slots.
    Class(const char* name, Namespace& parent);
    // Opens the derived class `name`, with base class tables found under `baseStaticKey`.
    Class(const char* name, Namespace& parent, const void* baseStaticKey);

    template <class TG>
    void addGetter(const char* name, TG (T::*get)() const)
    {
        using G = TG (T::*)() const;
        pushMemberClosure(&CallConstMember<G>::f, detail::makeGetterRecord<G>(get, lua_topointer(L, -2)),
                          name, classTable());
        detail::rawgetfield(L, -3, "__propget");
        lua_pushvalue(L, -2);
        detail::rawsetfield(L, -2, name);
        lua_pop(L, 1);
        detail::rawgetfield(L, -4, "__propget");
        lua_insert(L, -2);
        detail::rawsetfield(L, -2, name);
        lua_pop(L, 1);
    }

    // Stack on entry: namespace on top. Builds the const, class and static tables of T,
    // stores the visible empty table under `name` in the namespace and leaves const, class
    // and static table on the stack.
    void createTables(const char* name);

    // When T's tables are already in the registry (the module's entry point runs again in the
    // same state after its namespace was dropped), puts them back on the stack and gives the
    // namespace a new visible table for them. Building new tables instead would strand the
    // objects that still use the old ones: their "__gc" would no longer pass the exact check.
    bool reuseRegistered(const char* name);

    void createConstTable(const char* name);
    void createClassTable(const char* name);
    void createStaticTable(const char* name);
    void registerKeys();
};

// A namespace being registered; its table is on top of the stack.
class Namespace : public detail::Registrar {
public:
    Namespace(Namespace&& other) noexcept : Registrar(std::move(other)) {}

    // The global namespace: "_G".
    static Namespace getGlobalNamespace(lua_State* state) { return Namespace(state); }

    // Opens (or reopens) the child namespace `name`.
    Namespace beginNamespace(const char* name) { return Namespace(name, *this); }

    // Closes this namespace and hands the parent's slots back.
    Namespace endNamespace()
    {
        VL_ASSERT(m_stackSize != 0);
        if (m_stackSize == 0) {
            throw std::logic_error("invalid stack");
        }
        pop(1);
        return Namespace(*this, Handover());
    }

    template <class T>
    Class<T> beginClass(const char* name)
    {
        return Class<T>(name, *this);
    }

    // A class derived from the registered class Base: its tables get "__parent" links to the
    // tables of Base. Base must sit at the start of T (single inheritance): the layer keeps
    // one object pointer for all the classes of a chain.
    template <class T, class Base>
    Class<T> deriveClass(const char* name)
    {
        static_assert(std::is_base_of<Base, T>::value, "T does not derive from Base");
        return Class<T>(name, *this, ClassInfo<Base>::getStaticKey());
    }

    // Free function: a closure of Call<F>::f over the function pointer, stored raw.
    template <class F>
    Namespace& addFunction(const char* name, F fn)
    {
        static_assert(std::is_pointer<F>::value && std::is_function<std::remove_pointer_t<F>>::value,
                      "a free function is a plain function pointer");
        static_assert(!std::is_same<F, lua_CFunction>::value, "use addCFunction for a lua_CFunction");
        pushClosure<F>(&Call<F>::f, fn, name);
        detail::rawsetfield(L, -2, name);
        return *this;
    }

    // Plain Lua native function, stored raw without upvalue.
    Namespace& addCFunction(const char* name, lua_CFunction fn)
    {
        pushFunction(fn, name);
        detail::rawsetfield(L, -2, name);
        return *this;
    }

    // Namespace property: getter `TG (*)()`, setter `void (*)(TS)`; without a setter the
    // property is read-only.
    template <class TG, class TS>
    Namespace& addProperty(const char* name, TG (*get)(), void (*set)(TS))
    {
        detail::addAccessors(L, name, get, set);
        return *this;
    }

    template <class TG>
    Namespace& addProperty(const char* name, TG (*get)())
    {
        detail::addAccessors(L, name, get, static_cast<void (*)(TG)>(nullptr));
        return *this;
    }

private:
    template <class T>
    friend class Class;
    struct Handover {};

    // Global namespace: the state's global table (what "_G" names).
    explicit Namespace(lua_State* state) : Registrar(state)
    {
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        m_stackSize = 1;
    }

    // Takes the slots of `parent` and opens `name` in it.
    Namespace(const char* name, Namespace& parent) : Registrar(parent)
    {
        if (detail::rawgetfield(L, -1, name) == LUA_TNIL) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, -1);
            lua_setmetatable(L, -2);
            CFunc::pushIndexNamespace(L);
            detail::rawsetfield(L, -2, "__index");
            CFunc::pushNewindexNamespace(L);
            detail::rawsetfield(L, -2, "__newindex");
            lua_newtable(L);
            detail::rawsetfield(L, -2, "__propget");
            lua_newtable(L);
            detail::rawsetfield(L, -2, "__propset");
            hideMetatable();
            lua_pushvalue(L, -1);
            detail::rawsetfield(L, -3, name);
        } else if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            throw std::logic_error(std::string("'") + name + "' is not a namespace");
        }
        ++m_stackSize;
    }

    // Takes every slot `from` holds (closing a class or a child namespace).
    Namespace(Registrar& from, Handover) : Registrar(from) {}
};

inline Namespace getGlobalNamespace(lua_State* L)
{
    return Namespace::getGlobalNamespace(L);
}

// ---- Class<T> -----------------------------------------------------------------------------

template <class T>
Class<T>::Class(const char* name, Namespace& parent) : Registrar(parent)
{
    if (detail::rawgetfield(L, -1, name) == LUA_TNIL) {
        lua_pop(L, 1);
        if (!reuseRegistered(name)) {
            createTables(name);
            registerKeys();
        }
    } else {
        // Reopen: the visible table's metatable is the static table, which leads to the class
        // table, which leads to the const table. Only T's own tables may be reopened as T.
        if (!lua_istable(L, -1) || !lua_getmetatable(L, -1)) {
            lua_pop(L, 1);
            throw std::logic_error(std::string("'") + name + "' is not a class");
        }
        lua_remove(L, -2);  // static
        lua_rawgetp(L, LUA_REGISTRYINDEX, ClassInfo<T>::getStaticKey());
        const bool same = lua_rawequal(L, -1, -2) != 0;
        lua_pop(L, 1);
        if (!same) {
            lua_pop(L, 1);
            throw std::logic_error(std::string("'") + name + "' is bound to another class");
        }
        detail::rawgetfield(L, -1, "__class");  // static class
        detail::rawgetfield(L, -1, "__const");  // static class const
        lua_insert(L, -3);                      // const static class
        lua_insert(L, -2);                      // const class static
    }
    m_stackSize += 3;
}

template <class T>
Class<T>::Class(const char* name, Namespace& parent, const void* baseStaticKey) : Registrar(parent)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, baseStaticKey);
    const bool baseKnown = lua_istable(L, -1);
    lua_pop(L, 1);
    if (!baseKnown) {
        throw std::logic_error(std::string("base class of '") + name + "' is not registered");
    }

    const bool reused = reuseRegistered(name);
    if (!reused) {
        createTables(name);  // const class static
    }
    m_stackSize += 3;

    lua_rawgetp(L, LUA_REGISTRYINDEX, baseStaticKey);  // ... static baseStatic
    detail::rawgetfield(L, -1, "__class");             // ... baseStatic baseClass
    detail::rawgetfield(L, -1, "__const");             // ... baseStatic baseClass baseConst
    detail::rawsetfield(L, -6, "__parent");            // const.__parent = baseConst
    detail::rawsetfield(L, -4, "__parent");            // class.__parent = baseClass
    detail::rawsetfield(L, -2, "__parent");            // static.__parent = baseStatic
    if (!reused) {
        registerKeys();
    }
}

template <class T>
bool Class<T>::reuseRegistered(const char* name)
{
    // namespace
    lua_rawgetp(L, LUA_REGISTRYINDEX, ClassInfo<T>::getStaticKey());
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    // namespace static: a new visible table for the same static table.
    lua_newtable(L);
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    detail::rawsetfield(L, -3, name);
    detail::rawgetfield(L, -1, "__class");  // static class
    detail::rawgetfield(L, -1, "__const");  // static class const
    lua_insert(L, -3);                      // const static class
    lua_insert(L, -2);                      // const class static
    return true;
}

template <class T>
Namespace Class<T>::endClass()
{
    pop(3);
    return Namespace(*this, Namespace::Handover());
}

template <class T>
void Class<T>::createTables(const char* name)
{
    // namespace
    createConstTable(name);  // ns const
    lua_pushcfunction(L, &CFunc::gcMetaMethod<T>);
    detail::rawsetfield(L, -2, "__gc");
    createClassTable(name);  // ns const class
    lua_pushcfunction(L, &CFunc::gcMetaMethod<T>);
    detail::rawsetfield(L, -2, "__gc");
    lua_pushvalue(L, -1);
    detail::rawsetfield(L, -3, "__class");
    lua_pushvalue(L, -2);
    detail::rawsetfield(L, -2, "__const");
    createStaticTable(name);  // ns const class static
}

template <class T>
void Class<T>::createConstTable(const char* name)
{
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -2);
    lua_pushboolean(L, 1);
    lua_rawsetp(L, -2, getIdentityKey());
    lua_pushfstring(L, "const %s", name);  // no native string: the push may raise
    lua_pushvalue(L, -1);
    detail::rawsetfield(L, -3, "__type");
    detail::rawsetfield(L, -2, "__name");  // what tostring and print show
    lua_newtable(L);
    detail::rawsetfield(L, -2, "__propget");  // before "__index", whose closure keeps it
    CFunc::pushIndexMetaMethod(L);
    detail::rawsetfield(L, -2, "__index");
    CFunc::pushNewindexMetaMethod(L);
    detail::rawsetfield(L, -2, "__newindex");
    hideMetatable();
}

template <class T>
void Class<T>::createClassTable(const char* name)
{
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -2);
    lua_pushboolean(L, 1);
    lua_rawsetp(L, -2, getIdentityKey());
    lua_pushstring(L, name);
    lua_pushvalue(L, -1);
    detail::rawsetfield(L, -3, "__type");
    detail::rawsetfield(L, -2, "__name");  // what tostring and print show
    lua_newtable(L);
    detail::rawsetfield(L, -2, "__propget");  // before "__index", whose closure keeps it
    lua_newtable(L);
    detail::rawsetfield(L, -2, "__propset");
    CFunc::pushIndexMetaMethod(L);
    detail::rawsetfield(L, -2, "__index");
    CFunc::pushNewindexMetaMethod(L);
    detail::rawsetfield(L, -2, "__newindex");
    hideMetatable();
}

template <class T>
void Class<T>::createStaticTable(const char* name)
{
    // ns const class
    lua_newtable(L);  // visible
    lua_newtable(L);  // visible static
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -3);
    lua_insert(L, -2);  // static visible
    detail::rawsetfield(L, -5, name);
    CFunc::pushIndexNamespace(L);
    detail::rawsetfield(L, -2, "__index");
    CFunc::pushNewindexNamespace(L);
    detail::rawsetfield(L, -2, "__newindex");
    lua_newtable(L);
    detail::rawsetfield(L, -2, "__propget");
    lua_newtable(L);
    detail::rawsetfield(L, -2, "__propset");
    lua_pushvalue(L, -2);
    detail::rawsetfield(L, -2, "__class");
    hideMetatable();
}

template <class T>
void Class<T>::registerKeys()
{
    // const class static
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, ClassInfo<T>::getStaticKey());
    lua_pushvalue(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, ClassInfo<T>::getClassKey());
    lua_pushvalue(L, -3);
    lua_rawsetp(L, LUA_REGISTRYINDEX, ClassInfo<T>::getConstKey());
}

}  // namespace LuaBinding
}  // namespace VESPERLIB
