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

// Integers inside the 32-bit range become integer values, the first ones past either end
// doubles of the same number; a float stays a double whatever it holds.
TEST(Parameters, IntegersAtTheEndsOfTheIntRangeKeepTheirKind)
{
    const struct {
        const char* lua;
        bool isInt;
        double value;
    } rows[] = {
        {"2147483647", true, 2147483647.0},      {"-2147483647", true, -2147483647.0},
        {"-2147483648", true, -2147483648.0},    {"2147483648", false, 2147483648.0},
        {"1 << 31", false, 2147483648.0},        {"-2147483649", false, -2147483649.0},
        {"2^31", false, 2147483648.0},           {"2147483647.0", false, 2147483647.0},
        {"-2147483648.0", false, -2147483648.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lua);
        State s;
        s.Run((std::string("return { v = ") + row.lua + " }").c_str());
        Parameters map;
        ASSERT_EQ(LuaTableToParameters(s.L, -1, map), 1);
        const SmartValue& v = map["v"];
        EXPECT_EQ(v.IsInt(), row.isInt);
        EXPECT_EQ(v.IsDouble(), !row.isInt);
        if (row.isInt) {
            EXPECT_EQ(static_cast<int>(v), static_cast<int>(row.value));
        } else {
            EXPECT_EQ(static_cast<double>(v), row.value);
        }

        // And back: an integer value is a Lua integer, a double a float, of the same number.
        lua_newtable(s.L);
        ParametersToLuaTable(s.L, map, -1);
        lua_getfield(s.L, -1, "v");
        EXPECT_EQ(lua_isinteger(s.L, -1) != 0, row.isInt);
        EXPECT_EQ(lua_tonumber(s.L, -1), row.value);
        lua_pop(s.L, 2);
    }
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
