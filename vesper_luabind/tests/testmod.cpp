// Test module of the binding layer: a small class hierarchy bound with every registration
// operation, plus the fixtures the script tests need (a planted non-function value, a broken
// "__parent", a throwing function, a locked method, destructor counters).
//
// Built twice: as luabind_testmod for the C build of Lua and as luabind_testmodcxx for the
// C++ build; both fill the global "LBT".
#include <vesper_luabind/LuaBind.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#ifndef LBT_NAME
#define LBT_NAME luabind_testmod
#endif

using namespace VESPERLIB::LuaBinding;

namespace {

int g_baseDestroyed = 0;
int g_baseAlive = 0;
int g_pointDestroyed = 0;
int g_counter = 0;
std::mutex g_lock;

class Base : public RefCountedObjectType<int> {
public:
    explicit Base(int value = 0) : m_value(value), m_x(0) { ++g_baseAlive; }
    ~Base() override
    {
        --g_baseAlive;
        ++g_baseDestroyed;
    }

    int Get() const { return m_value; }
    void Set(int value) { m_value = value; }
    int GetX() const { return m_x; }
    void SetX(int x) { m_x = x; }
    int GetId() const { return 1000 + m_value; }
    virtual std::string Name() const { return "Base"; }
    int Refs() const { return getReferenceCount(); }

    // Two arguments in one call: the first is a string that a wrong second argument must not
    // leave behind.
    int Store(const std::string& text, int n)
    {
        m_text = text;
        return static_cast<int>(m_text.size()) + n;
    }

    // Runs under a module lock: a failed argument check must never leave it held.
    int Locked(int a, int b)
    {
        std::lock_guard<std::mutex> guard(g_lock);
        return a * b;
    }

    int Take(Base* other) { return other ? other->m_value : -1; }
    int TakeRef(const Base& other) { return other.m_value; }
    int TakeConst(const Base* other) const { return other ? other->m_value : -1; }

    RefCountedObjectPtr<Base> Same() { return RefCountedObjectPtr<Base>(this); }
    void Fail() { throw std::runtime_error("boom from Fail"); }

    // Raw member: the number of arguments after the object, and the first one back.
    int Raw(lua_State* L)
    {
        const int n = lua_gettop(L) - 1;
        lua_pushinteger(L, n);
        lua_pushvalue(L, 2);
        return 2;
    }

    // Const raw member: the object's value and the number of arguments after it.
    int RawConst(lua_State* L) const
    {
        lua_pushinteger(L, m_value);
        lua_pushinteger(L, lua_gettop(L) - 2);
        return 2;
    }

    static RefCountedObjectPtr<Base> Make(int value) { return RefCountedObjectPtr<Base>(new Base(value)); }
    static RefCountedObjectPtr<Base> Null() { return RefCountedObjectPtr<Base>(); }
    static RefCountedObjectPtr<const Base> MakeConst(int value)
    {
        return RefCountedObjectPtr<const Base>(new Base(value));
    }
    static int Count() { return g_baseAlive; }

private:
    int m_value;
    int m_x;
    std::string m_text;
};

// Holds objects on the native side, as a parent item or a worker would.
RefCountedObjectPtr<Base> g_held;
void Hold(Base* object)
{
    g_held = object;
}
void Release()
{
    g_held = nullptr;
}

// A class with dynamic members: keys of its map answer reads; writes to existing keys or
// to keys starting with "dyn_" are taken. Some of its members are named like the layer's
// own keys ("__name", "__index", ...).
class Derived : public Base {
public:
    Derived() : Base(5)
    {
        m_members["Get"] = 111;   // also a method of Base: the dynamic member wins
        m_members["Name"] = 222;  // Name is registered again on Derived: the method wins
        m_members["answer"] = 42;
        // Members named like the layer's own keys of a class table.
        for (const char* name : {"__name", "__const", "__parent", "__propget", "__propset", "__index",
                                 "__newindex", "__gc", "__pairs", "__dynamic_index", "__type"}) {
            m_members[name] = 0;
        }
    }

    std::string Name() const override { return "Derived"; }
    int Extra(int a) const { return a + 1; }

    int DynIndex(lua_State* L)
    {
        const char* key = lua_tostring(L, 2);
        auto it = key ? m_members.find(key) : m_members.end();
        if (it == m_members.end()) {
            lua_pushnil(L);
        } else {
            lua_pushinteger(L, it->second);
        }
        return 1;
    }

