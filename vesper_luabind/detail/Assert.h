// Invariant checks of the binding layer. Going through a macro of our own lets the
// condition's macros (lua_upvalueindex and friends) expand before assert turns the
// condition into its message.
#pragma once

#include <cassert>

#define VL_ASSERT(cond) assert(cond)
