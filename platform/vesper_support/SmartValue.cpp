/*
 * Implements a value that is empty, an int, a double or a text, and converts between these on
 * request. m_kind decides what counts: for a text, m_text is the value itself, while for the other
 * kinds it is a cache of the printed form, null until c_str() or the char* conversion asks for it.
 * The object owns m_text, which comes from malloc and is released with free, and a new value drops
 * the old buffer so that no stale cache remains. Reading as a number does not throw: unreadable
 * text gives 0, and values too large for an int are clamped.
 */
#include "vesper_support/SmartValue.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace VESPERLIB {

namespace {

// Returns a malloc'd, terminated copy that the caller must release with free. Length 0 gives a
// valid empty string, not null.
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

SmartValue::SmartValue() noexcept : m_text(nullptr), m_num{0}, m_kind(Kind::Empty) {}

SmartValue::SmartValue(int value) noexcept : m_text(nullptr), m_num{value}, m_kind(Kind::Int) {}

SmartValue::SmartValue(double value) noexcept : m_text(nullptr), m_num{0}, m_kind(Kind::Double)
{
    // Braces would initialise the first member of m_num, the int, so the double is assigned
    // separately.
    m_num.d = value;
}

// Starts out empty and leaves the work to the assignment, so a null pointer gives an empty text of
// kind Text, not an Empty value.
SmartValue::SmartValue(const char* text) : m_text(nullptr), m_num{0}, m_kind(Kind::Empty)
{
    *this = text;
}

SmartValue::SmartValue(const std::string& text) : m_text(nullptr), m_num{0}, m_kind(Kind::Empty)
{
    // Measured with strlen, so the text ends at the first zero byte, as later copies and
    // comparisons also assume: a string holding "ab", a zero and "cd" is stored as "ab".
    SetText(text.c_str(), std::strlen(text.c_str()));
}

SmartValue::SmartValue(const SmartValue& other) : m_text(nullptr), m_num(other.m_num), m_kind(other.m_kind)
{
    // Only a real text is copied. A cached number text is left behind and made again when needed.
    if (other.m_kind == Kind::Text) {
        m_text = CopyText(other.m_text, std::strlen(other.m_text));
    }
}

SmartValue::SmartValue(SmartValue&& other) noexcept
    : m_text(other.m_text), m_num(other.m_num), m_kind(other.m_kind)
{
    // The buffer now belongs to this object; without the reset both destructors would free it.
    other.m_text = nullptr;
    other.m_kind = Kind::Empty;
}

SmartValue::~SmartValue() { DropText(); }

void SmartValue::DropText() noexcept
{
    std::free(m_text);
    m_text = nullptr;
}

void SmartValue::Clear() noexcept
{
    DropText();
    m_kind = Kind::Empty;
    m_num.i = 0;
}

void SmartValue::SetText(const char* text, std::size_t length)
{
    // If the copy throws, the old value is still intact, because nothing has been changed yet.
    char* copy = CopyText(text, length);  // before dropping: the text may be our own
    DropText();
    m_text = copy;
    m_kind = Kind::Text;
}

SmartValue& SmartValue::operator=(int value) noexcept
{
    DropText();
    m_kind = Kind::Int;
    m_num.i = value;
    return *this;
}

SmartValue& SmartValue::operator=(double value) noexcept
{
    DropText();
    m_kind = Kind::Double;
    m_num.d = value;
    return *this;
}

SmartValue& SmartValue::operator=(const char* text)
{
    if (text == nullptr) {
        SetText("", 0);
    } else {
        SetText(text, std::strlen(text));
    }
    return *this;
}

SmartValue& SmartValue::operator=(const std::string& text)
{
    SetText(text.c_str(), std::strlen(text.c_str()));
    return *this;
}

SmartValue& SmartValue::operator=(const SmartValue& other)
{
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

SmartValue& SmartValue::operator=(SmartValue&& other) noexcept
{
    // Without this test a self-move would free the buffer and lose the value.
    if (this != &other) {
        DropText();
        m_text = other.m_text;
        m_num = other.m_num;
        m_kind = other.m_kind;
        other.m_text = nullptr;
        other.m_kind = Kind::Empty;
    }
    return *this;
}

// Cuts towards zero, 2.9 to 2 and -2.9 to -2. Casting NaN or an out-of-range double to int is
// undefined behaviour, so those cases are settled first: NaN gives 0, the rest the nearest limit.
int SmartValue::DoubleToInt(double value) noexcept
{
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (value <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

double SmartValue::TextToDouble(const char* text) noexcept
{
    if (text == nullptr) {
        return 0.0;
    }
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text) {
        return 0.0;
    }
    return value;
}

int SmartValue::AsInt() const noexcept
{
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
        // Text that stops at one of these characters may be a fraction, exponent or hex number and
        // is read again as a double: "1.9" gives 1, "1e3" gives 1000 and "0x10" gives 16. Other
        // trailing characters are ignored, so "12abc" gives 12.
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

double SmartValue::AsDouble() const noexcept
{
    switch (m_kind) {
    case Kind::Int:
        return static_cast<double>(m_num.i);
    case Kind::Double:
        return m_num.d;
    case Kind::Text:
        return TextToDouble(m_text);
    case Kind::Empty:
        break;
    }
    return 0.0;
}

SmartValue::operator int() const noexcept { return AsInt(); }

SmartValue::operator double() const noexcept { return AsDouble(); }

std::string SmartValue::IntegerText(long long value)
{
    char buffer[24];
    // Digits are produced from the last to the first, so the buffer is filled from its end. 24
    // characters are enough for 19 digits and a sign.
    char* end = buffer + sizeof buffer;
    char* p = end;
    // Work on the magnitude as unsigned, so that the smallest value has no overflow.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    // The body runs at least once, so 0 gives "0" and not an empty string.
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *--p = '-';
    }
    return std::string(p, static_cast<std::size_t>(end - p));
}

std::string SmartValue::DoubleText(double value)
{
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char buffer[40];
    // Takes the shortest of three precisions that reads back as the same double: 0.1 passes at 15
    // digits, while 0.1 + 0.2 needs 17 and gives 0.30000000000000004.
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
    // Either a text value or a number already printed; both can be returned as they are.
    if (m_text != nullptr) {
        return;
    }
    std::string text;
    if (m_kind == Kind::Int) {
        text = IntegerText(m_num.i);
    } else if (m_kind == Kind::Double) {
        text = DoubleText(m_num.d);
    }
    // m_kind stays as it was, so a printed number is still a number and an Empty value gets an
    // empty string.
    m_text = CopyText(text.c_str(), text.size());
}

// The pointer belongs to this object and is valid until it is given a new value, moved from or
// destroyed.
const char* SmartValue::c_str() const
{
    MakeCache();
    return m_text;
}

SmartValue::operator char*()
{
    MakeCache();
    return m_text;
}

bool SmartValue::SameAs(const SmartValue& other) const noexcept
{
    // There is no conversion between kinds: int 1 and double 1.0 are different.
    if (m_kind != other.m_kind) {
        return false;
    }
    switch (m_kind) {
    case Kind::Empty:
        return true;
    case Kind::Int:
        return m_num.i == other.m_num.i;
    case Kind::Double:
        // NaN does not equal itself under ==, so two NaN values are matched explicitly.
        return m_num.d == other.m_num.d || (std::isnan(m_num.d) && std::isnan(other.m_num.d));
    case Kind::Text:
        return std::strcmp(m_text, other.m_text) == 0;
    }
    return false;
}

}  // namespace VESPERLIB
