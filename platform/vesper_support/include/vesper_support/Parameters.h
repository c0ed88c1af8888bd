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

using Parameters = std::map<std::string, SmartValue>;

// The table at stack slot `index`; a value that is not a table adds nothing. Returns the
// number of entries added or replaced. Leaves the stack as it was.
int LuaTableToParameters(lua_State* L, int index, Parameters& out);

// Sets every entry in the table at stack slot `index`. Leaves the stack as it was.
void ParametersToLuaTable(lua_State* L, const Parameters& in, int index);

// The same for a table held by a LuaRef (the handle of the binding layer).
int LuaTableToParameters(lua_State* L, LuaRef& table, Parameters& out);
void ParametersToLuaTable(lua_State* L, Parameters& in, LuaRef& table);

// Pushes one value as a Lua value.
void PushSmartValue(lua_State* L, const SmartValue& value);

}  // namespace LuaBinding
}  // namespace VESPERLIB
