// prefvault's main path, its native exchange included, with allocation n refused for every n.
#include <map>
#include <string>

#include "OomHost.h"
#include "prefvault/LuaConfigure.h"

using VESPERLIB::LuaConfigure;
using VESPERLIB::SmartValue;

namespace {

// As a host linking prefvault_static hands the module to its scripts.
void Preload(lua_State* L)
{
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_pushcfunction(L, &luaopen_prefvault);
    lua_setfield(L, -2, "prefvault");
    lua_pop(L, 1);
}

// The host's side: values in through SetFromParameters, read back through GetToParameters.
bool Exchange(lua_State* L)
{
    std::map<std::string, SmartValue> values;
    values["box.video.width"] = 800;
    values["box.name"] = std::string("from the host");
    // Texts longer than a string keeps in place, and keys through members nobody declared.
    for (int i = 0; i < 6; ++i) {
        values["box.slots[" + std::to_string(i % 2 * 2 + 1) + "].port"] = i;
        values["box.notes.n" + std::to_string(i)] = std::string(80, static_cast<char>('a' + i));
    }
    if (LuaConfigure::SetFromParameters(L, values) != static_cast<int>(values.size())) {
        return false;
    }
    std::map<std::string, SmartValue> request;
    request["box.video.width"] = 0;
    request["box.video.fps"] = 0.0;
    request["box.streams['main'].url"] = std::string();
    for (int i = 0; i < 6; ++i) {
        request["box.notes.n" + std::to_string(i)] = std::string(80, 'd');
    }
    std::map<std::string, SmartValue> result;
    if (LuaConfigure::GetToParameters(L, request, result) != static_cast<int>(request.size())) {
        return false;
    }
    return static_cast<int>(result["box.video.width"]) == 800 &&
           std::string(static_cast<char*>(result["box.notes.n5"])) == std::string(80, 'f');
}

TEST(PrefvaultOutOfMemory, EveryAllocationOfThePathMayFail)
{
    OomTest::TempPath file("prefvault-oom.conf");
    VesperTest::OomPath path{OomTest::Script("prefvault_path.lua"), &Preload, {file.str()}, &Exchange};
    OomTest::ExpectSweepSurvived("prefvault", path, 1);
}

}  // namespace
