// Native tests of the binding layer, in a test program that runs its own Lua states (C
// build of Lua): counted pointers, registration stack discipline, LuaRef handles, the
// type checks seen from C++, and the wrappers' error boundary.
#include <vesper_luabind/LuaBind.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

using namespace VESPERLIB::LuaBinding;

namespace {

// A type whose push fails half-way through a call's arguments.
struct Unpushable {};

}  // namespace

namespace VESPERLIB {
namespace LuaBinding {
// Only push is defined, so an Unpushable can be handed to Lua from C++ but not read back.
// AFailedPushLeavesTheStackAsItWas passes one as a call argument and as an assigned value.
template <>
struct Stack<Unpushable> {
    static void push(lua_State* L, const Unpushable&)
    {
        // The integer goes on the stack before the throw, so a push that fails leaves a slot
        // behind. The caller of push has to restore the stack itself; cleaning up only after
        // pushes that returned would miss this slot.
        lua_pushinteger(L, 1);
        throw std::runtime_error("cannot push");
    }
};
}  // namespace LuaBinding
}  // namespace VESPERLIB

namespace {

// ---- fixtures -----------------------------------------------------------------------------

int g_nodesAlive = 0;

// The constructor and destructor keep g_nodesAlive, which lets a test see when an object is
// destroyed without touching a pointer that may be gone. The counter is shared by the whole
// program, so a test that reads it first sets it to 0 or saves its value.
class Node : public RefCountedObjectType<int> {
public:
    Node() { ++g_nodesAlive; }
    ~Node() override { --g_nodesAlive; }
    RefCountedObjectPtr<Node> next;
};

// Gives each test its own Lua state with the standard libraries. Handles such as LuaRef that a
// test keeps in local variables are destroyed when the test body ends, before TearDown closes the
// state they refer to.
class Lua : public ::testing::Test {
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // Runs `code`; returns "" on success, else the error message.
    std::string run(const char* code)
    {
        // The code itself serves as the chunk name, which is why the expected messages further
        // down start with text like [string "check('x')"]:1: when the error carries a position.
        if (luaL_dostring(L, code) != LUA_OK) {
            // The text is copied before the pop, because Lua may collect the string once it is off
            // the stack. An error object that is neither a string nor a number gives "?".
            std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            lua_pop(L, 1);
            return message;
        }
        // Drops whatever the chunk returned and also everything the test had left on the stack, so
        // a stack check made after a successful run starts from 0. The failure path above pops
        // only the message.
        lua_settop(L, 0);
        return "";
    }

    // Number of live references in the registry's array part, the way luaL_ref hands them out.
    int registryRefs()
    {
        // Walks the whole registry with lua_next, which replaces the key on top by the next key
        // and its value, and pops the last key when the walk ends. The stack is level again on
        // return.
        int n = 0;
        lua_pushnil(L);
        while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
            // Integer keys up to LUA_RIDX_LAST are Lua's own entries. A slot given back by
            // luaL_unref stays in the table with an integer in it, the link to the next free slot,
            // so integer values are left out. A live reference to an integer would be missed as
            // well, hence the counting tests refer to tables.
            if (lua_isinteger(L, -2) && lua_tointeger(L, -2) > LUA_RIDX_LAST && !lua_isinteger(L, -1)) {
                ++n;
            }
            // Pops the value only; the key must stay on top for the next lua_next.
            lua_pop(L, 1);
        }
        return n;
    }

    lua_State* L = nullptr;
};

// ---- RefCountedObjectPtr --------------------------------------------------------------------

TEST(RefCountedObjectPtrTest, CountsHoldersAndDestroysWithTheLast)
{
    g_nodesAlive = 0;
    {
        RefCountedObjectPtr<Node> a(new Node());
        EXPECT_EQ(1, a->getReferenceCount());
        {
            RefCountedObjectPtr<Node> b(a);
            RefCountedObjectPtr<Node> c;
            // The holders are now a, b and c, which makes the count 3. Moving c into d below hands
            // its hold over, so the count stays 3 and c is empty.
            c = a;
            EXPECT_EQ(3, a->getReferenceCount());
            RefCountedObjectPtr<Node> d(std::move(c));
            EXPECT_FALSE(c);
            EXPECT_EQ(3, a->getReferenceCount());
        }
        // Leaving the inner block released b and d, and the emptied c had nothing to release: 3 -
        // 2 = 1.
        EXPECT_EQ(1, a->getReferenceCount());
        a = a.get();  // the same object: nothing changes
        EXPECT_EQ(1, a->getReferenceCount());
        EXPECT_EQ(1, g_nodesAlive);
    }
    EXPECT_EQ(0, g_nodesAlive);
}

TEST(RefCountedObjectPtrTest, AssignmentCountsTheNewObjectBeforeReleasingTheOld)
{
    // The only holder of `first` is p, and `first` is the only holder of `second`: taking
    // `second` into p must count it before `first` (and with it first->next) goes away.
    g_nodesAlive = 0;
    RefCountedObjectPtr<Node> p(new Node());
    p->next = new Node();
    Node* second = p->next.get();
    // Traced: second goes from 1 to 2 as p takes it, then first drops to 0 and is destroyed, and
    // its next releases second, back to 1. In the opposite order second would be destroyed along
    // with first and p would point at freed memory.
    p = second;
    EXPECT_EQ(1, g_nodesAlive);
    ASSERT_EQ(second, p.get());
    EXPECT_EQ(1, p->getReferenceCount());
    p = nullptr;
    EXPECT_EQ(0, g_nodesAlive);
}

