// Rendering of script values in log lines, the conversions of body values and the
// decoding into tables, on a real Lua state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesper_testsupport/FdCapture.h"
#include "ScriptValues.h"
#include "Zorvan.h"

using namespace Interactions;
using Interactions::Zorvan;

namespace {

// Owns a Lua state with the standard libraries, which the expressions need for setmetatable,
// print, coroutine and io. Strings read from the state are valid at most until it is closed.
struct LuaState {
    lua_State* L = luaL_newstate();
    LuaState() { luaL_openlibs(L); }
    ~LuaState() { lua_close(L); }
    // Evaluates `expression` and leaves its value on the stack.
    void Push(const std::string& expression)
    {
        // A failing ASSERT leaves only this helper, not the test that called it. The stack then
        // holds the error message where the value should be.
        ASSERT_EQ(luaL_dostring(L, ("return " + expression).c_str()), LUA_OK) << lua_tostring(L, -1);
    }
    std::string Rendering(const std::string& expression)
    {
        Push(expression);
        // Copied into a std::string before the stack is cleared, because Lua may free a string
        // once nothing refers to it.
        const std::string text = PushRendering(L, -1);
        lua_settop(L, 0);
        return text;
    }
};

// Calls IntegerField on `expression` in protected mode; the error text when it raises.
int ProtectedInteger(lua_State* L)
{
    lua_pushinteger(L, IntegerField(L, 1, 3, "iCount", -99));
    return 1;
}

}  // namespace

