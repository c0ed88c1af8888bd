/*
 * Stores a number in a union and a text in a malloc'd buffer, with m_kind telling which one
 * counts. The same buffer doubles as a cache for the text form of a number, which MakeCache fills
 * on first request without changing the kind. Assignments therefore free the buffer before storing
 * a number, or a stale text would be returned later. Conversions branch on the kind and leave the
 * parsing, clamping and formatting to the SupportInternal helpers.
 */
#include "vesper_support/SmartValue.h"

#include "Internal.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace VESPERLIB {

namespace {

// The copy comes from malloc because DropText releases it with free. The caller owns it, and a
// failed allocation throws.
char* CopyText(const char* text, std::size_t length)
{
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    if (length != 0) {
        std::memcpy(copy, text, length);
    }
    copy[length] = '\0';
    return copy;
}

}  // namespace

SmartValue::SmartValue() : m_text(nullptr), m_num{0}, m_kind(Kind::Empty) {}

// A number's cached text is not copied; the new value starts with a null m_text and builds its own
// when asked. A text gets its own buffer, so the two values can be destroyed independently.
SmartValue::SmartValue(const SmartValue& other) : m_text(nullptr), m_num(other.m_num), m_kind(other.m_kind)
{
    if (other.m_kind == Kind::Text) {
        m_text = CopyText(other.m_text, std::strlen(other.m_text));
    }
}

SmartValue::~SmartValue()
{
    DropText();
}

void SmartValue::DropText() noexcept
{
    std::free(m_text);
    m_text = nullptr;
}

void SmartValue::SetText(const char* text, std::size_t length)
{
    // If this allocation throws, the old content is still in place.
    char* copy = CopyText(text, length);  // before dropping: the text may be our own
    DropText();
    m_text = copy;
    m_kind = Kind::Text;
}

SmartValue& SmartValue::operator=(int value)
{
    DropText();
    m_kind = Kind::Int;
    m_num.i = value;
    return *this;
}

SmartValue& SmartValue::operator=(double value)
{
    DropText();
    m_kind = Kind::Double;
    m_num.d = value;
    return *this;
}

void SmartValueAccess::SetText(SmartValue& value, const char* text)
{
    if (text == nullptr) {
        value.SetText("", 0);
    } else {
        value.SetText(text, std::strlen(text));
    }
}

SmartValue& SmartValue::operator=(const std::string& text)
{
    // The length comes from strlen rather than size(), so a string holding "ab", a NUL and "cd" is
    // stored as "ab".
    SetText(text.c_str(), std::strlen(text.c_str()));
    return *this;
}

SmartValue& SmartValue::operator=(const SmartValue& other)
{
    // Without this test, assigning a number to itself would free its cached text and leave
    // pointers handed out earlier dangling.
    if (this == &other) {
        return *this;
    }
    if (other.m_kind == Kind::Text) {
        SetText(other.m_text, std::strlen(other.m_text));
    } else {
        DropText();
        m_kind = other.m_kind;
        m_num = other.m_num;
    }
    return *this;
}

int SupportInternal::DoubleToInt(double value) noexcept
{
    if (std::isnan(value)) {
        return 0;
    }
    // Range checks come before the cast, since casting an out-of-range double to int is undefined.
    // 3e9 gives INT_MAX, and -2.9 passes both checks and becomes -2.
    if (value >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (value <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

double SupportInternal::TextToDouble(const char* text) noexcept
{
    if (text == nullptr) {
        return 0.0;
    }
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // strtod leaves end at the start when it finds no number, as with "abc" or an empty text.
    if (end == text) {
        return 0.0;
    }
    return value;
}

SmartValue::operator int() const
{
    using SupportInternal::DoubleToInt;
    using SupportInternal::TextToDouble;
    switch (m_kind) {
    case Kind::Int:
        return m_num.i;
    case Kind::Double:
        return DoubleToInt(m_num.d);
    case Kind::Text: {
        // Integers are read exactly (strtod would be exact too up to 2^53, but an integer
        // text is the common case and strtoll says so directly).
        char* end = nullptr;
        long long whole = std::strtoll(m_text, &end, 10);
        // A stop at one of these characters means strtoll may have read only part of the number:
        // it gets 1 from "1e3" and 0 from "0x10", where strtod gives 1000 and 16. "12abc" stops at
        // 'a' and is taken as 12 at once. With no digits read, as for ".5" or "inf", strtod
        // decides too.
        if (end != m_text && *end != '.' && *end != 'e' && *end != 'E' && *end != 'x' && *end != 'X') {
            if (whole > INT_MAX) {
                return INT_MAX;
            }
            if (whole < INT_MIN) {
                return INT_MIN;
            }
            return static_cast<int>(whole);
        }
        return DoubleToInt(TextToDouble(m_text));
    }
    case Kind::Empty:
        break;
    }
    return 0;
}

SmartValue::operator double() const
{
    switch (m_kind) {
    case Kind::Int:
        return static_cast<double>(m_num.i);
    case Kind::Double:
        return m_num.d;
    case Kind::Text:
        return SupportInternal::TextToDouble(m_text);
    case Kind::Empty:
        break;
    }
    return 0.0;
}

std::string SupportInternal::IntegerText(long long value)
{
    // Digits are written from the end backwards; the longest result, the smallest long long, takes
    // 20 characters.
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* p = end;
    // Work on the magnitude as unsigned, so that the smallest value has no overflow.
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    // Tests at the bottom so that 0 still yields one digit.
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *--p = '-';
    }
    return std::string(p, static_cast<std::size_t>(end - p));
}

std::string SupportInternal::DoubleText(double value)
{
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char buffer[40];
    // Takes the first precision that reads back equal: 0.1 passes at 15 digits as "0.1", while 0.1
    // + 0.2 needs 17 and gives "0.30000000000000004". 17 digits are enough for any finite IEEE
    // double.
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) {
            break;
        }
    }
    return buffer;
}

void SmartValue::MakeCache() const
{
    // A text leaves here, as its m_text is never null; so does a number whose cache is already
    // built.
    if (m_text != nullptr) {
        return;
    }
    std::string text;
    if (m_kind == Kind::Int) {
        text = SupportInternal::IntegerText(m_num.i);
    } else if (m_kind == Kind::Double) {
        text = SupportInternal::DoubleText(m_num.d);
    }
    m_text = CopyText(text.c_str(), text.size());
}

const char* SmartValueAccess::Text(const SmartValue& value)
{
    value.MakeCache();
    return value.m_text;
}

SmartValue::operator char*()
{
    MakeCache();
    return m_text;
}

bool SmartValueAccess::SameAs(const SmartValue& a, const SmartValue& b) noexcept
{
    using Kind = SmartValue::Kind;
    // Kinds are compared before content, so integer 5 and double 5.0 differ. Cached texts play no
    // part.
    if (a.m_kind != b.m_kind) {
        return false;
    }
    switch (a.m_kind) {
    case Kind::Empty:
        return true;
    case Kind::Int:
        return a.m_num.i == b.m_num.i;
    case Kind::Double:
        return a.m_num.d == b.m_num.d || (std::isnan(a.m_num.d) && std::isnan(b.m_num.d));
    case Kind::Text:
        return std::strcmp(a.m_text, b.m_text) == 0;
    }
    return false;
}

}  // namespace VESPERLIB