TEST(RefCountedObjectPtrTest, CopyOfACountedObjectStartsUnheld)
{
    g_nodesAlive = 0;
    RefCountedObjectPtr<Node> a(new Node());
    // The copy constructor must not take over the count of the source. If it did, the new object
    // would start at 1 and reach 2 with b as its holder, and it would never be destroyed.
    RefCountedObjectPtr<Node> b(new Node(*a));
    EXPECT_EQ(1, a->getReferenceCount());
    EXPECT_EQ(1, b->getReferenceCount());
    *b = *a;  // assignment keeps who holds it
    EXPECT_EQ(1, b->getReferenceCount());
}

TEST(RefCountedObjectPtrTest, ConstPointerAndComparisons)
{
    RefCountedObjectPtr<Node> a(new Node());
    // A pointer to const made from a pointer to non-const shares the same object and the same
    // count, so a and c together give 2.
    RefCountedObjectPtr<const Node> c(a);
    EXPECT_EQ(2, c->getReferenceCount());
    EXPECT_TRUE(a == c);
    EXPECT_TRUE(a != nullptr);
    RefCountedObjectPtr<Node> empty;
    EXPECT_TRUE(empty == nullptr);
    EXPECT_FALSE(empty);
}

// ---- registration -----------------------------------------------------------------------------

class Widget : public RefCountedObjectType<int> {
public:
    int Get() const { return 9; }
    static RefCountedObjectPtr<Widget> Make() { return RefCountedObjectPtr<Widget>(new Widget()); }
};

class Thing : public RefCountedObjectType<int> {
public:
    static RefCountedObjectPtr<Thing> Make() { return RefCountedObjectPtr<Thing>(new Thing()); }
};

// What the bound getter GetCount returns. Tests change it after registration to show that the
// property calls the getter at each read instead of storing a value once.
int widgetCount = 0;
int GetCount()
{
    return widgetCount;
}

TEST_F(Lua, RegistrationLeavesTheStackAsItFoundIt)
{
    // Two marker values below the registration: a scope that pops too much would eat them and one
    // that pops too little would leave more, so a final top of 2 rules out both.
    lua_pushinteger(L, 1);
    lua_pushinteger(L, 2);
    // clang-format off
    getGlobalNamespace(L)
        .beginNamespace("A")
            .beginNamespace("B")
                .addProperty("count", &GetCount)
                .beginClass<Widget>("Widget")
                    .addFunction("Get", &Widget::Get)
                    .addStaticFunction("Make", &Widget::Make)
                .endClass()
            .endNamespace()
        .endNamespace();
    // clang-format on
    EXPECT_EQ(2, lua_gettop(L));
    EXPECT_EQ("", run("assert(A.B.Widget.Make():Get() == 9)"));
}

TEST_F(Lua, ANamespaceIsReusedByALaterRegistration)
{
    getGlobalNamespace(L).beginNamespace("A").addProperty("count", &GetCount).endNamespace();
    // Opens A a second time. The check below needs both count from the first registration and
    // Widget from this one, so a namespace that was replaced instead of reopened would fail it.
    getGlobalNamespace(L).beginNamespace("A").beginClass<Widget>("Widget").endClass().endNamespace();
    widgetCount = 3;
    EXPECT_EQ("", run("assert(A.count == 3 and A.Widget ~= nil)"));
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, ClosingAClassOverATamperedStackIsAnInvalidStack)
{
    try {
        auto cls = getGlobalNamespace(L).beginNamespace("A").beginClass<Widget>("Widget");
        lua_settop(L, 0);  // registration code that ate the scopes' tables
        // The class scope finds fewer slots than it counted and throws. The scope objects are then
        // destroyed over an already empty stack, so they must not pop what is no longer there; the
        // final check of the top covers that.
        cls.endClass();
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("invalid stack", e.what());
    }
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, ClosingANamespaceThatHoldsNoSlots)
{
    // The scope handed its slots on to the child: it holds none of its own any more.
    auto closeEmptied = [this] {
        auto global = getGlobalNamespace(L);
        auto child = global.beginNamespace("A");
        global.endNamespace();
    };
#ifdef NDEBUG
    EXPECT_THROW(closeEmptied(), std::logic_error);
#else
    // The death test runs the lambda in a separate process, so the stack of this process is
    // untouched and the check after it holds in both builds.
    EXPECT_DEATH(closeEmptied(), "m_stackSize != 0");
#endif
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, ANameTakenByAnotherValueIsNoNamespace)
{
    ASSERT_EQ("", run("A = 5"));
    // The scope made by getGlobalNamespace is a temporary that is destroyed as the exception
    // unwinds, and this takes its slots off the stack again.
    EXPECT_THROW(getGlobalNamespace(L).beginNamespace("A"), std::logic_error);
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, AClassNameBoundToAnotherTypeIsRefused)
{
    getGlobalNamespace(L).beginNamespace("A").beginClass<Widget>("Widget").endClass().endNamespace();
    // A.Widget already exists and belongs to the type Widget. Opening it for Thing would mix the
    // members of two unrelated types in one class, so the name is refused.
    EXPECT_THROW(getGlobalNamespace(L).beginNamespace("A").beginClass<Thing>("Widget"), std::logic_error);
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, ANameTakenByAnotherValueIsNoClass)
{
    // A number, and a table that no class left there (it has no static table behind it).
    for (const char* taken : {"A = {Widget = 5}", "A = {Widget = {}}"}) {
        SCOPED_TRACE(taken);
        ASSERT_EQ("", run(taken));
        try {
            // The plain table A is accepted as a namespace, as the expected text shows: the
            // complaint is about 'Widget', not about A. Both the number and the empty table must
            // give this same message.
            getGlobalNamespace(L).beginNamespace("A").beginClass<Widget>("Widget");
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ("'Widget' is not a class", e.what());
        }
        EXPECT_EQ(0, lua_gettop(L));
    }
}

