// The item operations that only native code reaches.
#include <gtest/gtest.h>

#include <lua.hpp>

#include "Dummy.h"
#include "Object.h"
#include "vesper_support/testing/LogCapture.h"
#include "support/ScriptHost.h"

using namespace VESPERLIB;
using Object = LuaConfigure::Object;

namespace {

using State = PrefvaultTest::ScriptHost;

// A root built from a declaration given as Lua source, through the LuaRef form.
RefCountedObjectPtr<Object> Build(lua_State* L, const char* declaration)
{
    // With "return" in front, the table constructor is a whole chunk that leaves the table on the
    // stack.
    std::string code = std::string("return ") + declaration;
    EXPECT_EQ(luaL_dostring(L, code.c_str()), 0);
    LuaBinding::LuaRef ref = LuaBinding::LuaRef::fromStack(L, -1);
    lua_pop(L, 1);
    // Named "t" and without a parent, which is why the paths expected below start with "t".
    RefCountedObjectPtr<Object> root(new Object("t", nullptr, L));
    root->ParseDeclaration(ref);
    return root;
}

}  // namespace

TEST(Items, TextDumpQuotesTextsAndNotNumbers)
{
    State s;
    auto root = Build(s.L, R"({ type = "object", members = {
        a = "x", n = 2.5, i = { type = "int", value = 3 }, b = { type = "bool", value = 1 },
        o = { type = "object", members = { z = "q" } } } })");
    std::map<std::string, std::string> text;
    // Counts the properties a, n, i, b and o.z; the object o adds no entry of its own.
    EXPECT_EQ(root->DumpItems("", text, false), 5);
    std::map<std::string, std::string> expected = {
        {"t.a", "\"x\""}, {"t.n", "2.5"}, {"t.i", "3"}, {"t.b", "1"}, {"t.o.z", "\"q\""}};
    EXPECT_EQ(text, expected);
    std::map<std::string, std::string> objects;
    root->DumpItems("*", objects, true);
    // With true the dump lists objects instead, and this tree has two: the root and o.
    EXPECT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects["t.o"], "~object~");
    root->Dismantle();
}

TEST(Items, ChangesOfEveryPropertyOrOfTheirObjects)
{
    State s;
    auto root = Build(s.L, R"({ type = "object", members = {
        o = { type = "object", members = { x = { type = "int", changeMark = 3 }, y = { type = "int", changeMark = 7 } } },
        top = 1 } })");
    Object* o = root->FindChild("o")->AsObject();
    *o->GetPropertyObject("x") = 5;
    *o->GetPropertyObject("y") = 6;
    *root->GetPropertyObject("top") = 2.0;
    std::map<std::string, int> objects;
    // The return value counts the three changed properties, while the map has one entry per object
    // that directly holds some. t.o gets 7 from the marks 3 and 7, and t gets 1 from top, which
    // declares no mark. The 7 is not passed up to t.
    EXPECT_EQ(root->DumpChanges(objects, false), 3);
    std::map<std::string, int> expectObjects = {{"t", 1}, {"t.o", 7}};
    EXPECT_EQ(objects, expectObjects);
    std::map<std::string, int> all;
    EXPECT_EQ(root->DumpChanges(all, true), 3);
    std::map<std::string, int> expectAll = {{"t.o.x", 3}, {"t.o.y", 7}, {"t.top", 1}};
    EXPECT_EQ(all, expectAll);
    // Unlike the entry for t above, this takes in the nested object as well.
    EXPECT_EQ(root->CheckChangeMark(), 7);
    EXPECT_EQ(root->TriggerChanged(), 3);
    root->ResetChanges();
    EXPECT_EQ(root->CheckChangeMark(), 0);
    root->Dismantle();
}

TEST(Items, NativeReadsAndWritesFollowTheDeclaredType)
{
    State s;
    auto root = Build(s.L, R"({ type = "object", members = {
        i = { type = "int", value = 1 }, s = { type = "string", value = "a" },
        b = { type = "bool" }, w = { type = "int", value = 4, readEnable = false } } })");
    auto i = root->GetPropertyObject("i");
    *i = std::string("77");
    // The text is converted on writing, because the property was declared as an int.
    EXPECT_EQ(static_cast<int>(*i), 77);
    EXPECT_EQ(static_cast<double>(*i), 77.0);
    auto str = root->GetPropertyObject("s");
    *str = 12;
    EXPECT_STREQ(static_cast<const char*>(*str), "12");
    auto b = root->GetPropertyObject("b");
    *b = "yes";
    EXPECT_EQ(b->InternalGetInt(), 1);
    *b = static_cast<const char*>(nullptr);
    // A null text counts as false for a bool and replaces the 1 stored just before.
    EXPECT_EQ(b->InternalGetInt(), 0);
    auto w = root->GetPropertyObject("w");
    LuaBinding::LogCapture capture;
    EXPECT_EQ(static_cast<int>(*w), 0);
    EXPECT_STREQ(static_cast<const char*>(*w), "");
    // With readEnable false the stored 4 stays hidden: the int read gives 0, the text read gives
    // "", and each of the two logs one message.
    EXPECT_EQ(capture.Count(0), 2u);
    EXPECT_EQ(w->GetType(), 1);
    root->Dismantle();
}
