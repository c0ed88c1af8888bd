#include "Support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <vesper_luabind/LuaRef.h>

#include "vesper_support/Parameters.h"

namespace VESPERLIB {
namespace Prefvault {

std::string IntegerText(long long value)
{
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* p = end;
    // Work on the magnitude as unsigned, so that the smallest value has no overflow.
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *--p = '-';
    }
    return std::string(p, static_cast<std::size_t>(end - p));
}

std::string DoubleText(double value)
{
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char buffer[40];
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) {
            break;
        }
    }
    return buffer;
}

void TableToParameters(lua_State* L, int index, ParameterMap& out)
{
    if (lua_type(L, index) != LUA_TTABLE) {
        return;
    }
    LuaBinding::LuaRef table = LuaBinding::LuaRef::fromStack(L, index);
    LuaBinding::LuaTableToParameters(L, table, out);
}

void ParametersToTable(lua_State* L, ParameterMap& in, int index)
{
    if (lua_type(L, index) != LUA_TTABLE) {
        return;
    }
    LuaBinding::LuaRef table = LuaBinding::LuaRef::fromStack(L, index);
    LuaBinding::ParametersToLuaTable(L, in, table);
}

}  // namespace Prefvault
}  // namespace VESPERLIB
