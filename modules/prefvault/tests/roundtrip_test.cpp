// Save/load round trip and parameter exchange over hostile and random names (support/RoundTrip.h).
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/RoundTrip.h"

using PrefvaultTest::RoundTripInput;
using PrefvaultTest::RunRoundTrip;

namespace {

// The process id keeps test programs running side by side apart; the tests within one process
// share the file, one after the other.
std::string TempFile()
{
    return "/tmp/prefvault_roundtrip_" + std::to_string(::getpid()) + ".lua";
}

// Texts that ended a literal early, or broke a saved file, before: both quote kinds with
// "]", long-bracket closers of every level, line feeds, backslashes, zero bytes.
const std::vector<std::string>& HostileTexts()
{
    // The text with a zero byte is built with its length, 4 + 1 + 4 = 9, because the constructor
    // from a C string would stop after "zero".
    static const std::vector<std::string> texts = {
        "x\"]];end;hacked=1;function g() --",
        "x\"]]; hacked = 1 --",
        "' \" ]] hacked = 1 --[[",
        "\" ' ]=] hacked = 1 --[=[",
        "]==] ]=] ]] ]",
        "line\nfeed",
        "\nleading",
        "cr\r\nlf",
        "back\\slash\\",
        "\\\"",
        std::string("zero\0byte", 9),
        "[[",
        "[=[",
        "--",
        "end",
        "_ENV",
        "1",
        "-0",
        "007",
        "",
        "\xff\xfe\x80 high bytes",
    };
    return texts;
}

// Gives 0 to maxLength bytes, so an empty text is a possible result. Without allowZero the byte
// range starts at 1.
std::string RandomText(std::mt19937& random, std::size_t maxLength, bool allowZero)
{
    // Mostly bytes that matter to the Lua lexer, now and then any byte.
    static const char kSpecial[] = "[]=\"'\\\n\r-;.() ae1_";
    std::uniform_int_distribution<std::size_t> length(0, maxLength);
    std::uniform_int_distribution<int> pick(0, 3);
    std::uniform_int_distribution<int> byte(allowZero ? 0 : 1, 255);
    // The array also holds its closing zero, so the last usable index is sizeof - 2.
    std::uniform_int_distribution<std::size_t> special(0, sizeof kSpecial - 2);
    std::string out;
    for (std::size_t n = length(random); n > 0; --n) {
        // pick draws 0 to 3, so about one byte in four comes from the full range and the others
        // from the special set.
        out += pick(random) == 0 ? static_cast<char>(byte(random)) : kSpecial[special(random)];
    }
    return out;
}

}  // namespace

TEST(RoundTrip, HostileNamesSaveLoadAndExchangeWithoutRunningCode)
{
    RoundTripInput input;
    input.root = "rt";
    input.names = HostileTexts();
    input.instances = HostileTexts();
    for (const std::string& text : HostileTexts()) {
        // Values are cut at their first zero byte, while names and instances keep it: "zero\0byte"
        // is used as the value "zero". Without a zero, find gives npos and substr keeps the whole
        // text.
        input.texts.push_back(text.substr(0, text.find('\0')));
    }
    input.keys = {
        "rt.s['x\"]];end;hacked=1;function g() --']",
        "rt['x\"]]; hacked = 1 --']",
        "rt[1]]; hacked = 1 --",
        "rt.x\nhacked = 1",
        "rt['a'] or (function() hacked = 1 end)()",
        "rt",
    };
    EXPECT_EQ(RunRoundTrip(input, TempFile()), "");
}

TEST(RoundTrip, HostileRootNamesSaveAndLoad)
{
    // _ENV, pcall and CONFIGS already have a meaning in a Lua script, and the other roots are no
    // identifiers, so a saved file cannot simply start its lines with the bare name.
    for (const std::string& root : {std::string("_ENV"), std::string("my \"root\"]]"), std::string("a\nb"),
                                    std::string("pcall"), std::string("CONFIGS"), std::string("x\0y", 3)}) {
        SCOPED_TRACE(root);
        RoundTripInput input;
        input.root = root;
        input.names = {"a", "b]]", "c\"'"};
        input.instances = {"1", "main"};
        input.texts = {"v1", "v\"]]2"};
        input.keys = {root + ".a", root + "['b']"};
        EXPECT_EQ(RunRoundTrip(input, TempFile()), "");
    }
}

TEST(RoundTrip, RandomNamesKeysAndValuesSurviveSaveAndLoad)
{
    // The fixed seed repeats the same inputs in every run with the same library, so the round
    // number in a failure is enough to reproduce it.
    std::mt19937 random(20261218);
    for (int round = 0; round < 150; ++round) {
        RoundTripInput input;
        // Rounds 0, 3, 6 and so on take a random root, which may be empty or hold zero bytes. The
        // keys below start with "rnd" in every round, so they fit the tree's root in the other
        // rounds.
        input.root = round % 3 == 0 ? RandomText(random, 6, true) : "rnd";
        for (int i = 0; i < 8; ++i) {
            input.names.push_back(RandomText(random, 8, true));
        }
        for (int i = 0; i < 3; ++i) {
            input.instances.push_back(RandomText(random, 6, true));
        }
        for (int i = 0; i < 4; ++i) {
            input.texts.push_back(RandomText(random, 16, false));
        }
        for (int i = 0; i < 6; ++i) {
            input.keys.push_back("rnd" + RandomText(random, 12, true));
        }
        std::string failure = RunRoundTrip(input, TempFile());
        // RunRoundTrip returns an empty text on success; the first failing round ends the test.
        ASSERT_EQ(failure, "") << "round " << round;
    }
}
