// A small native host of the configuration database, built against an installed tree (the
// install test builds it twice: through find_package(VesperNative CONFIG) and through
// pkg-config). It runs a script that declares a tree and changes it, then reads the change
// and the value back through the native interface. Prints "host: ..." and exits 0 when both
// are what the script did.
#include <lua.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "prefvault/LuaConfigure.h"

using VESPERLIB::LuaConfigure;
using VESPERLIB::SmartValue;

namespace {

struct Seen {
    std::map<std::string, int> changes;
    int calls = 0;
};

void Changed(std::map<std::string, int>& changes, void* user)
{
    Seen* seen = static_cast<Seen*>(user);
    seen->changes = changes;
    ++seen->calls;
}

const char* kScript = R"(
    require("prefvault")
    host = CONFIGS.InstanceOf({ type = "object", members = {
        width = { type = "int", value = 1280 },
        codec = "h264",
    } }, "host")
    host.width = 640
)";

}  // namespace

int main()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // The scripts' require finds the module linked into this program.
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_pushcfunction(L, luaopen_prefvault);
    lua_setfield(L, -2, "prefvault");
    lua_pop(L, 1);

    Seen seen;
    LuaConfigure::RegisterChangedCallback(&Changed, &seen);
    if (luaL_dostring(L, kScript) != LUA_OK) {
        std::fprintf(stderr, "host: script failed: %s\n", lua_tostring(L, -1));
        return 1;
    }
    LuaConfigure::Submit();

    std::map<std::string, SmartValue> values;
    LuaConfigure::DumpConfiguresToParameters("host", values, false);
    const bool changed = seen.calls == 1 && seen.changes.count("host") == 1;
    const bool width = values.count("host.width") == 1 && values["host.width"].IsInt() &&
                       static_cast<int>(values["host.width"]) == 640;
    LuaConfigure::RegisterChangedCallback(nullptr, nullptr);
    LuaConfigure::Release("host");
    lua_close(L);
    std::printf("host: %d change call(s), host changed: %s, host.width = 640: %s\n", seen.calls,
                changed ? "yes" : "no", width ? "yes" : "no");
    return changed && width ? 0 : 1;
}
