// Conversions between Lua tables and flat parameter maps (key text -> SmartValue).
//
// Table to map, entry by entry:
//   key    a string, or a number (its Lua text form: 3, 2.5); other keys are skipped
//   value  an integer that fits an int -> integer; any other number -> double;
//          a string -> text; true/false -> integer 1/0;
//          tables, functions, userdata and threads are skipped
// An entry already in the map is replaced.
//
// Map to table: integers as Lua integers, doubles as Lua floats, texts (and empty values)
// as strings, each under its key as a string key.
#pragma once

#include <map>
#include <string>

#include <vesper_luabind/LuaRef.h>

#include "vesper_support/SmartValue.h"

namespace VESPERLIB {
namespace LuaBinding {

// Adds every entry of the table held by `table` to `out`; returns how many it added or
// replaced. A value that is not a table adds nothing. Leaves the stack as it was.
int LuaTableToParameters(lua_State* L, LuaRef& table, std::map<std::string, SmartValue>& out);

// Sets every entry of `in` in the table held by `table`. Leaves the stack as it was.
void ParametersToLuaTable(lua_State* L, std::map<std::string, SmartValue>& in, LuaRef& table);

}  // namespace LuaBinding
}  // namespace VESPERLIB
