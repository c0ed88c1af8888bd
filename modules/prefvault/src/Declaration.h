// Reading declaration tables without raising script errors in the middle of a build.
//
// A metamethod of a declaration table may fail and a value may not convert; both are
// recorded in the current ParseContext (the first one wins) and the build unwinds normally,
// so that InstanceOf raises the error only after the half-built tree is gone.
#pragma once

#include <string>

#include "Items.h"

namespace VESPERLIB {
namespace Prefvault {

// Pushes table[key] (a non-raw read); nil when the read failed or a build already failed.
void GetField(lua_State* L, int table, const char* key);

// Conversions with the rules of the layer's cast<>: integers accept integral numbers and
// numeric strings; numbers accept numbers and numeric strings; names accept strings and
// numbers (numbers become their text). False after recording the failure.
bool ToInteger(lua_State* L, int index, lua_Integer& out);
bool ToNumber(lua_State* L, int index, double& out);
bool ToName(lua_State* L, int index, std::string& out);

// The text of a string or number without converting the value on the stack.
bool TextOf(lua_State* L, int index, std::string& out);

void RecordFailure(const std::string& message);
bool ParseFailed();

}  // namespace Prefvault
}  // namespace VESPERLIB