TEST_F(Lua, ADerivedClassNeedsARegisteredBase)
{
    class Sub : public Thing {};
    // Thing is never registered in this test's fresh state, so there is no base to derive from.
    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // arguments.
    EXPECT_THROW((getGlobalNamespace(L).beginNamespace("A").deriveClass<Sub, Thing>("Sub")),
                 std::logic_error);
    EXPECT_EQ(0, lua_gettop(L));
}

class Gauge {
public:
    int Get() const { return m_level; }
    // The bool result has nowhere to go when a script writes g.level = 4, since a Lua assignment
    // yields no value. Binding must accept such a setter all the same.
    bool Set(int level)
    {
        m_level = level;
        return level >= 0;
    }

private:
    int m_level = 0;
};

TEST_F(Lua, ASetterWithAResultIsBound)
{
    // clang-format off
    getGlobalNamespace(L).beginClass<Gauge>("Gauge").addConstructor<void (*)()>()
        .addProperty("level", &Gauge::Get, &Gauge::Set).endClass();
    // clang-format on
    EXPECT_EQ("", run("local g = Gauge() g.level = 4 assert(g.level == 4)"));
}

// Members a class with method tables (setPlainMethodLookup) cannot answer without the object.
class Dial : public RefCountedObjectType<int> {
public:
    int Get() const { return 5; }
    // The hooks of this class only need the right signatures. The cases that use them are refused
    // at registration, so their bodies do not run in these tests.
    int Index(lua_State* L)
    {
        lua_pushnil(L);
        return 1;
    }
    int FastIndex(lua_State* L, int)
    {
        lua_pushnil(L);
        return 1;
    }
    int NewIndex(lua_State* L)
    {
        lua_pushboolean(L, 0);
        return 1;
    }
    static RefCountedObjectPtr<Dial> Make() { return RefCountedObjectPtr<Dial>(new Dial()); }
};
class SubDial : public Dial {};

