// SmartValue: the variant value of the support library. It holds nothing (empty), an
// integer, a double or a text, and converts its content to any of the three on demand.
//
// This header is the library's interface and nothing more: a module built against the
// real library sees the same members. Conversions (the same everywhere the value is used):
//   integer -> double   exact
//   double  -> integer  truncation toward zero, saturated to the int range, NaN gives 0
//   text    -> number   the longest numeric prefix (strtod: decimal, exponent, hex, inf, nan);
//                       no number at all gives 0
//   number  -> text     integers in decimal; doubles in the shortest form that reads back as
//                       the same double ("inf", "-inf" and "nan" for infinities and not-a-number)
//   empty               reads as 0, 0.0 and the empty text, and is neither an integer nor a
//                       double (that is, a text)
//
// Texts are C strings: an embedded NUL byte ends them.
#pragma once

#include <cstdint>
#include <string>

namespace VESPERLIB {

class SmartValue {
public:
    SmartValue();
    SmartValue(const SmartValue& other);
    ~SmartValue();

    SmartValue& operator=(int value);
    SmartValue& operator=(double value);
    SmartValue& operator=(const std::string& text);
    SmartValue& operator=(const SmartValue& other);

    operator int() const;
    operator double() const;
    // The content as text. The pointer stays valid until the value is next changed.
    operator char*();

    // Neither means a text.
    bool IsInt() const { return m_kind == Kind::Int; }
    bool IsDouble() const { return m_kind == Kind::Double; }

private:
    // The stand-in's own helpers and tests reach the content through this (src/Internal.h).
    friend struct SmartValueAccess;

    enum class Kind : std::uint8_t { Empty, Int, Double, Text };

    void SetText(const char* text, std::size_t length);
    void DropText() noexcept;
    void MakeCache() const;

    // For texts the content; for numbers a text form built on first request.
    mutable char* m_text;
    union {
        int i;
        double d;
    } m_num;
    Kind m_kind;
};

}  // namespace VESPERLIB
