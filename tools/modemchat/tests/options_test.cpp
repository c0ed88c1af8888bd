#include "Options.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace Modemchat {
namespace {

TEST(BaudSetting, FieldsParseUpToTheFirstThatDoesNot)
{
    struct Row {
        const char* text;
        int baud;
        int data_bits;
        char parity;
        int stop_bits;
    };
    // A field that does not parse ends the scan and the later ones keep their defaults:
    // "9600,x,E,2" stores 9600, stops at x and leaves 8, N and 1. Parity takes any one character,
    // so in "9600,7,,2" the second comma becomes the parity and the stop bits are not reached.
    // Numbers too large for an int end at its limits.
    const Row rows[] = {
        {"9600", 9600, 8, 'N', 1},
        {"9600,7,E,2", 9600, 7, 'E', 2},
        {"1234", 1234, 8, 'N', 1},
        {"19200,8,O,1", 19200, 8, 'O', 1},
        {"9600,7", 9600, 7, 'N', 1},
        {"9600,7,E", 9600, 7, 'E', 1},
        {"9600,7,E,x", 9600, 7, 'E', 1},
        {"9600,x,E,2", 9600, 8, 'N', 1},
        {",7,E,2", 115200, 8, 'N', 1},
        {"", 115200, 8, 'N', 1},
        {" 9600", 9600, 8, 'N', 1},
        {"9600 ,7", 9600, 8, 'N', 1},
        {"9600,7,,2", 9600, 7, ',', 1},
        {"9600,7,e,2", 9600, 7, 'e', 2},
        {"-5", -5, 8, 'N', 1},
        {"99999999999", INT_MAX, 8, 'N', 1},
        {"-99999999999", INT_MIN, 8, 'N', 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Options o;
        ParseBaudSetting(row.text, &o);
        EXPECT_EQ(o.baud, row.baud);
        EXPECT_EQ(o.data_bits, row.data_bits);
        EXPECT_EQ(o.parity, row.parity);
        EXPECT_EQ(o.stop_bits, row.stop_bits);
    }
}

struct Parsed {
    OptionsOutcome outcome;
    Options options;
    int talk_start = -1;
};

Parsed Parse(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    Parsed p;
    p.outcome = ParseOptions(static_cast<int>(words.size()), argv.data(), &p.options, &p.talk_start);
    return p;
}

TEST(Options, DefaultsAndValues)
{
    Parsed p = Parse({"modemchat"});
    ASSERT_EQ(p.outcome, OptionsOutcome::kTalk);
    EXPECT_EQ(p.talk_start, 1);
    EXPECT_EQ(p.options.device, "/dev/ttyUSB1");
    EXPECT_EQ(p.options.timeout_s, 3);
    EXPECT_EQ(p.options.baud, 115200);

    p = Parse({"modemchat", "-t", "5", "-p", "/dev/ttyX", "-s", "9600,7,E,2", "--say", "AT"});
    ASSERT_EQ(p.outcome, OptionsOutcome::kTalk);
    // Three options with their values fill argv[1] to argv[6], so the talk starts at "--say" in
    // argv[7].
    EXPECT_EQ(p.talk_start, 7);
    EXPECT_EQ(p.options.device, "/dev/ttyX");
    EXPECT_EQ(p.options.timeout_s, 5);
    EXPECT_EQ(p.options.baud, 9600);
    EXPECT_EQ(p.options.stop_bits, 2);
}

TEST(Options, TimeoutReadLikeDecimalScan)
{
    struct Row {
        const char* text;
        int seconds;
    };
    // Text without a leading number leaves the default of 3.
    const Row rows[] = {{"5", 5}, {" 2", 2}, {"7x", 7}, {"abc", 3}, {"", 3}, {"-1", -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Parse({"m", "-t", row.text}).options.timeout_s, row.seconds);
    }
}

TEST(Options, OutcomesTable)
{
    struct Row {
        std::vector<std::string> words;
        OptionsOutcome outcome;
        int talk_start;
    };
    const Row rows[] = {
        {{"m", "-p"}, OptionsOutcome::kMissingValue, 1},
        {{"m", "-s"}, OptionsOutcome::kMissingValue, 1},
        {{"m", "-p", "/dev/x", "-t"}, OptionsOutcome::kMissingValue, 3},
        {{"m", "--help"}, OptionsOutcome::kHelp, -1},
        {{"m", "-t", "1", "--help"}, OptionsOutcome::kHelp, -1},
        {{"m", "--say", "AT", "--help"}, OptionsOutcome::kTalk, 1},
        {{"m", "-x", "-p", "y"}, OptionsOutcome::kTalk, 1},
        {{"m", "-p", "-s"}, OptionsOutcome::kTalk, 3},  // "-s" is the device path here
        {{"m", "--version"}, OptionsOutcome::kVersion, -1},
        {{"m", "-t", "1", "--version", "--help"}, OptionsOutcome::kVersion, -1},
        {{"m", "-p", "--version"}, OptionsOutcome::kTalk, 3},  // the device path
        {{"m", "--verbose", "-t", "2"}, OptionsOutcome::kTalk, 4},
        {{"m", "--say", "AT", "--verbose"}, OptionsOutcome::kTalk, 1},
        {{"m", "--verbose", "-p"}, OptionsOutcome::kMissingValue, 2},
        {{"m", "-t", "1", "-s"}, OptionsOutcome::kMissingValue, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words.size());
        Parsed p = Parse(row.words);
        EXPECT_EQ(p.outcome, row.outcome);
        if (row.outcome == OptionsOutcome::kTalk || row.outcome == OptionsOutcome::kMissingValue) {
            EXPECT_EQ(p.talk_start, row.talk_start);
        }
    }
}

}  // namespace
}  // namespace Modemchat
