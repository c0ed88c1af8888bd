// The module's one door to the support library: every use of SmartValue beyond its
// interface, and the table conversions at a stack slot, go through here. Written only with
// what the library promises (default construction, copy, assignment from int, double,
// std::string and SmartValue, the three conversions, IsInt and IsDouble, VL_LOG and the two
// LuaRef conversions), so the module builds and behaves the same against the real library.
//
// The readers are inline: they sit on the property read and write paths.
#pragma once

#include <map>
#include <string>

#include "vesper_support/SmartValue.h"

struct lua_State;

namespace VESPERLIB {
namespace Prefvault {

using ParameterMap = std::map<std::string, SmartValue>;

inline int IntOf(const SmartValue& value)
{
    return static_cast<int>(value);
}
inline double DoubleOf(const SmartValue& value)
{
    return static_cast<double>(value);
}

// Neither an integer nor a double: the library's text (or an empty value, which reads as "").
inline bool IsText(const SmartValue& value)
{
    return !value.IsInt() && !value.IsDouble();
}

// The content as text. The library hands its text out through a non-const conversion
// (it may build the text form of a number on demand); the values given here are never
// const objects, only reached through const references. The pointer stays valid until the
// value next changes.
inline const char* Text(const SmartValue& value)
{
    return static_cast<char*>(const_cast<SmartValue&>(value));
}
inline std::string StringOf(const SmartValue& value)
{
    return std::string(Text(value));
}

// A null text is kept as the empty text.
inline void SetText(SmartValue& value, const char* text)
{
    value = std::string(text != nullptr ? text : "");
}

// Values built through assignment, for maps and tests (the library has no converting
// constructors).
inline SmartValue ValueOf(int number)
{
    SmartValue value;
    value = number;
    return value;
}
inline SmartValue ValueOf(double number)
{
    SmartValue value;
    value = number;
    return value;
}
inline SmartValue ValueOf(const std::string& text)
{
    SmartValue value;
    value = text;
    return value;
}
inline SmartValue ValueOf(const char* text)
{
    SmartValue value;
    SetText(value, text);
    return value;
}

// Text forms of numbers: integers in decimal, doubles in the shortest form that reads
// back as the same double ("inf", "-inf", "nan" for the special values).
std::string IntegerText(long long value);
std::string DoubleText(double value);

// The library's table conversions for a table at a stack slot (it takes LuaRef handles).
// A value that is not a table adds nothing, or receives nothing. Leave the stack as it was.
void TableToParameters(lua_State* L, int index, ParameterMap& out);
void ParametersToTable(lua_State* L, ParameterMap& in, int index);

}  // namespace Prefvault
}  // namespace VESPERLIB