    int DynNewIndex(lua_State* L)
    {
        const char* key = lua_tostring(L, 2);
        const bool taken = key && (m_members.count(key) != 0 || std::string(key).rfind("dyn_", 0) == 0);
        if (taken) {
            m_members[key] = static_cast<int>(luaL_optinteger(L, 3, 0));
        }
        lua_pushboolean(L, taken ? 1 : 0);
        return 1;
    }

    static RefCountedObjectPtr<Derived> Make() { return RefCountedObjectPtr<Derived>(new Derived()); }
    // A Derived returned as a Base: scripts see a Base.
    static RefCountedObjectPtr<Base> MakeAsBase() { return RefCountedObjectPtr<Base>(new Derived()); }

private:
    std::map<std::string, int> m_members;
};

// Derived's members again, through the layer's fast path: its read hook also answers
// "hook_state" with the type of the value the registration handed it, and "explode" with
// a native exception.
class FastDerived : public Derived {
public:
    int FastIndex(lua_State* L, int state)
    {
        const char* key = lua_tostring(L, 2);
        if (key != nullptr && std::string(key) == "hook_state") {
            lua_pushstring(L, lua_typename(L, lua_type(L, state)));
            return 1;
        }
        if (key != nullptr && std::string(key) == "explode") {
            throw std::runtime_error("hook failed");
        }
        return DynIndex(L);
    }
    int FastNewIndex(lua_State* L) { return DynNewIndex(L); }
    int Level() const { return 2; }
    static RefCountedObjectPtr<FastDerived> Make()
    {
        return RefCountedObjectPtr<FastDerived>(new FastDerived());
    }
};

// The same hooks on a fast class without properties of its own, whose lookup skips them.
class FastBare : public FastDerived {
public:
    int BareIndex(lua_State* L, int state) { return FastIndex(L, state); }
    int BareNewIndex(lua_State* L) { return FastNewIndex(L); }
    static RefCountedObjectPtr<FastBare> Make() { return RefCountedObjectPtr<FastBare>(new FastBare()); }
};

// Below the fast class: the generic walk, reaching FastDerived's hooks through Lua.
class FastGrandChild : public FastDerived {
public:
    int Depth() const { return 3; }
    static RefCountedObjectPtr<FastGrandChild> Make()
    {
        return RefCountedObjectPtr<FastGrandChild>(new FastGrandChild());
    }
};

void pushFastHookState(lua_State* L)
{
    lua_newtable(L);
}

// Three levels: GrandChild -> Derived -> Base.
class GrandChild : public Derived {
public:
    int Depth() const { return 3; }
    static RefCountedObjectPtr<GrandChild> Make()
    {
        return RefCountedObjectPtr<GrandChild>(new GrandChild());
    }
};

class Unrelated : public RefCountedObjectType<int> {
public:
    int Get() const { return -7; }
    static RefCountedObjectPtr<Unrelated> Make() { return RefCountedObjectPtr<Unrelated>(new Unrelated()); }
};

class UnrelatedChild : public Unrelated {
public:
    static RefCountedObjectPtr<UnrelatedChild> Make()
    {
        return RefCountedObjectPtr<UnrelatedChild>(new UnrelatedChild());
    }
};

// A value class.
class Point {
public:
    Point() : m_x(3), m_y(4) {}
    Point(const Point& other) = default;
    Point& operator=(const Point& other) = default;
    ~Point() { ++g_pointDestroyed; }

