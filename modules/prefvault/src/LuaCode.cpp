#include "LuaCode.h"

#include <cmath>
#include <cstring>

namespace VESPERLIB {
namespace LuaCode {

namespace {

// IsIdentifier looks here only for names of 2 to 8 lower-case letters, the span from "do" to
// "function". A word outside that span would need the length test there widened too.
const char* const kReserved[] = {
    "and", "break", "do",  "else", "elseif", "end",    "false",  "for",  "function", "goto",  "if",
    "in",  "local", "nil", "not",  "or",     "repeat", "return", "then", "true",     "until", "while",
};

// Fixed ranges keep the answer independent of the C locale. Bytes from 0x80 up are refused, so a
// UTF-8 name is written as a bracketed literal.
bool IsNameStart(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// The argument must be unsigned: as a negative char, a UTF-8 byte such as 0xC3 would count as
// below 0x20 and be escaped.
bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// The escaped double-quoted form, exact for every byte: a backslash, the double quote and
// every control byte are escapes, so nothing inside can close the literal or start code.
std::string EscapedLiteral(const char* text, std::size_t size)
{
    std::string out;
    out.reserve(size + 2);
    out += '"';
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (IsControl(c)) {
                // Always three digits, so a following digit cannot join the escape.
                char escape[5];
                // Lua's numeric escapes are decimal: byte 27 gives the digits 0, 2, 7 and so \027,
                // byte 127 gives \127.
                escape[0] = '\\';
                escape[1] = static_cast<char>('0' + c / 100);
                escape[2] = static_cast<char>('0' + (c / 10) % 10);
                escape[3] = static_cast<char>('0' + c % 10);
                escape[4] = '\0';
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

// Measures up to the first zero byte, so a text that may hold zero bytes has to use the overload
// with a size.
std::string EscapedLiteral(const char* text)
{
    return EscapedLiteral(text, std::strlen(text));
}

// A long bracket whose closing sequence cannot occur early. Level 1 is the usual form.
std::string LongBracketLiteral(const std::string& text)
{
    // The loop ends because a finite text can hold only so many closing sequences. The text a]=]b
    // contains the level 1 closing, so it is written at level 2 as [==[a]=]b]==].
    for (std::size_t level = 1;; ++level) {
        std::string equals(level, '=');
        std::string closing = "]" + equals + "]";
        std::string tail = "]" + equals;
        // A text ending in "]=" would join the first "]" of the closing: x]= followed by ]=] reads
        // as closed right after the x. Searching the text alone would miss this.
        bool endsWithTail =
            text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        if (text.find(closing) == std::string::npos && !endsWithTail) {
            return "[" + equals + "[" + text + closing;
        }
    }
}

}  // namespace

// Picks the most readable form that is still exact: one pass notes which special characters occur,
// then the forms are tried in order. Null is taken as the empty text, and both give a pair of
// double quotes.
std::string TextLiteral(const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    bool hasDouble = false;
    bool hasSingle = false;
    bool hasBracket = false;
    bool hasLineFeed = false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        unsigned char c = *p;
        // Tested before IsControl because a line feed is a control byte too; the other way round,
        // a text of several lines would end up escaped and never reach the long bracket.
        if (c == '\n') {
            hasLineFeed = true;
        } else if (c == '\\' || IsControl(c)) {
            // Backslashes are escapes in quoted forms; carriage returns and a leading line
            // feed are changed by Lua inside long brackets: only the escaped form is exact.
            return EscapedLiteral(text);
        } else if (c == '"') {
            hasDouble = true;
        } else if (c == '\'') {
            hasSingle = true;
        } else if (c == ']') {
            hasBracket = true;
        }
    }
    if (hasLineFeed) {
        if (text[0] == '\n') {
            return EscapedLiteral(text);
        }
        // Goes straight to level 1, [=[...]=], even for a text without any "]".
        return LongBracketLiteral(text);
    }
    // Double quotes win when possible: it's becomes "it's", while say "x" moves on to the
    // single-quoted form.
    if (!hasDouble) {
        return std::string("\"") + text + "\"";
    }
    if (!hasSingle) {
        return std::string("'") + text + "'";
    }
    // Without a "]" in the text, nothing can form the closing "]]" early, either alone or together
    // with the closing itself.
    if (!hasBracket) {
        return std::string("[[") + text + "]]";
    }
    return LongBracketLiteral(text);
}

std::string QuotedLiteral(const std::string& text)
{
    return EscapedLiteral(text.data(), text.size());
}

std::string KeyIndex(const std::string& text)
{
    return "[" + QuotedLiteral(text) + "]";
}

std::string IntegerLiteral(long long value)
{
    return Prefvault::IntegerText(value);
}

std::string DoubleLiteral(double value)
{
    // Lua has no numeral for not-a-number or the infinities, so they are written as divisions that
    // yield them; these cases must be gone before the digits are formatted.
    if (std::isnan(value)) {
        return "(0/0)";
    }
    if (std::isinf(value)) {
        return value > 0 ? "(1/0)" : "(-1/0)";
    }
    std::string text = Prefvault::DoubleText(value);
    // 3 becomes 3.0, because Lua versions with an integer subtype would read a bare 3 as an
    // integer. Texts such as 0.5 or 1e+20 are floats already and stay as they are.
    if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string ValueLiteral(const SmartValue& value)
{
    if (value.IsInt()) {
        return IntegerLiteral(Prefvault::IntOf(value));
    }
    if (value.IsDouble()) {
        return DoubleLiteral(Prefvault::DoubleOf(value));
    }
    return TextLiteral(Prefvault::Text(value));
}

// Decides whether a name may stand bare in generated source. An empty name, a leading digit or a
// reserved word gives false, and the callers then use the bracketed form.
bool IsIdentifier(const std::string& name)
{
    if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!IsNameStart(u) && !IsDigit(u)) {
            return false;
        }
    }
    // Reserved words are 2 to 8 lower-case letters.
    if (name.size() < 2 || name.size() > 8) {
        return true;
    }
    // Reserved words match by exact case, so a single capital, digit or underscore settles it:
    // "End" and "end_" are usable names.
    for (char c : name) {
        if (c < 'a' || c > 'z') {
            return true;
        }
    }
    for (const char* word : kReserved) {
        if (name == word) {
            return false;
        }
    }
    return true;
}

// Checks the shape only: "007" passes, and so does a lone "-", which ParseItemPath and
// IsCanonicalInteger refuse themselves.
bool IsNumericName(const std::string& name)
{
    if (name.empty()) {
        return false;
    }
    unsigned char first = static_cast<unsigned char>(name[0]);
    if (!IsDigit(first) && first != '-') {
        return false;
    }
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (!IsDigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

bool IsCanonicalInteger(const std::string& name)
{
    if (!IsNumericName(name)) {
        return false;
    }
    std::size_t start = name[0] == '-' ? 1 : 0;
    std::size_t digits = name.size() - start;
    // Eighteen digits stay below the 64-bit limit of about 9.22e18, while some numbers of nineteen
    // digits exceed it and Lua would read them as floats. A lone "-" leaves zero digits.
    if (digits == 0 || digits > 18) {
        return false;
    }
    // "0" passes; "-0", "05" and "-05" fail, since Lua would turn them back into a different text.
    if (name[start] == '0') {
        return digits == 1 && start == 0;  // "0" only
    }
    return true;
}

namespace {

// A double quote or a "]" may stay, as neither ends a single-quoted literal.
bool SafeInQuotes(const std::string& name)
{
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\' || IsControl(u)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseItemPath(const std::string& key, std::vector<PathStep>& steps)
{
    steps.clear();
    std::size_t pos = 0;
    const std::size_t size = key.size();
    auto readName = [&](std::string& out) {
        std::size_t start = pos;
        if (pos >= size || !IsNameStart(static_cast<unsigned char>(key[pos]))) {
            return false;
        }
        while (pos < size && (IsNameStart(static_cast<unsigned char>(key[pos])) ||
                              IsDigit(static_cast<unsigned char>(key[pos])))) {
            ++pos;
        }
        out.assign(key, start, pos - start);
        return true;
    };

    PathStep root{PathStep::Root, {}};
    if (!readName(root.name)) {
        return false;
    }
    steps.push_back(root);
    while (pos < size) {
        if (key[pos] == '.') {
            ++pos;
            PathStep step{PathStep::Member, {}};
            if (!readName(step.name)) {
                return false;
            }
            steps.push_back(step);
        } else if (key[pos] == '[') {
            ++pos;
            if (pos < size && key[pos] == '\'') {
                ++pos;
                std::size_t close = key.find("']", pos);
                if (close == std::string::npos) {
                    return false;
                }
                PathStep step{PathStep::Key, key.substr(pos, close - pos)};
                if (step.name.empty() || !SafeInQuotes(step.name)) {
                    return false;
                }
                pos = close + 2;
                steps.push_back(step);
            } else {
                std::size_t close = key.find(']', pos);
                if (close == std::string::npos) {
                    return false;
                }
                PathStep step{PathStep::Index, key.substr(pos, close - pos)};
                if (!IsNumericName(step.name) || step.name == "-") {
                    return false;
                }
                pos = close + 1;
                steps.push_back(step);
            }
        } else {
            return false;
        }
    }
    return true;
}

std::string RootExpression(const std::string& rootName)
{
    // "_ENV" as a plain name would be the chunk's environment itself, not the global.
    if (IsIdentifier(rootName) && rootName != "_ENV") {
        return rootName;
    }
    // A global whose name cannot stand bare is reached through the environment table: "my cfg"
    // gives _ENV["my cfg"].
    return "_ENV" + KeyIndex(rootName);
}

std::string MemberExpression(const std::string& name)
{
    if (IsIdentifier(name)) {
        return "." + name;
    }
    return KeyIndex(name);
}

// Only a canonical integer may go unquoted: "3" gives [3], but "03" gives ['03'], because [03]
// would index with the integer 3.
std::string InstanceExpression(const std::string& name)
{
    if (IsCanonicalInteger(name)) {
        return "[" + name + "]";
    }
    if (SafeInQuotes(name) && name.find('\n') == std::string::npos) {
        // No quote, backslash or control byte inside: the single quotes cannot end early.
        return "['" + name + "']";
    }
    return KeyIndex(name);
}

}  // namespace LuaCode
}  // namespace VESPERLIB
