// Splitting of talk strings and check expressions into their "/"-separated tokens, with
// the backslash escapes of the talk language.
#pragma once

#include <string>
#include <vector>

namespace Modemchat {

// "AT\r/d/AT+CSQ\r" gives {"AT<CR>", "d", "AT+CSQ<CR>"}; "a//b/" gives {"a", "", "b"}.
// Numeric escapes (\0oo octal, at most 3 digits, first token only; \xXX hexadecimal) give
// one byte each. After the first token a backslash before a digit is kept with the digit,
// so that the message part of a check keeps its group references (\1).
std::vector<std::string> SplitTalkText(const std::string& text);

}  // namespace Modemchat