    int GetX() const { return m_x; }
    void SetX(int x) { m_x = x; }
    int GetY() const { return m_y; }
    Point Moved(int dx) const
    {
        Point p(*this);
        p.m_x += dx;
        return p;
    }
    int Sum(const Point& other) const { return m_x + m_y + other.m_x + other.m_y; }

private:
    int m_x;
    int m_y;
};

// A class with methods only, found through its method tables (setPlainMethodLookup); its
// "Get" can be bound again at run time (BindPlainGet), and a class derived from it keeps the
// generic walk.
class Plain : public RefCountedObjectType<int> {
public:
    int Get() const { return 11; }
    int Other() const { return 12; }
    int Bump() { return ++m_bumps; }
    int Raw(lua_State* L)
    {
        lua_pushinteger(L, lua_gettop(L));
        return 1;
    }
    static RefCountedObjectPtr<Plain> Make() { return RefCountedObjectPtr<Plain>(new Plain()); }
    static RefCountedObjectPtr<const Plain> MakeConst()
    {
        return RefCountedObjectPtr<const Plain>(new Plain());
    }

private:
    int m_bumps = 0;
};
class PlainChild : public Plain {
public:
    int Own() const { return 13; }
    static RefCountedObjectPtr<PlainChild> Make()
    {
        return RefCountedObjectPtr<PlainChild>(new PlainChild());
    }
};

// Reopens Plain and binds "Get" to Plain::Get (`other` false) or to Plain::Other.
void BindPlainGet(lua_State* L, bool other)
{
    getGlobalNamespace(L)
        .beginNamespace("LBT")
        .beginClass<Plain>("Plain")
        .addFunction("Get", other ? &Plain::Other : &Plain::Get)
        .endClass()
        .endNamespace();
}

// Reopens Plain and gives it a property, which a class with method tables refuses.
void BindPlainProperty(lua_State* L)
{
    getGlobalNamespace(L)
        .beginNamespace("LBT")
        .beginClass<Plain>("Plain")
        .addProperty("seen", &Plain::Get)
        .endClass()
        .endNamespace();
}

// Reopens Base (generic walk) and binds a method and a property again.
void BindBaseAgain(lua_State* L)
{
    getGlobalNamespace(L)
        .beginNamespace("LBT")
        .beginClass<Base>("Base")
        .addFunction("Again", &Base::Get)
        .addProperty("id", &Base::GetId)
        .endClass()
        .endNamespace();
}

// Classes whose tables the entry point damages on purpose.
class Broken : public RefCountedObjectType<int> {
public:
    static RefCountedObjectPtr<Broken> Make() { return RefCountedObjectPtr<Broken>(new Broken()); }
};
class PlainBroken : public Plain {
public:
    static RefCountedObjectPtr<PlainBroken> Make()
    {
        return RefCountedObjectPtr<PlainBroken>(new PlainBroken());
    }
};
class BadParent : public RefCountedObjectType<int> {
public:
    static RefCountedObjectPtr<BadParent> Make() { return RefCountedObjectPtr<BadParent>(new BadParent()); }
};

int Add(int a, int b)
{
    return a + b;
}
std::string Concat(const std::string& a, const char* b)
{
    return a + (b ? b : "<null>");
}
const char* NullText(bool null)
{
    return null ? nullptr : "text";
}
bool Truth(bool value)
{
    return value;
}
double Half(double value)
{
    return value / 2;
}
int Narrow(unsigned char value)
{
    return value;
}
int Short(short value)
{
    return value;
}
long long Wide(long long value)
{
    return value;
}
void Throw(const char* text)
{
    throw std::runtime_error(text ? text : "null");
}
void ThrowLogic()
{
    throw std::logic_error("logic from native");
}
int GetCounter()
{
    return g_counter;
}
void SetCounter(int value)
{
    g_counter = value;
}
const char* GetVersion()
{
    return "1.0";
}
int BaseDestroyed()
{
    return g_baseDestroyed;
}
int BaseAlive()
{
    return g_baseAlive;
}
int PointDestroyed()
{
    return g_pointDestroyed;
}
int HeldRefs()
{
    return g_held ? g_held->getReferenceCount() : 0;
}
// True when the module lock is free.
bool LockFree()
{
    if (!g_lock.try_lock()) {
        return false;
    }
    g_lock.unlock();
    return true;
}
Point MakePoint()
{
    return Point();
}

// A LuaRef round trip: calls `fn` with `value` and returns the first result's integer.
int CallWith(LuaRef fn, int value)
{
    return fn(value).cast<int>();
}
// Reads t[key] through the table's metamethods.
LuaRef Lookup(LuaRef table, const std::string& key)
{
    return table[key];
}
int CastInt(LuaRef value)
{
    return value.cast<int>();
}
double CastDouble(LuaRef value)
{
    return value.cast<double>();
}
std::string CastString(LuaRef value)
{
    return value.cast<std::string>();
}
bool CastBool(LuaRef value)
{
    return value.cast<bool>();
}
// nil for a null pointer, else the text.
LuaRef CastCString(lua_State* L, LuaRef value)
{
    const char* text = value.cast<const char*>();
    return text ? LuaRef(L, std::string(text)) : LuaRef(L);
}
// Plain native functions stored in a class table and a static table.
int PlainMember(lua_State* L)
{
    lua_pushstring(L, luaL_typename(L, 1));
    return 1;
}
int PlainStatic(lua_State* L)
{
    lua_pushinteger(L, lua_gettop(L));
    return 1;
}

// A script value kept by native code across calls, as a callback holder would.
LuaRef* g_kept = nullptr;
void Keep(LuaRef value)
{
    delete g_kept;
    g_kept = new LuaRef(value);
}
int CallKept(int value)
{
    return g_kept ? (*g_kept)(value).cast<int>() : -1;
}
void DropKept()
{
    delete g_kept;
    g_kept = nullptr;
}

int RawCount(lua_State* L)
{
    lua_pushinteger(L, lua_gettop(L));
    return 1;
}

// Sets `field` of the class table registered under `classKey` to the value on top.
void plantInClassTable(lua_State* L, const void* classKey, const char* field)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, classKey);  // value class
    lua_pushstring(L, field);                     // value class field
    lua_pushvalue(L, -3);                         // value class field value
    lua_rawset(L, -3);                            // value class
    lua_pop(L, 2);
}

