/*
 * Decides what one modem answer means for the talk. RunCheck splits an expression into pattern,
 * message and action, compiles the pattern as a POSIX extended regex for just that call, and
 * matches it against the answer. On a match the captured groups go to BuildMessage, which fills
 * them into the message. Match and action together then choose the CheckResult that steers the
 * caller's walk through the arguments.
 */
#include "Check.h"

#include <regex.h>

#include <cstddef>
#include <cstdint>

#include "Tokenizer.h"

namespace Modemchat {

namespace {

constexpr std::size_t kMatchSlots = 64;
// Fifteen digits stay far below the uint64_t limit, so the number cannot overflow; a sixteenth
// digit is copied as ordinary text.
constexpr std::size_t kGroupDigitsMax = 15;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Ties regfree to scope, so each return path of RunCheck releases the compiled pattern. Copying is
// deleted because two owners would free the same regex_t twice.
class CompiledPattern {
public:
    explicit CompiledPattern(const std::string& pattern)
        : m_rc(regcomp(&m_re, pattern.c_str(), REG_EXTENDED)), m_ok(m_rc == 0)
    {}
    ~CompiledPattern()
    {
        if (m_ok) {
            regfree(&m_re);
        }
    }
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;
    bool ok() const { return m_ok; }
    const regex_t* get() const { return &m_re; }
    // The matcher's own words for `code` (a result of regcomp or regexec on this pattern).
    std::string ErrorText(int code) const
    {
        char text[256];
        regerror(code, &m_re, text, sizeof text);
        return text;
    }
    int compile_result() const { return m_rc; }

private:
    // Must stay declared before m_rc: members are initialised in this order, and regcomp, run to
    // initialise m_rc, writes into m_re. Declared later, its {} would wipe the compiled pattern.
    regex_t m_re{};
    int m_rc;
    bool m_ok;
};

}  // namespace

// With groups {"OK 7", "7"}, "v\1" gives "v7" and "v\5" gives "v". A backslash before a non-digit
// vanishes and the next character is treated afresh.
std::string BuildMessage(const std::string& pattern, const std::vector<std::string>& groups)
{
    std::string out;
    const std::size_t n = pattern.size();
    std::size_t i = 0;
    while (i < n) {
        if (pattern[i] != '\\') {
            out += pattern[i++];
            continue;
        }
        ++i;  // the backslash itself is never copied
        std::size_t digits = 0;
        uint64_t number = 0;
        while (digits < kGroupDigitsMax && i < n && IsDigit(pattern[i])) {
            number = number * 10 + static_cast<uint64_t>(pattern[i] - '0');
            ++digits;
            ++i;
        }
        if (digits > 0 && number < groups.size()) {
            out += groups[static_cast<std::size_t>(number)];
        }
    }
    return out;
}

CheckResult RunCheck(const std::string& expression, const std::string& answer, std::string* message,
                     std::string* why)
{
    auto fail = [&](const std::string& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return CheckResult::kError;
    };
    const std::vector<std::string> parts = SplitTalkText(expression);
    if (parts.empty()) {
        return CheckResult::kNextCheck;
    }

    CompiledPattern pattern(parts[0]);
    if (!pattern.ok()) {
        return fail("bad regular expression in '" + expression +
                    "': " + pattern.ErrorText(pattern.compile_result()));
    }
    regmatch_t slots[kMatchSlots];
    const int rc = regexec(pattern.get(), answer.c_str(), kMatchSlots, slots, 0);
    // REG_NOMATCH is an ordinary outcome that the action part still has to judge; other non-zero
    // codes are matcher failures.
    if (rc != 0 && rc != REG_NOMATCH) {
        return fail("matching '" + expression + "' failed: " + pattern.ErrorText(rc));
    }
    const bool matched = rc == 0;

    if (matched && parts.size() >= 2) {
        std::vector<std::string> groups;
        for (const regmatch_t& slot : slots) {
            if (slot.rm_so < 0) {
                break;
            }
            groups.push_back(answer.substr(static_cast<std::size_t>(slot.rm_so),
                                           static_cast<std::size_t>(slot.rm_eo - slot.rm_so)));
        }
        *message += BuildMessage(parts[1], groups);
    }

    // Without an action part the check behaves as if it were "-".
    if (parts.size() < 3) {
        return matched ? CheckResult::kNextTalk : CheckResult::kNextCheck;
    }
    const std::string& action = parts[2];
    if (action == "+") {
        return CheckResult::kNextCheck;
    }
    if (action == "-") {
        return matched ? CheckResult::kNextTalk : CheckResult::kNextCheck;
    }
    if (action == ".") {
        return CheckResult::kEndTalk;
    }
    return fail("unknown action '" + action + "' in '" + expression + "'");
}

}  // namespace Modemchat