TEST(Rendering, EveryTypeOfValue)
{
    LuaState lua;
    struct Row {
        const char* expression;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"nil", "nil"},
        {"true", "true"},
        {"false", "false"},
        {"12", "12"},
        {"12.5", "12.5"},
        {"1/3", "0.333333"},
        {"1e20", "1e+20"},
        {"'abc'", "\"abc\""},
        {"''", "\"\""},
        {"setmetatable({}, {__tostring = function() return 'T' end})", "table: T"},
        // A command name may come from a server's text: a line break in it must not end the
        // log line and forge another, a NUL must not cut it. Control characters are shown.
        {R"('X\n[01-01 00:00:00] (ERR) forged')", R"("X\x0A[01-01 00:00:00] (ERR) forged")"},
        {R"('a\0b')", R"("a\x00b")"},
        {R"('\r\t\27[2J\127')", R"("\x0D\x09\x1B[2J\x7F")"},
        {R"('\31 \126')", R"("\x1F ~")"},
        {R"('caf\195\169 \\x41')", "\"caf\xC3\xA9 \\x41\""},  // other bytes as they are
        {"setmetatable({}, {__tostring = function() return 'a\\nb' end})", R"(table: a\x0Ab)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expression);
        EXPECT_EQ(lua.Rendering(row.expression), row.expected);
    }
    EXPECT_EQ(lua.Rendering("{}").rfind("table: table: 0x", 0), 0u);
    EXPECT_EQ(lua.Rendering("print").rfind("function: function: 0x", 0), 0u);
    EXPECT_EQ(lua.Rendering("setmetatable({}, {__name = 'Named'})").rfind("table: Named: 0x", 0), 0u);
    EXPECT_EQ(lua.Rendering("coroutine.create(print)").rfind("thread: thread: ", 0), 0u);
    EXPECT_EQ(lua.Rendering("io.stdout").rfind("userdata: file (", 0), 0u);
    lua_pushlightuserdata(lua.L, &lua);
    EXPECT_EQ(std::string(PushRendering(lua.L, -1)).rfind("lightuserdata: userdata: ", 0), 0u);
}

TEST(Conversion, IntegerFields)
{
    LuaState lua;
    struct Row {
        const char* expression;
        int32_t value;
        const char* error;  // null: no error
    };
    const std::vector<Row> rows = {
        {"7", 7, nullptr},
        {"-7", -7, nullptr},
        {"7.0", 7, nullptr},
        {"'12'", 12, nullptr},
        {"' 0x10 '", 16, nullptr},
        {"2^31", -2147483647 - 1, nullptr},
        {"0x1FFFFFFFF", -1, nullptr},
        {"nil", -99, nullptr},
        {"true", -99, nullptr},
        {"{}", -99, nullptr},
        {"print", -99, nullptr},
        {"1.5", 0, "(field 'iCount': number has no integer representation)"},
        {"'1.5'", 0, "(field 'iCount': number has no integer representation)"},
        {"'abc'", 0, "(field 'iCount': number expected, got string)"},
        {"2^63", 0, "(field 'iCount': number has no integer representation)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expression);
        lua_pushcfunction(lua.L, ProtectedInteger);
        lua.Push(row.expression);
        const int rc = lua_pcall(lua.L, 1, 1, 0);
        if (row.error == nullptr) {
            ASSERT_EQ(rc, LUA_OK) << lua_tostring(lua.L, -1);
            EXPECT_EQ(lua_tointeger(lua.L, -1), row.value);
        } else {
            ASSERT_NE(rc, LUA_OK);
            EXPECT_NE(std::string(lua_tostring(lua.L, -1)).find(row.error), std::string::npos)
                << lua_tostring(lua.L, -1);
        }
        lua_settop(lua.L, 0);
    }
}

TEST(Conversion, TextFields)
{
    LuaState lua;
    struct Row {
        const char* expression;
        bool present;
        std::string text;
    };
    // Numbers count as text in Lua's own spelling, so 25 and 25.0 stay different. The string with
    // a zero byte keeps all three characters, which is why the length travels with the pointer.
    // Other types are absent, not empty.
    const std::vector<Row> rows = {
        {"'abc'", true, "abc"}, {"25", true, "25"},
        {"25.0", true, "25.0"}, {"'a\\0b'", true, std::string("a\0b", 3)},
        {"nil", false, ""},     {"true", false, ""},
        {"{}", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expression);
        lua.Push(row.expression);
        const FieldValue v = TextField(lua.L, -1);
        EXPECT_EQ(v.kind == FieldValue::Kind::Text, row.present);
        if (row.present) {
            EXPECT_EQ(std::string(v.text, v.length), row.text);
        }
        lua_settop(lua.L, 0);
    }
}

TEST(ParseAndPushMessage, FewerBytesThanAHeaderPushNothingAndAreLogged)
{
    LuaState lua;
    // Low byte first: the sync flag 0x1A2B3C4F, code 0x2711 (10001), version 1 and length 52.
    const uint8_t frame[16] = {0x4F, 0x3C, 0x2B, 0x1A, 0x11, 0x27, 0, 0, 1, 0, 0, 0, 52, 0, 0, 0};
    std::string logged;
    int pushed = 0;
    {
        // The capture lives only in this block, so that failure messages of the checks below reach
        // the real standard error.
        VesperTest::FdCapture err(2);
        pushed = Zorvan::ParseAndPushMessage(lua.L, frame, 15);
        logged = err.Text();
    }
    EXPECT_EQ(pushed, 0);
    EXPECT_EQ(lua_gettop(lua.L), 0);
    EXPECT_NE(logged.find("] (ERR) Invalid protocol get for parsing, drop it!\n"), std::string::npos)
        << logged;

    // The same 16 bytes as a whole header: a table with the code and a zero field.
    ASSERT_EQ(Zorvan::ParseAndPushMessage(lua.L, frame, 16), 1);
    // Takes the table off the stack and gives it a name, so that the Lua chunk below can inspect
    // it. Counting the pairs proves that the table holds nothing besides the three checked keys.
    lua_setglobal(lua.L, "m");
    ASSERT_EQ(luaL_dostring(lua.L,
                            "assert(m.code == 'C2S_LOGIN_RES' and m.version == 1 and m.iRetCode == 0)\n"
                            "local n = 0 for _ in pairs(m) do n = n + 1 end assert(n == 3)"),
              LUA_OK)
        << lua_tostring(lua.L, -1);
}

// A script may replace or remove the global tostring: a rendering then falls back to
// Lua's own conversion (honouring __tostring) and leaves the stack as it found it.
TEST(Rendering, AScriptsOwnToStringThatGivesNoTextIsNotTrusted)
{
    for (const char* replacement : {"nil", "42", "function() return nil end", "function() return {} end"}) {
        SCOPED_TRACE(replacement);
        LuaState lua;
        ASSERT_EQ(luaL_dostring(lua.L, (std::string("tostring = ") + replacement).c_str()), LUA_OK);
        EXPECT_EQ(lua.Rendering("setmetatable({}, {__tostring = function() return 'T' end})"), "table: T");
        EXPECT_EQ(lua.Rendering("{}").rfind("table: table: 0x", 0), 0u);
        EXPECT_EQ(lua_gettop(lua.L), 0);
    }
    LuaState lua;
    ASSERT_EQ(luaL_dostring(lua.L, "tostring = function() return 'mine' end"), LUA_OK);
    EXPECT_EQ(lua.Rendering("{}"), "table: mine");  // a text from it is taken
}
