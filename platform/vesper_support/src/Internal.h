// The stand-in's own helpers: what its sources share and its tests check, beyond the
// library's interface. Nothing outside platform/vesper_support includes this header (its
// folder is not on any other target's include path).
#pragma once

#include <map>
#include <string>

#include "vesper_support/Parameters.h"
#include "vesper_support/SmartValue.h"

namespace VESPERLIB {

// The content of a value beyond its interface.
struct SmartValueAccess {
    static bool IsEmpty(const SmartValue& value) noexcept { return value.m_kind == SmartValue::Kind::Empty; }
    // The content as text; the pointer stays valid until the value is next changed.
    static const char* Text(const SmartValue& value);
    // A null text is kept as the empty text; the text may be the value's own.
    static void SetText(SmartValue& value, const char* text);
    // Same kind and same content (texts byte-wise; NaN equals NaN).
    static bool SameAs(const SmartValue& a, const SmartValue& b) noexcept;
};

namespace SupportInternal {

// Text forms of numbers, as SmartValue writes them.
std::string IntegerText(long long value);
std::string DoubleText(double value);
// Conversions used by SmartValue.
int DoubleToInt(double value) noexcept;
double TextToDouble(const char* text) noexcept;

}  // namespace SupportInternal

namespace LuaBinding {

// The conversions on a table at a stack slot; the LuaRef forms of Parameters.h push the
// table and call these.
int LuaTableToParameters(lua_State* L, int index, std::map<std::string, SmartValue>& out);
void ParametersToLuaTable(lua_State* L, const std::map<std::string, SmartValue>& in, int index);
// Pushes one value as a Lua value.
void PushSmartValue(lua_State* L, const SmartValue& value);

}  // namespace LuaBinding
}  // namespace VESPERLIB
