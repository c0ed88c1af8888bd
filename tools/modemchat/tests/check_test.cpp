/*
 * Runs check expressions against fixed answers and compares both the decision and the text to
 * print, then feeds the message builder with hand-made groups. The first test goes through
 * RunCheck, so splitting, matching, group references and the action are exercised together. The
 * second leaves the expression out and looks only at how references are read. Both are driven by
 * tables, so a new case is one more row.
 */
#include "Check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Modemchat {
namespace {

// Backslashes are doubled for C++: "ok\\n" reaches the check as a backslash and an n, while "\n"
// in an answer or message is a real line feed.
struct Row {
    const char* name;
    const char* expression;
    const char* answer;
    CheckResult result;
    const char* message;
};

// Comparing these words makes a failure readable, such as "next check" against "end talk". Without
// a default label the compiler can warn when an enumerator is added.
const char* Name(CheckResult r)
{
    switch (r) {
    case CheckResult::kError:
        return "error";
    case CheckResult::kEndTalk:
        return "end talk";
    case CheckResult::kNextTalk:
        return "next talk item";
    case CheckResult::kNextCheck:
        return "next check";
    }
    return "?";
}

TEST(Check, ActionsMessagesAndErrors)
{
    // With (a)?(b) against "b" the first group takes no part and the list of groups ends there, so
    // \2 is empty although (b) matched.
    const Row rows[] = {
        {"end on match prints", "OK/ok\\n/.", "AT\r\r\nOK\r\n", CheckResult::kEndTalk, "ok\n"},
        {"end on no match prints nothing", "OK/ok\\n/.", "\r\nERROR\r\n", CheckResult::kEndTalk, ""},
        {"no action, match: next talk item", "OK/fine\\n", "OK", CheckResult::kNextTalk, "fine\n"},
        {"no action, no match: next check", "OK/fine\\n", "ERROR", CheckResult::kNextCheck, ""},
        {"plus, match", "OK/x/+", "OK", CheckResult::kNextCheck, "x"},
        {"plus, no match", "OK/x/+", "NO", CheckResult::kNextCheck, ""},
        {"minus, match", "OK/x/-", "OK", CheckResult::kNextTalk, "x"},
        {"minus, no match", "OK/x/-", "NO", CheckResult::kNextCheck, ""},
        {"unknown action after a match prints first", "OK/x/?", "OK", CheckResult::kError, "x"},
        {"unknown action without a match", "OK/x/?", "NO", CheckResult::kError, ""},
        {"empty action is unknown", "OK/x//", "OK", CheckResult::kError, "x"},
        {"expression only", "OK", "OK", CheckResult::kNextTalk, ""},
        {"empty message part", "OK//.", "OK", CheckResult::kEndTalk, ""},
        {"no parts at all", "", "OK", CheckResult::kNextCheck, ""},
        {"malformed expression", "(OK/x/.", "OK", CheckResult::kError, ""},
        {"malformed bracket", "[OK/x/.", "OK", CheckResult::kError, ""},
        {"signal quality groups", "[+]CSQ: ([0-9]+),([0-9]+)/rssi=\\1 ber=\\2 all=\\0|/.",
         "\r\n+CSQ: 23,99\r\n\r\nOK\r\n", CheckResult::kEndTalk, "rssi=23 ber=99 all=+CSQ: 23,99|"},
        {"missing group gives nothing", "(O)K/[\\1][\\2][\\99]/.", "OK", CheckResult::kEndTalk, "[O][][]"},
        {"groups stop at the first unused slot", "(a)?(b)/[\\1][\\2]/.", "b", CheckResult::kEndTalk, "[][]"},
        {"usage example, value", "OK[\\r\\n]*(.*)[\\r\\n]*OK/XXX:\\t\\1/-", "OKVALUEOK",
         CheckResult::kNextTalk, "XXX:\tVALUE"},
        {"usage example, no carrier", "NO CARRIER/XXX:\\tFAIL/-", "\r\nNO CARRIER\r\n",
         CheckResult::kNextTalk, "XXX:\tFAIL"},
        {"escapes reach the expression", "\\x41\\r/hit/.", "xA\r", CheckResult::kEndTalk, "hit"},
        {"extended syntax", "^(OK|ERROR)$/\\1/.", "ERROR", CheckResult::kEndTalk, "ERROR"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // RunCheck appends to the message, so a string shared by the rows would carry text over.
        std::string message;
        const CheckResult result = RunCheck(row.expression, row.answer, &message);
        EXPECT_STREQ(Name(result), Name(row.result));
        EXPECT_EQ(message, row.message);
    }
}

TEST(Check, MessageBuilderReplacesGroupsAndDropsOtherBackslashes)
{
    // Index 0 is the whole match. With eleven entries \10 is the last that exists and \11 the
    // first that is missing.
    const std::vector<std::string> groups = {"all", "g1", "g2", "g3", "g4", "g5",
                                             "g6",  "g7", "g8", "g9", "g10"};
    struct MessageRow {
        const char* pattern;
        const char* expected;
    };
    // Digits are read as one number: \10 gives g10 and not g1 with a "0" behind it, and \01 is the
    // same as \1.
    const MessageRow rows[] = {
        {"plain", "plain"},
        {"\\0|\\1|\\2", "all|g1|g2"},
        {"\\10", "g10"},
        {"\\01", "g1"},
        {"\\11", ""},
        {"a\\qb", "aqb"},
        {"x\\", "x"},
        {"\\\\1", "g1"},              // the first backslash is dropped, the second starts a reference
        {"\\1234567890123456", "6"},  // fifteen digits make one (missing) group, then a "6"
    };
    for (const MessageRow& row : rows) {
        SCOPED_TRACE(row.pattern);
        EXPECT_EQ(BuildMessage(row.pattern, groups), row.expected);
    }
}

}  // namespace
}  // namespace Modemchat
