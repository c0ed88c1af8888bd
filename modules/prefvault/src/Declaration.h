// Reading declaration tables without raising script errors in the middle of a build.
//
// A metamethod of a declaration table may fail and a value may not convert; both are
// recorded in the current ParseContext (the first one wins) and the build unwinds normally,
// so that InstanceOf raises the error only after the half-built tree is gone.
#pragma once

#include <string>

#include "Item.h"

namespace VESPERLIB {
namespace Prefvault {

// Pushes table[key] (a non-raw read); nil when the read failed or a build already failed.
void GetField(lua_State* L, int table, const char* key);

// Where a value lies in the declaration table of InstanceOf, for the message of a value that
// does not convert: the field `key` of the declaration of `item`, and with `entry` (a stack
// slot) the entry of that field whose key is at that slot (a member name, an instance).
struct DeclarationField {
    const LuaConfigure::ConfigureItem* item;
    const char* key;
    int entry = 0;
};

// The field as a path from the declaration table: "members.video.members.width.value",
// "members.list.item.value", "instances[2]", 'members["my-key"]'.
std::string FieldPath(lua_State* L, const DeclarationField& field);

// Conversions with the rules of the layer's cast<>: integers accept integral numbers and
// numeric strings; numbers accept numbers and numeric strings; names accept strings and
// numbers (numbers become their text). False after recording the failure, which names the
// field as luaL_checkinteger's text would after the field's path: "bad argument #1 to
// 'InstanceOf' (field 'members.width.value': number expected, got string)".
bool ToInteger(lua_State* L, int index, lua_Integer& out, const DeclarationField& field);
bool ToNumber(lua_State* L, int index, double& out, const DeclarationField& field);
bool ToName(lua_State* L, int index, std::string& out, const DeclarationField& field);

// The text of a string or number without converting the value on the stack. Never raises:
// nothing is allocated in the state.
bool TextOf(lua_State* L, int index, std::string& out);

void RecordFailure(const std::string& message);
bool ParseFailed();

// One step of a table traversal that cannot raise: with the previous key on top of the
// stack, pops it and pushes the next key and value (1), nothing at the end (0), or the
// error value (-1; lua_next raises when the table was changed under the traversal).
int ProtectedNext(lua_State* L, int table);

// A script error met while native locks or objects are live is kept, not raised: the
// value on top of the stack is popped and kept for L's state (the first one wins) and
// raised by RaisePendingError once every native scope has closed.
void KeepPendingError(lua_State* L);
bool HasPendingError(lua_State* L);
// Raises the kept error (it never returns); call it only from a frame that holds no lock
// and no object with a destructor.
int RaisePendingError(lua_State* L);

}  // namespace Prefvault
}  // namespace VESPERLIB