TEST_F(Lua, PlainMethodLookupRefusesWhatNeedsTheObject)
{
    using Opened = Class<Dial>;
    // One misuse and the exact error it must give. The registration is a plain function pointer,
    // which works because the lambdas in the table capture nothing and take the opened class as
    // their argument.
    struct Case {
        const char* name;
        void (*registration)(Opened&);
        const char* error;
    };
    const Case cases[] = {
        {"a property before", [](Opened& c) { c.addProperty("level", &Dial::Get).setPlainMethodLookup(); },
         "setPlainMethodLookup on a class with properties or dynamic hooks"},
        {"a read hook before",
         [](Opened& c) { c.addCFunction("__dynamic_index", &Dial::Index).setPlainMethodLookup(); },
         "setPlainMethodLookup on a class with properties or dynamic hooks"},
        {"a write hook before",
         [](Opened& c) { c.addCFunction("__dynamic_newindex", &Dial::NewIndex).setPlainMethodLookup(); },
         "setPlainMethodLookup on a class with properties or dynamic hooks"},
        {"a property after", [](Opened& c) { c.setPlainMethodLookup().addProperty("level", &Dial::Get); },
         "a property is added after setPlainMethodLookup"},
        {"a read hook after",
         [](Opened& c) { c.setPlainMethodLookup().addCFunction("__dynamic_index", &Dial::Index); },
         "'__dynamic_index' is added after setPlainMethodLookup"},
        {"the fast path after",
         [](Opened& c) {
             c.setPlainMethodLookup().setFastDynamicAccess<&Dial::FastIndex, &Dial::NewIndex>();
         },
         "setFastDynamicAccess after setPlainMethodLookup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new state, so that what a refused registration left behind cannot
        // affect the next one. The libraries are not opened because no script runs here. L is
        // replaced, so TearDown closes the last of these states.
        lua_close(L);
        L = luaL_newstate();
        try {
            // Declared inside the try block, so the class scope is destroyed before the handler
            // runs and has released its slots by the time the stack is checked.
            auto opened = getGlobalNamespace(L).beginClass<Dial>("Dial");
            c.registration(opened);
            // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL
            // would return from the test.
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(c.error, e.what());
        }
        EXPECT_EQ(0, lua_gettop(L));
    }
}

TEST_F(Lua, PlainMethodLookupIsNotForADerivedClass)
{
    // The base has to be registered first. Without it deriveClass itself would throw, as in
    // ADerivedClassNeedsARegisteredBase, and setPlainMethodLookup would not be reached.
    getGlobalNamespace(L).beginClass<Dial>("Dial").addFunction("Get", &Dial::Get).endClass();
    try {
        getGlobalNamespace(L).deriveClass<SubDial, Dial>("SubDial").setPlainMethodLookup();
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("setPlainMethodLookup on a derived class", e.what());
    }
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, PlainMethodLookupSurvivesTheEntryPointRunningAgain)
{
    // Two rounds over one state. Setting A to nil between them removes the namespace from the
    // globals but does not clear the registry, so the second round registers Dial again over
    // whatever the first one left there.
    for (int round = 0; round < 2; ++round) {
        getGlobalNamespace(L)
            .beginNamespace("A")
            .beginClass<Dial>("Dial")
            .addFunction("Get", &Dial::Get)
            .addStaticFunction("Make", &Dial::Make)
            .setPlainMethodLookup()
            .endClass()
            .endNamespace();
        // The method is called twice on the same object, and a name that is not a member must read
        // as nil instead of raising an error.
        EXPECT_EQ("", run("local d = A.Dial.Make() assert(d:Get() == 5 and d:Get() == 5 and d.Set == nil)"));
        ASSERT_EQ("", run("A = nil"));
    }
    EXPECT_EQ(0, lua_gettop(L));
}

// A class whose objects answer reads and writes through native hooks (the fast path).
class Panel : public RefCountedObjectType<int> {
public:
    static RefCountedObjectPtr<Panel> Make() { return RefCountedObjectPtr<Panel>(new Panel()); }
    int Level() const { return 4; }
    // "state": whether the hook was handed nil for its state; any other key: not a member.
    int Index(lua_State* L, int state)
    {
        // Slot 2 holds the key and `state` is the stack index of the hook's state. lua_isnil is
        // false for an index above the top, so "state" reads as true only when a real nil was
        // passed.
        if (std::strcmp(lua_tostring(L, 2), "state") == 0) {
            lua_pushboolean(L, lua_isnil(L, state));
        } else {
            lua_pushnil(L);
        }
        return 1;
    }
    int NewIndex(lua_State* L)
    {
        // Slot 3 is the value being assigned. The script writes 12 to p.anything and reads it back
        // through Written, which proves that the write arrived here.
        m_written = static_cast<int>(lua_tointeger(L, 3));
        lua_pushboolean(L, 1);
        return 1;
    }
    int Written() const { return m_written; }

private:
    int m_written = 0;
};

TEST_F(Lua, TheFastPathWithoutHookStateHandsTheHookNil)
{
    // clang-format off
    getGlobalNamespace(L)
        .beginClass<Panel>("Panel")
            .addStaticFunction("Make", &Panel::Make)
            .addFunction("Written", &Panel::Written)
            .setFastDynamicAccess<&Panel::Index, &Panel::NewIndex>()
        .endClass();
    // clang-format on
    EXPECT_EQ("", run("local p = Panel.Make() assert(p.state == true) assert(p.other == nil)\n"
                      "p.anything = 12 assert(p:Written() == 12)"));
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, APropertyAfterTheFastPathIsRefused)
{
    // The fast path of a class without properties skips their lookup: one added later would
    // never be found, so registration refuses it.
    try {
        getGlobalNamespace(L)
            .beginClass<Panel>("Panel")
            .setFastDynamicAccess<&Panel::Index, &Panel::NewIndex>()
            .addProperty("level", &Panel::Level);
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("a property is added after setFastDynamicAccess", e.what());
    }
    EXPECT_EQ(0, lua_gettop(L));
}

// Classes a module forgot to register, returned by functions it did register.
class Loose : public RefCountedObjectType<int> {};
// Not a counted type, so it is returned by value and pushed in a different way from Loose. Both
// ways have to report the missing registration.
struct LooseValue {
    int v = 1;
};

RefCountedObjectPtr<Loose> MakeLoose()
{
    return RefCountedObjectPtr<Loose>(new Loose());
}

LooseValue MakeLooseValue()
{
    return LooseValue();
}

TEST_F(Lua, AResultOfAClassNeverRegisteredIsAnError)
{
    getGlobalNamespace(L).addFunction("MakeLoose", &MakeLoose).addFunction("MakeLooseValue", &MakeLooseValue);
    EXPECT_EQ("class not registered", run("return MakeLooseValue()"));
    EXPECT_EQ(0, lua_gettop(L));
    // A counted object also trips the layer's assertion where assertions are on.
#ifdef NDEBUG
    EXPECT_EQ("class not registered", run("return MakeLoose()"));
#else
    // The pattern accepts two spellings because lua_istable is a macro over lua_type: the
    // assertion prints one or the other, depending on whether the macro was expanded before the
    // condition became text.
    EXPECT_DEATH(run("return MakeLoose()"), "lua_istable|lua_type");
#endif
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, TheGlobalTableHasNoProperties)
{
    // The same property is accepted inside namespace A in an earlier test; directly on the global
    // scope it has to throw.
    EXPECT_THROW(getGlobalNamespace(L).addProperty("count", &GetCount), std::logic_error);
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, RegistryKeysLeadToTheThreeTables)
{
    getGlobalNamespace(L).beginNamespace("A").beginClass<Widget>("Widget").endClass().endNamespace();
    // Puts the three tables in fixed slots for the checks below: 1 is the static table, 2 the
    // class table and 3 the const table.
    lua_rawgetp(L, LUA_REGISTRYINDEX, ClassInfo<Widget>::getStaticKey());
    lua_rawgetp(L, LUA_REGISTRYINDEX, ClassInfo<Widget>::getClassKey());
    lua_rawgetp(L, LUA_REGISTRYINDEX, ClassInfo<Widget>::getConstKey());
    ASSERT_TRUE(lua_istable(L, 1) && lua_istable(L, 2) && lua_istable(L, 3));
    lua_getfield(L, 1, "__class");
    EXPECT_TRUE(lua_rawequal(L, -1, 2));
    // The identity key marks the class table and the const table, the two in slots 2 and 3. The
    // static table must not carry it, so the lookup in slot 1 gives nil.
    lua_rawgetp(L, 2, getIdentityKey());
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_rawgetp(L, 3, getIdentityKey());
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_rawgetp(L, 1, getIdentityKey());
    EXPECT_TRUE(lua_isnil(L, -1));
    // The keys must differ between types and also between the tables of one type; otherwise one
    // registry entry would overwrite another.
    EXPECT_NE(ClassInfo<Widget>::getClassKey(), ClassInfo<Thing>::getClassKey());
    EXPECT_NE(ClassInfo<Widget>::getClassKey(), ClassInfo<Widget>::getConstKey());
    EXPECT_TRUE(Security::getSettings().hideMetatables);
}

// ---- error boundary ---------------------------------------------------------------------------

int g_throwingBuilt = 0;

class Throwing {
public:
    Throwing()
    {
        // Every other construction fails: the counter is 0 at the first call, which throws, and 1
        // at the second, which succeeds. The test sets it back to 0 so that its first Throwing()
        // is the failing one.
        if (g_throwingBuilt++ % 2 == 0) {
            throw std::runtime_error("cannot build");
        }
    }
};

std::string WithNul()
{
    // The length is given explicitly because a std::string made from the literal alone would stop
    // at the zero byte and hold just "a". Pushing the result by its C text would lose the rest in
    // the same way.
    return std::string("a\0b", 3);
}

TEST_F(Lua, AConstructorThatThrowsGivesAnErrorAndAHarmlessUserdata)
{
    g_throwingBuilt = 0;
    getGlobalNamespace(L).beginClass<Throwing>("Throwing").addConstructor<void (*)()>().endClass();
    EXPECT_EQ("cannot build", run("Throwing()"));
    EXPECT_EQ("", run("local t = Throwing() assert(getmetatable(t).__type == 'Throwing')"));
    // Forces the finalizers to run while the test can still notice a crash. Memory set aside for
    // the object whose constructor threw holds no finished object, so nothing may be destroyed in
    // it.
    lua_gc(L, LUA_GCCOLLECT, 0);
}

TEST_F(Lua, StringResultsKeepTheirLength)
{
    getGlobalNamespace(L).addFunction("WithNul", &WithNul);
    EXPECT_EQ("", run("assert(#WithNul() == 3 and WithNul() == 'a\\0b')"));
}

int RefThenInt(LuaRef ref, int n)
{
    return ref.isTable() ? n : -n;
}

TEST_F(Lua, AFailedCheckAfterALuaRefParameterTakesNoReference)
{
    getGlobalNamespace(L).addFunction("RefThenInt", &RefThenInt);
    ASSERT_EQ("", run("assert(RefThenInt({}, 2) == 2)"));
    lua_gc(L, LUA_GCCOLLECT, 0);
    // Counted after one successful call and a collection, so the baseline already includes any
    // lasting entry that the first use creates.
    const int before = registryRefs();
    for (int i = 0; i < 5; ++i) {
        // The table passes the check for the first parameter, then 'x' is refused as an int. In a
        // C build of Lua that error skips destructors, so a reference taken for the first argument
        // too early would stay in the registry: five calls, five references too many.
        EXPECT_NE("", run("RefThenInt({}, 'x')"));
    }
    EXPECT_EQ(before, registryRefs());
}

TEST_F(Lua, TypeCheckFromNativeCode)
{
    // clang-format off
    getGlobalNamespace(L)
        .beginClass<Widget>("Widget").addStaticFunction("Make", &Widget::Make).endClass()
        .beginClass<Thing>("Thing").endClass();
    // clang-format on
    lua_pushcfunction(L, [](lua_State* S) -> int {
        // For a wrong type this raises a Lua error out of the function, which is fine here because
        // only a raw pointer lives in the frame. Nil gives a null pointer, seen by the script as
        // -1.
        Widget* w = Stack<Widget*>::get(S, 1);
        lua_pushinteger(S, w ? w->Get() : -1);
        return 1;
    });
    lua_setglobal(L, "check");
    EXPECT_EQ("", run("assert(check(Widget.Make()) == 9 and check(nil) == -1)"));
    EXPECT_EQ("[string \"check('x')\"]:1: bad argument #1 to 'check' (Widget expected, got string)",
              run("check('x')"));
}

// A member wrapper in a closure made by native code, without the class table the layer's
// own member closures hold: it takes the full check of its object.
TEST_F(Lua, AMemberClosureMadeByHandChecksItsObject)
{
    // clang-format off
    getGlobalNamespace(L)
        .beginClass<Widget>("Widget").addStaticFunction("Make", &Widget::Make).endClass()
        .beginClass<Thing>("Thing").addStaticFunction("Make", &Thing::Make).endClass();
    // clang-format on
    using M = int (Widget::*)() const;
    // The member pointer is built inside a userdata that becomes the closure's single upvalue. It
    // has no destructor to run, so the userdata needs no finalizer.
    new (lua_newuserdata(L, sizeof(M))) M(&Widget::Get);
    lua_pushcclosure(L, &CallConstMember<M>::f, 1);
    lua_setglobal(L, "get");
    EXPECT_EQ("", run("assert(get(Widget.Make()) == 9)"));
    // An object of another bound class is reported by its class name, while a userdata that does
    // not belong to the layer, such as io.stdout, is reported only as userdata.
    EXPECT_EQ("[string \"get(Thing.Make())\"]:1: bad argument #1 to 'get' (Widget expected, got Thing)",
              run("get(Thing.Make())"));
    EXPECT_EQ("[string \"get(io.stdout)\"]:1: bad argument #1 to 'get' (Widget expected, got userdata)",
              run("get(io.stdout)"));
}

// ---- LuaRef --------------------------------------------------------------------------------

TEST_F(Lua, LuaRefHoldsAndReleasesRegistryReferences)
{
    const int before = registryRefs();
    {
        lua_newtable(L);
        LuaRef t = LuaRef::fromStack(L, -1);
        lua_pop(L, 1);
        EXPECT_EQ(before + 1, registryRefs());
        {
            LuaRef copy(t);
            LuaRef moved(std::move(copy));
            LuaRef assigned(L);
            assigned = moved;
            // The three references are t, moved and assigned. The move emptied copy, and assigned
            // held nil until it received its own reference to the table.
            EXPECT_EQ(before + 3, registryRefs());
            EXPECT_TRUE(assigned.isTable());
        }
        EXPECT_EQ(before + 1, registryRefs());
        LuaRef nil(L);
        lua_pushnil(L);
        LuaRef fromNil = LuaRef::fromStack(L, -1);
        lua_pop(L, 1);
        EXPECT_TRUE(nil.isNil());
        EXPECT_TRUE(fromNil.isNil());
        // Neither nil handle takes a registry slot, so the count is still that of t alone.
        EXPECT_EQ(before + 1, registryRefs());
    }
    EXPECT_EQ(before, registryRefs());
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, LuaRefKeepsItsValueAlive)
{
    // The table has weak values, so held[1] survives a collection only while something else refers
    // to it.
    ASSERT_EQ("", run("held = setmetatable({}, {__mode = 'v'}) held[1] = {}"));
    lua_getglobal(L, "held");
    lua_rawgeti(L, -1, 1);
    LuaRef ref = LuaRef::fromStack(L, -1);
    // Takes the value and the weak table off the stack, since a value on the stack also counts as
    // in use. From here ref is the only strong reference to the inner table.
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ("", run("assert(held[1] ~= nil)"));
    // Assigning a nil handle releases the old reference, after which the next collection clears
    // held[1].
    ref = LuaRef(L);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ("", run("assert(held[1] == nil)"));
}

TEST_F(Lua, LuaRefPushNeedsTheSameRegistry)
{
    LuaRef value(L, 5);
    lua_State* thread = lua_newthread(L);
    EXPECT_TRUE(equalstates(L, thread));
    // The coroutine shares the registry of L, so the value can be pushed on its stack. A
    // separately created state has its own registry, where the reference would mean nothing.
    value.push(thread);
    EXPECT_EQ(5, lua_tointeger(thread, -1));
    lua_State* other = luaL_newstate();
    EXPECT_FALSE(equalstates(L, other));
    lua_close(other);
    lua_settop(L, 0);
}

TEST_F(Lua, LuaRefMadeOnACoroutineKeepsTheMainThread)
{
    lua_State* thread = lua_newthread(L);
    lua_pushinteger(thread, 11);
    LuaRef fromThread = LuaRef::fromStack(thread, -1);
    LuaRef nilOnThread(thread);
    LuaRef valueOnThread(thread, 12);
    lua_settop(thread, 0);
    lua_settop(L, 0);  // the coroutine may now be collected
    lua_gc(L, LUA_GCCOLLECT, 0);
    // Each handle must have stored the main thread instead of the coroutine it was made on. A
    // stored coroutine pointer would dangle after the collection, and the casts below would use
    // it.
    EXPECT_EQ(L, fromThread.state());
    EXPECT_EQ(L, nilOnThread.state());
    EXPECT_EQ(L, valueOnThread.state());
    EXPECT_EQ(11, fromThread.cast<int>());
    EXPECT_EQ(12, valueOnThread.cast<int>());
}

TEST_F(Lua, ProxyReadsAndWritesThroughMetamethods)
{
    ASSERT_EQ("", run("log = {} t = setmetatable({}, {"
                      "__index = function(_, k) return 'got ' .. k end,"
                      "__newindex = function(_, k, v) log[#log + 1] = k .. '=' .. tostring(v) end})"));
    LuaRef t = LuaRef::getGlobal(L, "t");
    // The key has no value in t, so the read falls to __index, which returns 'got ' .. 'x'.
    EXPECT_EQ("got x", t["x"].cast<std::string>());
    t["y"] = 5;
    t["z"] = "text";
    // The __newindex function only logs and stores nothing, so the log together with a raw read of
    // nil shows that the write went through the metamethod.
    EXPECT_EQ("", run("assert(log[1] == 'y=5' and log[2] == 'z=text' and rawget(t, 'y') == nil)"));
    LuaRef plain = LuaRef::newTable(L);
    plain[1] = 10;
    plain["n"] = LuaRef(L, 2.5);
    EXPECT_EQ(10, plain[1].cast<int>());
    EXPECT_DOUBLE_EQ(2.5, plain["n"].cast<double>());
    EXPECT_TRUE(plain["missing"].isNil());
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, ProxyErrorsThrowWithTheirText)
{
    // Level 0 keeps error from adding a position to the message, so the texts can be compared
    // exactly.
    ASSERT_EQ("", run("t = setmetatable({}, {__index = function() error('no reading', 0) end,"
                      "__newindex = function() error('no writing', 0) end})"));
    LuaRef t = LuaRef::getGlobal(L, "t");
    try {
        t["a"].cast<int>();
        FAIL() << "no error";
    } catch (const LuaError& e) {
        EXPECT_STREQ("no reading", e.what());
    }
    try {
        t["a"] = 1;
        FAIL() << "no error";
    } catch (const LuaError& e) {
        EXPECT_STREQ("no writing", e.what());
    }
    LuaRef number(L, 3);
    // A number has no fields, so Lua itself raises the error here; it must arrive as a LuaError
    // like one raised by a script.
    EXPECT_THROW(number["x"].cast<int>(), LuaError);  // indexing a number
    EXPECT_EQ(0, lua_gettop(L));
}

struct CastRow {
    const char* name;
    const char* value;  // Lua expression
    const char* asInt;
    const char* asDouble;
    const char* asString;
    bool truth;
};

// Expected outcome per cast: the value's text, or "!" + the error text.
const CastRow castRows[] = {
    {"integer", "12", "12", "12.000", "12", true},
    {"float with integer value", "3.0", "3", "3.000", "3.0", true},
    {"float", "2.5", "!number has no integer representation", "2.500", "2.5", true},
    {"numeric string", "'7'", "7", "7.000", "7", true},
    {"text", "'abc'", "!number expected, got string", "!number expected, got string", "abc", true},
    {"nil", "nil", "!number expected, got nil", "!number expected, got nil", "!string expected, got nil",
     false},
    {"false", "false", "!number expected, got boolean", "!number expected, got boolean",
     "!string expected, got boolean", false},
    {"table", "{}", "!number expected, got table", "!number expected, got table",
     "!string expected, got table", true},
};

template <class T>
std::string outcome(const LuaRef& ref, std::string (*show)(T))
{
    // The "!" keeps a failure apart from a string value with the same text. T is named by the
    // caller, which lets a lambda without captures convert to the function pointer.
    try {
        return show(ref.cast<T>());
    } catch (const LuaError& e) {
        return std::string("!") + e.what();
    }
}

TEST_F(Lua, CastTable)
{
    for (const CastRow& row : castRows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ("", run((std::string("value = ") + row.value).c_str()));
        LuaRef ref = LuaRef::getGlobal(L, "value");
        EXPECT_EQ(row.asInt, outcome<int>(ref, [](int v) { return std::to_string(v); }));
        EXPECT_EQ(row.asDouble, outcome<double>(ref, [](double v) {
                      char text[32];
                      // Three fixed decimals match the table's column: 12 becomes "12.000" and 2.5
                      // becomes "2.500".
                      snprintf(text, sizeof text, "%.3f", v);
                      return std::string(text);
                  }));
        EXPECT_EQ(row.asString, outcome<std::string>(ref, [](std::string v) { return v; }));
        // The cast to bool follows Lua's truth rule and does not throw for these rows: only nil
        // and false are false, so a table is true.
        EXPECT_EQ(row.truth, ref.cast<bool>());
        EXPECT_EQ(0, lua_gettop(L));
    }
}

TEST_F(Lua, CastToTextKeepsNumbersAlive)
{
    LuaRef nil(L);
    // Nil gives a null pointer here, unlike the cast to std::string, which throws for nil in the
    // table above.
    EXPECT_EQ(nullptr, nil.cast<const char*>());
    LuaRef number(L, 42);
    // The number has to be turned into a string first, and the returned pointer is valid only
    // while Lua keeps that string. The collection that follows would free it if nothing but a
    // temporary stack slot had held it.
    const char* text = number.cast<const char*>();
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_STREQ("42", text);
    EXPECT_EQ(42, number.cast<int>());  // the text still converts back
    LuaRef table = LuaRef::newTable(L);
    EXPECT_THROW(table.cast<const char*>(), LuaError);
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, CallReturnsTheFirstResultAndThrowsOnError)
{
    ASSERT_EQ("", run("function pair(a, b) return a + b, 'second' end function fail(m) error(m, 0) end "
                      "function fail_table() error({}) end function none() end"));
    // The function returns 7 and 'second'; only the first result is kept and the stack is empty
    // afterwards.
    EXPECT_EQ(7, LuaRef::getGlobal(L, "pair")(3, 4).cast<int>());
    EXPECT_TRUE(LuaRef::getGlobal(L, "none")().isNil());
    try {
        LuaRef::getGlobal(L, "fail")("went wrong");
        FAIL() << "no error";
    } catch (const LuaError& e) {
        EXPECT_STREQ("went wrong", e.what());
    }
    try {
        // The error object is a table without text, so the exception carries a fixed message
        // instead.
        LuaRef::getGlobal(L, "fail_table")();
        FAIL() << "no error";
    } catch (const LuaError& e) {
        EXPECT_STREQ("error object is not a string", e.what());
    }
    EXPECT_THROW(LuaRef(L, 1)(), LuaError);  // not callable
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(Lua, AFailedPushLeavesTheStackAsItWas)
{
    ASSERT_EQ("", run("function f() end t = {}"));
    // When the push throws, the function, the 1 and the extra integer left by Unpushable may all
    // be on the stack. The call must remove them and let the std::runtime_error through unchanged.
    EXPECT_THROW(LuaRef::getGlobal(L, "f")(1, Unpushable(), 2), std::runtime_error);
    EXPECT_EQ(0, lua_gettop(L));
    LuaRef t = LuaRef::getGlobal(L, "t");
    EXPECT_THROW(t["k"] = Unpushable(), std::runtime_error);
    EXPECT_EQ(0, lua_gettop(L));
    // The failed assignment must not have written anything, not even the stray integer 1 that the
    // push left behind.
    EXPECT_TRUE(t["k"].isNil());
}

TEST_F(Lua, GlobalsAreReadThroughTheGlobalTablesMetamethods)
{
    ASSERT_EQ("", run("setmetatable(_G, {__index = function(_, k) error('undeclared ' .. k, 0) end})"));
    try {
        // The read runs a metamethod that raises an error, so it has to be protected: the error
        // must come out as a LuaError and not escape through the native frames.
        LuaRef::getGlobal(L, "missing");
        FAIL() << "no error";
    } catch (const LuaError& e) {
        EXPECT_STREQ("undeclared missing", e.what());
    }
    EXPECT_EQ(0, lua_gettop(L));
}

}  // namespace

// ---- finalizers that cannot be called -----------------------------------------------------

// An allocator that refuses every growth while `refusing` is set.
struct RefusingAllocator {
    bool refusing = false;

    // Follows Lua's allocator contract: a new size of 0 means free, and a null result means
    // failure with the old block left as it was.
    static void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize)
    {
        auto* self = static_cast<RefusingAllocator*>(ud);
        if (nsize == 0) {
            std::free(ptr);
            return nullptr;
        }
        // For a new block osize describes the kind of object and is not a size, so it is taken as
        // 0. While refusing, 64 to 32 bytes still passes, 64 to 128 is refused, and so is every
        // new block.
        if (self->refusing && nsize > (ptr != nullptr ? osize : 0)) {
            return nullptr;
        }
        return std::realloc(ptr, nsize);
    }
};

