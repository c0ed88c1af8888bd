// The registration of LINKMESH, shared by the module's entry point and the test build of
// the module that adds a clock and record makers beside it.
#pragma once

#include <vesper_luabind/LuaInclude.h>

namespace Linkmesh {

int RegisterInterface(lua_State* L);

}  // namespace Linkmesh
