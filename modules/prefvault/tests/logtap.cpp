// Test helper module: captures this process's standard error in a temporary file, so that
// script tests can read the log lines the modules write there.
//
//   local tap = require "prefvault_logtap"
//   tap.start(); ...; local text = tap.take(); tap.stop()
#include <lua.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int g_saved = -1;
std::FILE* g_file = nullptr;

int Start(lua_State* L)
{
    if (g_file == nullptr) {
        std::fflush(stderr);
        g_file = std::tmpfile();
        if (g_file == nullptr) {
            return luaL_error(L, "no temporary file");
        }
        g_saved = dup(STDERR_FILENO);
        dup2(fileno(g_file), STDERR_FILENO);
    }
    return 0;
}

int Take(lua_State* L)
{
    if (g_file == nullptr) {
        lua_pushliteral(L, "");
        return 1;
    }
    std::fflush(stderr);
    std::string text;
    char buffer[4096];
    std::rewind(g_file);
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, g_file)) > 0) {
        text.append(buffer, got);
    }
    if (ftruncate(fileno(g_file), 0) != 0) {
        text += "(truncate failed)";
    }
    std::rewind(g_file);
    lseek(STDERR_FILENO, 0, SEEK_SET);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int Stop(lua_State*)
{
    if (g_file != nullptr) {
        std::fflush(stderr);
        dup2(g_saved, STDERR_FILENO);
        close(g_saved);
        std::fclose(g_file);
        g_file = nullptr;
        g_saved = -1;
    }
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_prefvault_logtap(lua_State* L)
{
    static const luaL_Reg functions[] = {{"start", Start}, {"take", Take}, {"stop", Stop}, {nullptr, nullptr}};
    luaL_newlib(L, functions);
    return 1;
}