void registerAll(lua_State* L)
{
    // clang-format off
    getGlobalNamespace(L)
        .beginNamespace("LBT")
            .addFunction("Add", &Add)
            .addFunction("Concat", &Concat)
            .addFunction("NullText", &NullText)
            .addFunction("Truth", &Truth)
            .addFunction("Half", &Half)
            .addFunction("Narrow", &Narrow)
            .addFunction("Short", &Short)
            .addFunction("Wide", &Wide)
            .addFunction("Throw", &Throw)
            .addFunction("ThrowLogic", &ThrowLogic)
            .addFunction("BaseDestroyed", &BaseDestroyed)
            .addFunction("BaseAlive", &BaseAlive)
            .addFunction("PointDestroyed", &PointDestroyed)
            .addFunction("HeldRefs", &HeldRefs)
            .addFunction("LockFree", &LockFree)
            .addFunction("MakePoint", &MakePoint)
            .addFunction("Hold", &Hold)
            .addFunction("Release", &Release)
            .addFunction("CallWith", &CallWith)
            .addFunction("Lookup", &Lookup)
            .addFunction("BindPlainGet", &BindPlainGet)
            .addFunction("BindPlainProperty", &BindPlainProperty)
            .addFunction("BindBaseAgain", &BindBaseAgain)
            .addFunction("CastInt", &CastInt)
            .addFunction("CastDouble", &CastDouble)
            .addFunction("CastString", &CastString)
            .addFunction("CastBool", &CastBool)
            .addFunction("CastCString", &CastCString)
            .addCFunction("RawCount", &RawCount)
            .addFunction("Keep", &Keep)
            .addFunction("CallKept", &CallKept)
            .addFunction("DropKept", &DropKept)
            .addProperty("counter", &GetCounter, &SetCounter)
            .addProperty("version", &GetVersion)
            .beginNamespace("Inner")
                .addFunction("Add", &Add)
            .endNamespace()
            .beginClass<Base>("Base")
                .addFunction("Get", &Base::Get)
                .addFunction("Set", &Base::Set)
                .addFunction("Name", &Base::Name)
                .addFunction("Refs", &Base::Refs)
                .addFunction("Store", &Base::Store)
                .addFunction("Locked", &Base::Locked)
                .addFunction("Take", &Base::Take)
                .addFunction("TakeRef", &Base::TakeRef)
                .addFunction("TakeConst", &Base::TakeConst)
                .addFunction("Same", &Base::Same)
                .addFunction("Fail", &Base::Fail)
                .addCFunction("Raw", &Base::Raw)
                .addCFunction("RawConst", &Base::RawConst)
                .addCFunction("Plain", &PlainMember)
                .addStaticCFunction("PlainStatic", &PlainStatic)
                .addProperty("x", &Base::GetX, &Base::SetX)
                .addProperty("id", &Base::GetId)
                .addStaticFunction("Make", &Base::Make)
                .addStaticFunction("Null", &Base::Null)
                .addStaticFunction("MakeConst", &Base::MakeConst)
                .addStaticProperty("count", &Base::Count)
            .endClass()
            .deriveClass<Derived, Base>("Derived")
                .addFunction("Extra", &Derived::Extra)
                .addFunction("Name", &Derived::Name)
                .addCFunction("__dynamic_index", &Derived::DynIndex)
                .addCFunction("__dynamic_newindex", &Derived::DynNewIndex)
                .addStaticFunction("Make", &Derived::Make)
                .addStaticFunction("MakeAsBase", &Derived::MakeAsBase)
            .endClass()
            .deriveClass<FastDerived, Base>("FastDerived")
                .addFunction("Extra", &FastDerived::Extra)
                .addFunction("Name", &FastDerived::Name)
                .addCFunction("__dynamic_index", &FastDerived::DynIndex)
                .addCFunction("__dynamic_newindex", &FastDerived::DynNewIndex)
                .addStaticFunction("Make", &FastDerived::Make)
                .addProperty("level", &FastDerived::Level)
                .setFastDynamicAccess<&FastDerived::FastIndex, &FastDerived::FastNewIndex>(&pushFastHookState)
            .endClass()
            .deriveClass<FastBare, Base>("FastBare")
                .addFunction("Extra", &FastBare::Extra)
                .addFunction("Name", &FastBare::Name)
                .addCFunction("__dynamic_index", &FastBare::DynIndex)
                .addCFunction("__dynamic_newindex", &FastBare::DynNewIndex)
                .addStaticFunction("Make", &FastBare::Make)
                .setFastDynamicAccess<&FastBare::BareIndex, &FastBare::BareNewIndex>(&pushFastHookState)
            .endClass()
            .deriveClass<FastGrandChild, FastDerived>("FastGrandChild")
                .addFunction("Depth", &FastGrandChild::Depth)
                .addStaticFunction("Make", &FastGrandChild::Make)
            .endClass()
            .deriveClass<GrandChild, Derived>("GrandChild")
                .addFunction("Depth", &GrandChild::Depth)
                .addStaticFunction("Make", &GrandChild::Make)
            .endClass()
            .beginClass<Unrelated>("Unrelated")
                .addFunction("Get", &Unrelated::Get)
                .addStaticFunction("Make", &Unrelated::Make)
            .endClass()
            .deriveClass<UnrelatedChild, Unrelated>("UnrelatedChild")
                .addStaticFunction("Make", &UnrelatedChild::Make)
            .endClass()
            .beginClass<Point>("Point")
                .addConstructor<void (*)()>()
                .addProperty("x", &Point::GetX, &Point::SetX)
                .addProperty("y", &Point::GetY)
                .addFunction("Moved", &Point::Moved)
                .addFunction("Sum", &Point::Sum)
            .endClass()
            .beginClass<Broken>("Broken")
                .addStaticFunction("Make", &Broken::Make)
            .endClass()
            .beginClass<Plain>("Plain")
                .addFunction("Get", &Plain::Get)
                .addFunction("Bump", &Plain::Bump)
                .addCFunction("Raw", &Plain::Raw)
                .addStaticFunction("Make", &Plain::Make)
                .addStaticFunction("MakeConst", &Plain::MakeConst)
                .setPlainMethodLookup()
            .endClass()
            .deriveClass<PlainChild, Plain>("PlainChild")
                .addFunction("Own", &PlainChild::Own)
                .addStaticFunction("Make", &PlainChild::Make)
            .endClass()
            .beginClass<PlainBroken>("PlainBroken")
                .addFunction("Get", &PlainBroken::Get)
                .addStaticFunction("Make", &PlainBroken::Make)
                .setPlainMethodLookup()
            .endClass()
            .beginClass<BadParent>("BadParent")
                .addStaticFunction("Make", &BadParent::Make)
            .endClass()
        .endNamespace();
    // clang-format on

    // Reopening a class adds to its tables.
    // clang-format off
    getGlobalNamespace(L)
        .beginNamespace("LBT")
            .beginClass<Base>("Base")
                .addFunction("Again", &Base::Get)
            .endClass()
        .endNamespace();
    // clang-format on

    // Damaged tables for the layer's invariant errors.
    lua_pushinteger(L, 42);
    plantInClassTable(L, ClassInfo<Broken>::getClassKey(), "planted");
    lua_pushinteger(L, 42);
    plantInClassTable(L, ClassInfo<PlainBroken>::getClassKey(), "planted");
    lua_pushinteger(L, 5);
    plantInClassTable(L, ClassInfo<BadParent>::getClassKey(), "__parent");
}

int openTestModule(lua_State* L)
{
    const int top = lua_gettop(L);
    registerAll(L);
    // The registration leaves the stack as it found it.
    lua_pushboolean(L, lua_gettop(L) == top);
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(LBT_NAME, openTestModule)
