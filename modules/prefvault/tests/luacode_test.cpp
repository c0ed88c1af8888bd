/*
 * Checks the helpers that turn C++ values into Lua source, and the ones that judge names and
 * paths, in two ways: by comparing the generated text with a fixed form, and by compiling it in a
 * real Lua state to see which value comes back. For the second way, Reader evaluates a literal and
 * leaves the result on its stack, where the assertions inspect value and subtype. Item paths go
 * the other way: they are parsed into steps, which are joined to one string so that a table row
 * can state a whole parse. The last test combines both, indexing a Lua table with generated
 * expressions and reading the key back.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "LuaCode.h"

using namespace VESPERLIB::LuaCode;

namespace {

// Runs "return <literal>" in a fresh state and gives back what Lua read.
struct Reader {
    lua_State* L = luaL_newstate();
    Reader() { luaL_openlibs(L); }
    ~Reader() { lua_close(L); }
    // A copy would hold the same lua_State, and both destructors would close it.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Clears the stack first, so a result must be inspected before the next call. On false, the
    // chunk failed to compile or raised an error, and the top of the stack holds the message
    // instead of a value.
    bool Eval(const std::string& literal)
    {
        lua_settop(L, 0);
        std::string code = "return " + literal;
        return luaL_loadstring(L, code.c_str()) == LUA_OK && lua_pcall(L, 0, 1, 0) == LUA_OK;
    }
    // Takes the length from Lua, so a text with zero bytes inside comes back whole. Call it only
    // after Eval returned true; otherwise it would hand back the error message.
    std::string Text()
    {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        return std::string(text, length);
    }
};

}  // namespace

TEST(LuaCode, PlainTextsKeepTheReadableQuotingForms)
{
    // The rows climb through the quoting forms: double quotes, single quotes once the text has a
    // double one, long brackets once it has both. The fourth text ends in "]", so at level zero
    // the end would read "]]]" and close one character early; level one avoids that. A raw line
    // feed is legal in a long bracket but not in a quoted string.
    struct Row {
        const char* text;
        const char* literal;
    } rows[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both \" and '", "[[both \" and ']]"},
        {"both \" ' and ]", "[=[both \" ' and ]]=]"},
        {"line\nbreak", "[=[line\nbreak]=]"},
        {"", "\"\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(TextLiteral(row.text), row.literal);
    }
}

TEST(LuaCode, EveryHostileTextReadsBackExactly)
{
    // A long bracket drops a line feed right after its opener and turns a carriage return into a
    // line feed, so it cannot carry every one of these texts unchanged. The text split in two at
    // \x01 is split for C++, whose hex escape would take the following 2 as another digit. Lua has
    // a similar trap: \1 followed by 2 reads as \12, one byte instead of two.
    const char* texts[] = {
        "back\\slash",
        "\\\"",
        "'\\'",
        "quote\" and ' and ]]",
        "close ]=] early",
        "\" ' ]=] ]==] ]===]",
        "ends with ]=",
        "\" ' ends with ]",
        "\r\n windows line",
        "\nleading line feed",
        "tab\tbell\a\x01\x7f end",
        "\" ' ]] os.exit(3) --[[",
        "\"; os.exit(3) --",
        "'); os.exit(3) --",
        "]=] os.exit(3) --[=[",
        "\\65\\x41\\u{41}\\z",
        "digits after escape \x01"
        "2",
        "utf-8 \xc3\xa9\xe2\x82\xac",
        "trailing backslash \\",
    };
    Reader reader;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::string literal = TextLiteral(text);
        ASSERT_TRUE(reader.Eval(literal)) << literal;
        EXPECT_EQ(reader.Text(), text) << literal;
        EXPECT_EQ(lua_gettop(reader.L), 1) << "the literal produced more than one value";
    }
}

TEST(LuaCode, AllByteValuesSurviveTheRoundTrip)
{
    // Starts at 1 because the text is passed as a C string, which a zero byte would end. The 255
    // bytes include both quotes, both line ends, the backslash and sequences that are not valid
    // UTF-8.
    std::string text;
    for (int c = 1; c < 256; ++c) {
        text += static_cast<char>(c);
    }
    Reader reader;
    ASSERT_TRUE(reader.Eval(TextLiteral(text.c_str())));
    EXPECT_EQ(reader.Text(), text);
}

TEST(LuaCode, NumbersReadBackAsTheSameNumberAndSubtype)
{
    Reader reader;
    // The last value is 2^53 + 1, which a double cannot hold: a detour through floating point
    // would read back as 9007199254740992.
    const long long integers[] = {0, 1, -1, 2147483647LL, -2147483647LL - 1, 9007199254740993LL};
    for (long long value : integers) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(reader.Eval(IntegerLiteral(value)));
        EXPECT_TRUE(lua_isinteger(reader.L, -1));
        EXPECT_EQ(lua_tointeger(reader.L, -1), value);
    }
    // The values must stay floats in Lua: 3.0 written as "3" would come back as an integer.
    // Infinity has no numeral of its own in Lua, and 5e-324 is the smallest positive double.
    const double doubles[] = {0.1,
                              2.5,
                              3.0,
                              -0.0,
                              1e300,
                              5e-324,
                              1.0 / 3.0,
                              1e20,
                              -123456.789,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    for (double value : doubles) {
        SCOPED_TRACE(value);
        std::string literal = DoubleLiteral(value);
        ASSERT_TRUE(reader.Eval(literal)) << literal;
        EXPECT_FALSE(lua_isinteger(reader.L, -1)) << literal;
        double back = lua_tonumber(reader.L, -1);
        EXPECT_EQ(back, value) << literal;
        // -0.0 equals 0.0, so the comparison above would not notice a lost sign.
        EXPECT_EQ(std::signbit(back), std::signbit(value)) << literal;
    }
    // NaN is unequal to itself, so it cannot go through the equality check of the loop.
    ASSERT_TRUE(reader.Eval(DoubleLiteral(std::nan(""))));
    EXPECT_TRUE(std::isnan(lua_tonumber(reader.L, -1)));
}

TEST(LuaCode, NumericNamesFollowThePathRule)
{
    EXPECT_TRUE(IsNumericName("3"));
    EXPECT_TRUE(IsNumericName("-12"));
    EXPECT_TRUE(IsNumericName("-"));
    EXPECT_FALSE(IsNumericName("3a"));
    EXPECT_FALSE(IsNumericName(""));
    EXPECT_FALSE(IsNumericName("1-2"));
    // Stricter than IsNumericName, which lets a lone minus pass. "007" and "-0" are refused
    // because Lua would print those integers as 7 and 0, so the name would not survive. The
    // 19-digit number is refused although it fits in 64 bits.
    EXPECT_TRUE(IsCanonicalInteger("0"));
    EXPECT_TRUE(IsCanonicalInteger("-12"));
    EXPECT_FALSE(IsCanonicalInteger("-"));
    EXPECT_FALSE(IsCanonicalInteger("007"));
    EXPECT_FALSE(IsCanonicalInteger("-0"));
    EXPECT_FALSE(IsCanonicalInteger("1234567890123456789"));
}

TEST(LuaCode, IdentifiersExcludeReservedWords)
{
    EXPECT_TRUE(IsIdentifier("enc"));
    EXPECT_TRUE(IsIdentifier("_x9"));
    EXPECT_FALSE(IsIdentifier("end"));
    EXPECT_FALSE(IsIdentifier("9x"));
    EXPECT_FALSE(IsIdentifier("my-key"));
    EXPECT_FALSE(IsIdentifier(""));
}

TEST(LuaCode, ItemPathsParseIntoSteps)
{
    // A quoted key may contain a double quote, but an apostrophe, a backslash or an empty key
    // makes the whole path fail. Anything left over after a complete step, even a line feed, fails
    // it too.
    struct Row {
        const char* key;
        bool accepted;
        const char* steps;  // as parsed, blank-separated
    } rows[] = {
        {"enc.video.width", true, "enc .video .width"},
        {"enc.streams[2].port", true, "enc .streams [2] .port"},
        {"enc.streams[-1]", true, "enc .streams [-1]"},
        {"enc.streams['main'].url", true, "enc .streams ['main'] .url"},
        {"enc.streams['a\"b']", true, "enc .streams ['a\"b']"},
        {"enc.end", true, "enc .end"},
        {"enc", true, "enc"},
        // A key names a tree, not Lua: a root may be named like a reserved word.
        {"end.x", true, "end .x"},
        {"_ENV.r", true, "_ENV .r"},
        {"", false, ""},
        {"enc..x", false, ""},
        {"enc.x.", false, ""},
        {"enc.x = os.exit(1)", false, ""},
        {"enc.x;os.exit(1)", false, ""},
        {"enc[os.exit(1)]", false, ""},
        {"enc['a'] or os.exit(1) or enc['b']", false, ""},
        {"enc['it''s']", false, ""},
        {"enc['back\\slash']", false, ""},
        {"enc[1]]", false, ""},
        {"enc[-]", false, ""},
        {"enc[]", false, ""},
        {"enc['']", false, ""},
        {"enc['x']\n", false, ""},
        {"enc.x--", false, ""},
        {"(enc).x", false, ""},
        {"enc.x\x01", false, ""},
        {"1enc.x", false, ""},
    };
    // Shared by all rows, so steps left over from an earlier path would show up in the next parsed
    // string.
    std::vector<PathStep> steps;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        bool accepted = ParseItemPath(row.key, steps);
        EXPECT_EQ(accepted, row.accepted);
        if (accepted && row.accepted) {
            std::string parsed;
            for (const PathStep& step : steps) {
                if (!parsed.empty()) {
                    parsed += ' ';
                }
                // The spelling keeps the kinds apart: "enc.streams[2].port" gives Root, Member,
                // Index, Member and is joined to "enc .streams [2] .port", while a Key step shows
                // its quotes.
                switch (step.kind) {
                case PathStep::Root:
                    parsed += step.name;
                    break;
                case PathStep::Member:
                    parsed += "." + step.name;
                    break;
                case PathStep::Index:
                    parsed += "[" + step.name + "]";
                    break;
                case PathStep::Key:
                    parsed += "['" + step.name + "']";
                    break;
                }
            }
            EXPECT_EQ(parsed, row.steps);
        }
    }
}

TEST(LuaCode, ExpressionsOfAwkwardNamesStayPlainLookups)
{
    EXPECT_EQ(RootExpression("enc"), "enc");
    EXPECT_EQ(RootExpression("my cfg"), "_ENV[\"my cfg\"]");
    EXPECT_EQ(RootExpression("end"), "_ENV[\"end\"]");
    // A bare _ENV would yield the environment table itself, not the global that has this name.
    EXPECT_EQ(RootExpression("_ENV"), "_ENV[\"_ENV\"]");
    EXPECT_EQ(MemberExpression("width"), ".width");
    EXPECT_EQ(MemberExpression("my-key"), "[\"my-key\"]");
    EXPECT_EQ(InstanceExpression("3"), "[3]");
    // Unquoted, [007] would index with the integer 7, and [-] would not compile.
    EXPECT_EQ(InstanceExpression("007"), "['007']");
    EXPECT_EQ(InstanceExpression("-"), "['-']");
    EXPECT_EQ(InstanceExpression("main"), "['main']");
    EXPECT_EQ(InstanceExpression("it's"), "[\"it's\"]");
}

TEST(LuaCode, TextsBetweenBracketsNeverEndEarly)
{
    // After "[" a long bracket reads as "[[": the reported key ended its literal there.
    const std::string texts[] = {
        "x\"]];end;hacked=1;function g() --",
        "both \" ' and ]",
        "line\nfeed ]]",
        "]=] ]==]",
        std::string("zero\0byte", 9),
        "\\",
        "",
    };
    Reader reader;
    // The table answers each lookup with the key it was asked for, so reading t plus an expression
    // shows which key Lua decoded from it.
    ASSERT_EQ(luaL_dostring(reader.L, "t = setmetatable({}, { __index = function(_, k) return k end })"), 0);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        for (const std::string& expression :
             {KeyIndex(text), MemberExpression(text), InstanceExpression(text)}) {
            EXPECT_NE(expression.substr(0, 2), "[[") << expression;
            ASSERT_TRUE(reader.Eval("t" + expression)) << expression;
            EXPECT_EQ(reader.Text(), text) << expression;
        }
    }
    // The state is the same for all the texts, so one look at the end covers them all.
    lua_getglobal(reader.L, "hacked");
    EXPECT_TRUE(lua_isnil(reader.L, -1));
}
