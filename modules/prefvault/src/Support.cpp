#include "Support.h"

#include <cmath>
#include <string>

#include <vesper_luabind/LuaRef.h>

#include "vesper_support/Parameters.h"

namespace VESPERLIB {
namespace Prefvault {

std::string IntegerText(long long value)
{
    return std::to_string(value);
}

// The library's own text of a double, which it keeps in a form that reads back in Lua as
// the same number.
std::string DoubleText(double value)
{
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    SmartValue number;
    number = value;
    return std::string(static_cast<char*>(number));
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
