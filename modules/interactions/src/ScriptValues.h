// Conversions between script values and message fields, and the rendering of script
// values in log lines. Raw Lua API only: these run where a Lua error may be raised, so
// they keep nothing with a destructor alive.
#pragma once

#include <cstdint>

#include "Codec.h"
#include <vesper_luabind/LuaInclude.h>

namespace Interactions {

// Reads the value at `index` for an integer field. A number with an integer value or a
// string that converts to one gives that value cut to 32 bits; a number without integer
// value or a string that does not convert raises the standard argument error for
// argument `argument`, naming the table's `field`; any other value (nil included) gives
// `fallback`.
int32_t IntegerField(lua_State* L, int index, int argument, const char* field, int32_t fallback);

// Reads the value at `index` for a text field: strings as they are, numbers in their text
// form (the value on the stack is converted in place); anything else is Absent.
FieldValue TextField(lua_State* L, int index);

// Pushes the rendering of the value at `index` used in log lines ("nil", "true", 12.5,
// "\"text\"", "table: ..." and so on) and returns it; it stays valid while on the stack.
// Control characters in it are shown as \xNN (Shown in Log.h): the value may come from a
// server's text.
const char* PushRendering(lua_State* L, int index);

}  // namespace Interactions
