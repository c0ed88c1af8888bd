// The one way a module's entry point is written:
//
//   namespace { int Register(lua_State* L) { getGlobalNamespace(L)...; return 0; } }
//   VESPER_LUA_MODULE(mymod, Register)
//
// defines `luaopen_mymod`, exported, which runs Register protected: a std::exception
// thrown while registering (a global of the module's name that is not a table, an
// allocation failure) reaches the script as an error with its text instead of ending the
// host. Register returns how many values it left for `require`.
#pragma once

#include "LuaInclude.h"
#include "detail/LuaHelpers.h"

namespace VESPERLIB {
namespace LuaBinding {

using ModuleRegister = int (*)(lua_State* L);

inline int openModule(lua_State* L, ModuleRegister registerModule)
{
    return callProtected(L, [L, registerModule]() -> int { return registerModule(L); });
}

}  // namespace LuaBinding
}  // namespace VESPERLIB

// The name may itself be a macro (a test module built twice under two names).
#define VESPER_LUA_MODULE(name, registerModule) VESPER_LUA_MODULE_DEFINE(name, registerModule)
#define VESPER_LUA_MODULE_DEFINE(name, registerModule)                                                       \
    extern "C" __attribute__((visibility("default"))) int luaopen_##name(lua_State* L)                       \
    {                                                                                                        \
        return ::VESPERLIB::LuaBinding::openModule(L, (registerModule));                                     \
    }