int Nothing(lua_State*)
{
    return 0;
}

// Runs the full collection as a called function, so that a memory error raised during it ends in
// the surrounding lua_pcall as a status.
int CollectAll(lua_State* L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

// Lua gives up an object's finalizer when the call of it finds no memory for its frame; the
// reference such a userdata held is given back when the state closes.
TEST(CountedUserdata, AReferenceWhoseFinalizerCouldNotBeCalledGoesWithTheState)
{
    // Declared before the state and alive until the end of the test, because lua_close still frees
    // its memory through it.
    RefusingAllocator allocator;
    lua_State* L = lua_newstate(&RefusingAllocator::Alloc, &allocator);
    ASSERT_NE(L, nullptr);
    getGlobalNamespace(L).beginNamespace("N").beginClass<Node>("Node").endClass().endNamespace();
    const int before = g_nodesAlive;
    lua_gc(L, LUA_GCSTOP, 0);  // all of them garbage at once, for the one collection below
    for (int i = 0; i < 100; ++i) {
        // The temporary pointer lets go at the end of the statement, which leaves the userdata as
        // the only holder. After the pop the Node lives only until that userdata gives its
        // reference back.
        Stack<RefCountedObjectPtr<Node>>::push(L, RefCountedObjectPtr<Node>(new Node()));
        lua_pop(L, 1);
    }
    EXPECT_EQ(g_nodesAlive, before + 100);
    lua_gc(L, LUA_GCRESTART, 0);
    lua_pushcfunction(L, &Nothing);  // leaves a frame for the call of CollectAll, and no more
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);
    allocator.refusing = true;
    lua_pushcfunction(L, &CollectAll);
    const int status = lua_pcall(L, 0, 0, 0);
    // Switched off before the checks and the closing of the state, so that only the one collection
    // runs short of memory.
    allocator.refusing = false;
    EXPECT_EQ(status, LUA_ERRMEM);  // the collection met a finalizer it could not call
    lua_settop(L, 0);
    lua_close(L);
    // Closing the state must have given back the references that the interrupted collection did
    // not, so all 100 nodes are gone.
    EXPECT_EQ(g_nodesAlive, before);
}
