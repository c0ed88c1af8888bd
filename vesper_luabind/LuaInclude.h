// How the binding layer and the modules see the Lua 5.3 API.
//
// The host supplies the Lua symbols; the modules never link the library. The host's Lua may
// be built as C (errors are longjmp) or as C++ (errors are C++ throws of Lua's own internal
// type). Debian's C++ build (liblua5.3-c++) still exports the API with C names, so <lua.hpp>
// (extern "C") is right for both. A host whose C++ build exports mangled names is served by
// defining VESPER_LUA_CXX_MANGLED: the headers are then included without extern "C".
#pragma once

#if defined(VESPER_LUA_CXX_MANGLED)
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
#else
#include <lua.hpp>
#endif

#if LUA_VERSION_NUM != 503
#error "the binding layer is written for Lua 5.3"
#endif
