/*
 * Runs the conversions against a real Lua state, in both directions and through both the
 * stack-index and the LuaRef overloads. Tables are built by small Lua chunks, and results written
 * to Lua are checked by asserts inside Lua, which can tell integers from floats. Closing
 * lua_gettop checks confirm that the conversions leave the stack balanced.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include "vesper_support/Parameters.h"

#include "Internal.h"

using namespace VESPERLIB::LuaBinding;
using VESPERLIB::SmartValue;
using VESPERLIB::SmartValueAccess;
using Parameters = std::map<std::string, SmartValue>;

namespace {

struct State {
    lua_State* L = luaL_newstate();
    State() { luaL_openlibs(L); }
    ~State() { lua_close(L); }
    // On failure Lua leaves its error message on top of the stack, and that is what gets printed.
    void Run(const char* code) { ASSERT_EQ(luaL_dostring(L, code), 0) << lua_tostring(L, -1); }
};

}  // namespace

TEST(Parameters, TableEntriesBecomeValuesOfTheirKind)
{
    State s;
    // Ten entries, of which the table t and the function f are skipped, leaving 8. In Lua ^ always
    // gives a float and // keeps it one, so big arrives as a double.
    s.Run("return { a = 5, b = 2.5, c = 'text', d = true, e = false, [7] = 'seven',"
          " [1.5] = 'x', big = 2^40 // 1, t = {}, f = print }");
    Parameters map;
    // Already present, so the entry is replaced, yet it still counts towards the 8.
    map["a"] = std::string("old");
    int added = LuaTableToParameters(s.L, -1, map);
    EXPECT_EQ(added, 8);
    EXPECT_EQ(map.size(), 8u);
    EXPECT_TRUE(map["a"].IsInt());
    EXPECT_EQ(static_cast<int>(map["a"]), 5);
    EXPECT_TRUE(map["b"].IsDouble());
    EXPECT_EQ(static_cast<double>(map["b"]), 2.5);
    EXPECT_STREQ(SmartValueAccess::Text(map["c"]), "text");
    EXPECT_EQ(static_cast<int>(map["d"]), 1);
    EXPECT_EQ(static_cast<int>(map["e"]), 0);
    EXPECT_STREQ(SmartValueAccess::Text(map["7"]), "seven");
    EXPECT_STREQ(SmartValueAccess::Text(map["1.5"]), "x");
    EXPECT_TRUE(map["big"].IsDouble());
    EXPECT_EQ(static_cast<double>(map["big"]), 1099511627776.0);
    EXPECT_EQ(map.count("t"), 0u);
    EXPECT_EQ(map.count("f"), 0u);
    // The one slot left is the table the chunk returned.
    EXPECT_EQ(lua_gettop(s.L), 1);
}

TEST(Parameters, NonTableAddsNothing)
{
    State s;
    lua_pushinteger(s.L, 3);
    Parameters map;
    EXPECT_EQ(LuaTableToParameters(s.L, -1, map), 0);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(lua_gettop(s.L), 1);
}

TEST(Parameters, MapEntriesBecomeTableEntries)
{
    State s;
    Parameters map;
    map["enc.video.width"] = 1280;
    map["enc.rate"] = 29.97;
    map["enc.name"] = std::string("main");
    // An empty value is pushed through its text form, so Lua sees '' rather than nil, which would
    // have left the key unset.
    map["enc.empty"] = SmartValue();
    lua_newtable(s.L);
    ParametersToLuaTable(s.L, map, -1);
    // Pops the table, which is why the stack ends at 0.
    lua_setglobal(s.L, "t");
    s.Run("assert(math.type(t['enc.video.width']) == 'integer' and t['enc.video.width'] == 1280)"
          " assert(math.type(t['enc.rate']) == 'float' and t['enc.rate'] == 29.97)"
          " assert(t['enc.name'] == 'main') assert(t['enc.empty'] == '')");
    EXPECT_EQ(lua_gettop(s.L), 0);
}

TEST(Parameters, LuaRefFormsReachTheSameTables)
{
    State s;
    s.Run("t = { a = 1, b = 'x' }");
    // Declared after s, so it is destroyed before lua_close runs.
    VESPERLIB::LuaBinding::LuaRef table = VESPERLIB::LuaBinding::LuaRef::getGlobal(s.L, "t");
    Parameters map;
    EXPECT_EQ(LuaTableToParameters(s.L, table, map), 2);
    EXPECT_EQ(static_cast<int>(map["a"]), 1);
    map["c"] = 2.5;
    // Writes into the table that the global t names, so the chunk below sees the new c.
    ParametersToLuaTable(s.L, map, table);
    s.Run("assert(t.c == 2.5 and t.b == 'x')");
    EXPECT_EQ(lua_gettop(s.L), 0);
}
