// Checks of a modem answer: "regular-expression/message/action".
#pragma once

#include <string>
#include <vector>

namespace Modemchat {

enum class CheckResult { kError, kEndTalk, kNextTalk, kNextCheck };

// Runs the check `expression` against `answer`. On a match with a message part, the built
// message is appended to `*message` (it is to be printed as it is, no newline added).
// Errors: the expression does not compile, the matcher fails, the action is unknown; then
// `*why` (when given) says which, in a few words.
CheckResult RunCheck(const std::string& expression, const std::string& answer, std::string* message,
                     std::string* why = nullptr);

// Copies `pattern`, replacing "\<1 to 15 digits>" by the group with that number (nothing
// when there is none) and dropping any other backslash.
std::string BuildMessage(const std::string& pattern, const std::vector<std::string>& groups);

}  // namespace Modemchat
