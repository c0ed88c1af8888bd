// libFuzzer target: a command line of options and talk items (--say, -e) against the
// answers a modem gives, walked the way the program walks them, without a port. The talk
// strings and check expressions come from the caller, the answers from whatever is on the
// serial line.
//
// Input: the arguments, each ended by a zero byte; an empty argument (two zero bytes in a
// row) ends them, and the rest are the answers, one for each --say in turn, again ended by
// zero bytes (an answer never holds one: the reader stops there). Any failed check aborts,
// so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Check.h"
#include "Options.h"
#include "Talk.h"
#include "Tokenizer.h"
#include "vesper_testsupport/FuzzCheck.h"

using namespace Modemchat;
using VesperTest::FuzzCheck;

namespace {

std::vector<std::string> Split(const std::uint8_t* data, std::size_t size, std::size_t* at,
                               bool stop_at_empty)
{
    std::vector<std::string> parts;
    std::string current;
    while (*at < size) {
        const char c = static_cast<char>(data[(*at)++]);
        if (c != '\0') {
            current += c;
            continue;
        }
        if (current.empty() && stop_at_empty) {
            break;
        }
        parts.push_back(current);
        current.clear();
    }
    if (!current.empty()) {
        parts.push_back(current);
    }
    return parts;
}

// A talk string: every escape gives one byte for at least two, a separator none.
void CheckTalkText(const std::string& text)
{
    const std::vector<std::string> tokens = SplitTalkText(text);
    std::size_t bytes = 0;
    for (const std::string& token : tokens) {
        bytes += token.size();
    }
    std::size_t separators = 0;
    for (char c : text) {
        separators += c == '/' ? 1 : 0;
    }
    FuzzCheck(bytes <= text.size(), "the tokens are longer than the text");
    FuzzCheck(tokens.size() <= separators + 1, "more tokens than separators allow");
}

// glibc's regcomp copies the pattern's tree for every repetition, so its memory grows with
// the product of stacked and nested repetition counts ("O++++++++++++++++++++" or
// "a{99}{99}{99}" take gigabytes; ".*" and eleven "+" already take seconds under the
// sanitizers). A check expression is the caller's own text; patterns
// whose product of repetition factors (2 for * + ?, n + 2 for bounds up to n) is above this are
// left out here, all others are checked.
constexpr double kRepetitionProductMax = 128;

bool RegcompStaysSmall(const std::string& expression)
{
    const std::vector<std::string> parts = SplitTalkText(expression);
    if (parts.empty()) {
        return true;
    }
    const std::string& pattern = parts[0];
    double product = 1;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*' || c == '+' || c == '?') {
            product *= 2;
        } else if (c == '{') {
            double number = 0;
            double largest = 0;
            for (std::size_t j = i + 1; j < pattern.size() && pattern[j] != '}'; ++j) {
                number = pattern[j] >= '0' && pattern[j] <= '9' ? number * 10 + (pattern[j] - '0') : 0;
                largest = number > largest ? number : largest;
            }
            product *= largest + 2;  // an open bound ({n,}) is n copies and a star
        }
        if (product > kRepetitionProductMax) {
            return false;
        }
    }
    return true;
}

// One check against an answer: an error says why, anything else leaves `why` alone; a
// message is only ever appended.
CheckResult CheckOne(const std::string& expression, const std::string& answer)
{
    std::string message = "kept:";
    std::string why;
    const CheckResult result = RunCheck(expression, answer, &message, &why);
    FuzzCheck(message.compare(0, 5, "kept:") == 0, "the message lost what it held");
    if (result == CheckResult::kError) {
        FuzzCheck(!why.empty(), "an error without its reason");
    } else {
        FuzzCheck(why.empty(), "a reason without an error");
    }
    // The same check on the same answer decides the same way.
    std::string again;
    FuzzCheck(RunCheck(expression, answer, &again) == result, "a check decided differently on a second run");
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t at = 0;
    std::vector<std::string> args = Split(data, size, &at, true);
    const std::vector<std::string> answers = Split(data, size, &at, false);
    args.insert(args.begin(), "modemchat");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    Options options;
    int talk_start = -1;
    const OptionsOutcome outcome = ParseOptions(argc, argv.data(), &options, &talk_start);
    if (outcome == OptionsOutcome::kHelp || outcome == OptionsOutcome::kVersion) {
        return 0;
    }
    FuzzCheck(talk_start >= 1 && talk_start <= argc, "the talk starts outside the arguments");
    if (outcome == OptionsOutcome::kMissingValue) {
        FuzzCheck(talk_start == argc - 1 && argv[talk_start][0] == '-',
                  "a missing value that is not the last option");
        return 0;
    }
    const int timeout_ms = TimeoutMs(options.timeout_s);
    FuzzCheck((options.timeout_s >= 0) == (timeout_ms >= 0), "the timeout changed its sign");

    // The talk part: each --say is answered by the next answer, then its checks run.
    std::size_t answered = 0;
    int i = talk_start;
    while (i + 1 < argc && std::strcmp(argv[i], "--say") == 0) {
        CheckTalkText(argv[i + 1]);
        std::string answer = answered < answers.size() ? answers[answered] : std::string();
        ++answered;
        if (answer.size() > kAnswerMax) {
            answer.resize(kAnswerMax);
        }
        i += 2;
        bool next_talk = false;
        while (!next_talk && i + 1 < argc && std::strcmp(argv[i], "-e") == 0) {
            if (!RegcompStaysSmall(argv[i + 1])) {
                return 0;
            }
            const CheckResult result = CheckOne(argv[i + 1], answer);
            i += 2;
            if (result == CheckResult::kError || result == CheckResult::kEndTalk) {
                return 0;
            }
            next_talk = result == CheckResult::kNextTalk;
        }
        while (i < argc && std::strcmp(argv[i], "--say") != 0) {
            ++i;
        }
    }
    return 0;
}
