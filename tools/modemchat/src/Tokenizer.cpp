/*
 * Cuts a talk text into tokens at each unescaped slash and turns backslash escapes into bytes, in
 * one pass from left to right. Finished tokens collect in a list while the current one grows.
 * Whether that list is still empty decides how digit escapes are read, so the same escape can give
 * different bytes before and after the first slash.
 */
#include "Tokenizer.h"

#include <cstddef>

namespace Modemchat {

namespace {

constexpr std::size_t kOctalDigitsMax = 3;  // three octal digits cover every byte value
constexpr std::size_t kHexDigitsMax = 2;

bool IsOctal(char c)
{
    return c >= '0' && c <= '7';
}

// Gives -1 for anything but a hex digit, which is what ends the digit loop of "\x".
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::vector<std::string> SplitTalkText(const std::string& text)
{
    std::vector<std::string> tokens;
    std::string current;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '/') {
            // Pushed even when empty, so "a//b" gives "a", "" and "b"; only an empty last token is
            // left out, so "a/" gives just "a".
            tokens.push_back(current);
            current.clear();
            ++i;
            continue;
        }
        if (c != '\\') {
            current += c;
            ++i;
            continue;
        }
        if (i + 1 == n) {
            break;  // a lone backslash at the very end is dropped
        }
        const char e = text[i + 1];
        i += 2;
        switch (e) {
        case 'a':
            current += '\a';
            break;
        case 'b':
            current += '\b';
            break;
        case 'n':
            current += '\n';
            break;
        case 'r':
            current += '\r';
            break;
        case 't':
            current += '\t';
            break;
        case 'x': {
            unsigned value = 0;
            std::size_t digits = 0;
            // Stops after two digits: "\x414" is the byte 0x41 followed by a plain "4".
            while (digits < kHexDigitsMax && i < n && HexValue(text[i]) >= 0) {
                value = value * 16 + static_cast<unsigned>(HexValue(text[i]));
                ++digits;
                ++i;
            }
            // "\x" with no digit is a zero byte, except at the very end where it is nothing.
            if (digits > 0 || i < n) {
                current += static_cast<char>(value & 0xFFu);
            }
            break;
        }
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
            // In the first token "\101" is 64 + 0 + 1 = 65, the letter A. After a slash the
            // backslash and digit are kept, and "01" follows as ordinary text.
            if (tokens.empty()) {
                unsigned value = static_cast<unsigned>(e - '0');
                std::size_t digits = 1;
                while (digits < kOctalDigitsMax && i < n && IsOctal(text[i])) {
                    value = value * 8 + static_cast<unsigned>(text[i] - '0');
                    ++digits;
                    ++i;
                }
                // Three digits reach 511, so only the low eight bits are kept: "\777" gives 255.
                current += static_cast<char>(value & 0xFFu);
            } else {
                current += '\\';
                current += e;
            }
            break;
        case '8':
        case '9':
            if (!tokens.empty()) {
                current += '\\';
            }
            current += e;
            break;
        default:
            current += e;  // also "\/" and "\\"
            break;
        }
    }
    if (!current.empty()) {
        tokens.push_back(current);
    }
    return tokens;
}

}  // namespace Modemchat
