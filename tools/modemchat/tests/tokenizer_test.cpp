#include "Tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Modemchat {
namespace {

using namespace std::string_literals;

// Strings are std::string rather than char pointers because some expected tokens contain zero
// bytes. Such rows use the s suffix: "\0g"s keeps both characters, while a plain literal would end
// at the zero.
struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> tokens;
};

TEST(Tokenizer, SplitsAndUnescapesEveryCase)
{
    // Inputs double their backslashes, so "\\x41" is the four characters \x41. Digit limits show
    // in what is left over: "\\x414" takes 41 (A) and leaves 4, "\\1012" takes octal 101 (A) and
    // leaves 2, and "\\777" is 0x1FF, cut to 0xFF. Octal counts only in the first token; later
    // ones keep the backslash, so a group reference such as \1 survives. An empty token is kept
    // when a slash ends it, but not at the end of the text: "/" gives one, "" gives none.
    const Row rows[] = {
        // splitting
        {"talk with a delay", "AT\\r/d/AT+CSQ\\r", {"AT\r", "d", "AT+CSQ\r"}},
        {"empty token kept, trailing slash adds nothing", "a//b/", {"a", "", "b"}},
        {"single slash is one empty token", "/", {""}},
        {"two slashes are two empty tokens", "//", {"", ""}},
        {"empty text is no token", "", {}},
        {"plain text", "AT", {"AT"}},
        {"delays", "AT/d/m", {"AT", "d", "m"}},
        // simple escapes
        {"escaped slash", "a\\/b", {"a/b"}},
        {"escaped backslash", "a\\\\b", {"a\\b"}},
        {"control escapes", "\\a\\b\\n\\r\\t", {"\a\b\n\r\t"}},
        {"control escapes in a later token", "x/\\a\\b\\n\\r\\t", {"x", "\a\b\n\r\t"}},
        {"other character loses its backslash", "\\q\\.\\[", {"q.["}},
        {"backslash at the very end is dropped", "ab\\", {"ab"}},
        {"lone backslash", "\\", {}},
        // hexadecimal
        {"hex in first token", "\\x41", {"A"}},
        {"hex in a later token", "x/\\x41", {"x", "A"}},
        {"hex either case", "\\x4a\\x4A", {"JJ"}},
        {"hex takes two digits at most", "\\x414", {"A4"}},
        {"hex with one digit", "\\x7", {"\x07"}},
        {"hex high byte", "\\xff", {"\xff"}},
        {"hex without digit is a zero byte", "\\xg", {"\0g"s}},
        {"hex without digit before a slash", "\\x/b", {"\0"s, "b"}},
        {"hex without digit at the very end is nothing", "a\\x", {"a"}},
        {"hex alone at the very end", "\\x", {}},
        {"hex ends and the next escape starts", "\\x41\\x42", {"AB"}},
        {"hex ends and a slash splits", "\\x41/b", {"A", "b"}},
        // octal, first token only
        {"octal in first token", "\\101", {"A"}},
        {"octal takes three digits at most", "\\1012", {"A2"}},
        {"octal zero", "\\0", {"\0"s}},
        {"octal one digit then non-octal",
         "\\08",
         {"\0"
          "8"s}},
        {"octal low eight bits", "\\777", {"\xff"}},
        {"octal runs one after another", "\\12\\13", {"\n\v"}},
        {"octal ends at a slash", "\\101/b", {"A", "b"}},
        {"octal at the very end", "ab\\1", {"ab\x01"}},
        {"octal in a later token is kept", "x/\\101", {"x", "\\101"}},
        {"zero in a later token is kept", "x/\\0", {"x", "\\0"}},
        {"octal after an empty first token is kept", "/\\101", {"", "\\101"}},
        // eight and nine
        {"eight in first token", "\\8", {"8"}},
        {"nine in first token", "\\9x", {"9x"}},
        {"eight in a later token is kept", "x/\\8", {"x", "\\8"}},
        {"nine in a later token is kept", "x/\\9", {"x", "\\9"}},
        // checks as the usage text shows them
        {"check with group reference",
         "OK[\\r\\n]*(.*)[\\r\\n]*OK/XXX:\\t\\1/-",
         {"OK[\r\n]*(.*)[\r\n]*OK", "XXX:\t\\1", "-"}},
        {"check without group", "NO CARRIER/XXX:\\tFAIL/-", {"NO CARRIER", "XXX:\tFAIL", "-"}},
        {"check that ends the talk", "OK/ok\\n/.", {"OK", "ok\n", "."}},
        {"check without action", "OK/fine\\n", {"OK", "fine\n"}},
    };
    for (const Row& row : rows) {
        // Adds the row's name to a failure message, which would otherwise not tell which row
        // failed.
        SCOPED_TRACE(row.name);
        // EXPECT rather than ASSERT, so one failing row does not hide the results of those after
        // it.
        EXPECT_EQ(SplitTalkText(row.input), row.tokens);
    }
}

}  // namespace
}  // namespace Modemchat
