// SmartValue: the variant value of the support library. It holds nothing (empty), an
// integer, a double or a text, and converts its content to any of the three on demand.
//
// Conversions (the same everywhere the value is used):
//   integer -> double   exact
//   double  -> integer  truncation toward zero, saturated to the int range, NaN gives 0
//   text    -> number   the longest numeric prefix (strtod: decimal, exponent, hex, inf, nan);
//                       no number at all gives 0
//   number  -> text     integers in decimal; doubles in the shortest form that reads back as
//                       the same double ("inf", "-inf" and "nan" for infinities and not-a-number)
//   empty               reads as 0, 0.0 and the empty text, and counts as a text
//
// Texts are C strings: an embedded NUL byte ends them.
#pragma once

#include <cstdint>
#include <string>

namespace VESPERLIB {

class SmartValue {
public:
    SmartValue() noexcept;
    SmartValue(int value) noexcept;
    SmartValue(double value) noexcept;
    SmartValue(const char* text);
    SmartValue(const std::string& text);
    SmartValue(const SmartValue& other);
    SmartValue(SmartValue&& other) noexcept;
    ~SmartValue();

    SmartValue& operator=(int value) noexcept;
    SmartValue& operator=(double value) noexcept;
    SmartValue& operator=(const char* text);
    SmartValue& operator=(const std::string& text);
    SmartValue& operator=(const SmartValue& other);
    SmartValue& operator=(SmartValue&& other) noexcept;

    operator int() const noexcept;
    operator double() const noexcept;
    // The content as text. The pointer stays valid until the value is next changed.
    operator char*();
    const char* c_str() const;

    bool IsInt() const noexcept { return m_kind == Kind::Int; }
    bool IsDouble() const noexcept { return m_kind == Kind::Double; }
    bool IsEmpty() const noexcept { return m_kind == Kind::Empty; }
    bool IsText() const noexcept { return m_kind == Kind::Text || m_kind == Kind::Empty; }

    int AsInt() const noexcept;
    double AsDouble() const noexcept;
    std::string AsString() const { return std::string(c_str()); }

    // Same kind and same content (texts byte-wise; NaN equals NaN).
    bool SameAs(const SmartValue& other) const noexcept;

    void Clear() noexcept;

    // Text forms shared with the code that writes numbers for Lua to read back.
    static std::string IntegerText(long long value);
    static std::string DoubleText(double value);
    // Conversions used by the value itself, exposed for callers that convert raw data.
    static int DoubleToInt(double value) noexcept;
    static double TextToDouble(const char* text) noexcept;

private:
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
