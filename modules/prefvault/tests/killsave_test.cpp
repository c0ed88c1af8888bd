// A process that saves a tree in a loop is killed at random moments; every time, the file
// it leaves must load whole into the full tree, with all values of one round.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lua.hpp>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "prefvault/LuaConfigure.h"
#include "vesper_support/testing/LogCapture.h"
#include "vesper_support/testing/LogSink.h"

using VESPERLIB::LuaBinding::LogCapture;

namespace {

const int kRounds = 300;

pid_t StartSaver(const std::string& file)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("LUA_CPATH", PREFVAULT_MODULE_DIR "/?.so;;", 1);
        setenv("LUA_PATH", PREFVAULT_SUPPORT_DIR "/?.lua;;", 1);
        if (PREFVAULT_PRELOAD[0] != '\0') {
            setenv("LD_PRELOAD", PREFVAULT_PRELOAD, 1);  // sanitized builds: the runtime first
        }
        execl(PREFVAULT_LUA, PREFVAULT_LUA, PREFVAULT_SUPPORT_DIR "/killsave_saver.lua", file.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

bool Exists(const std::string& file)
{
    struct stat info;
    return stat(file.c_str(), &info) == 0;
}

// Loads the file into a fresh full tree; the round number, or -1 with the reason.
int LoadRound(const std::string& file, std::string& why)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, &luaopen_prefvault);
    lua_call(L, 0, 0);
    std::string code = "package.path = '" PREFVAULT_SUPPORT_DIR "/?.lua;' .. package.path\n"
                       "local tree = require 'killsave_tree'\n"
                       "kill = CONFIGS.InstanceOf(tree.declaration(), 'kill')\n"
                       "if not kill:LoadFile(...) then return -1, 'not loaded' end\n"
                       "local n, where = tree.check(kill)\n"
                       "if not n then return -1, where end\n"
                       "return n";
    int round = -1;
    LogCapture capture;
    if (luaL_loadstring(L, code.c_str()) != LUA_OK) {
        why = lua_tostring(L, -1);
    } else {
        lua_pushstring(L, file.c_str());
        if (lua_pcall(L, 1, 2, 0) != LUA_OK) {
            why = lua_tostring(L, -1);
        } else {
            round = static_cast<int>(lua_tointeger(L, -2));
            if (lua_isstring(L, -1)) {
                why = lua_tostring(L, -1);
            }
        }
    }
    if (capture.Count(-1) != 0) {
        why += " / " + capture.Texts(-1)[0];
        round = -1;
    }
    VESPERLIB::LuaConfigure::Release("kill");
    lua_close(L);
    return round;
}

}  // namespace

TEST(KillWhileSaving, EveryKillLeavesAWholeFile)
{
    char folder[] = "/tmp/prefvault-kill-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string file = std::string(folder) + "/kill.lua";
    VESPERLIB::LuaBinding::SetLogLevel(0);

    // A first saver runs until the file exists, so that every later kill has an old file.
    pid_t first = StartSaver(file);
    ASSERT_GT(first, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    ASSERT_TRUE(Exists(file)) << "the saver never wrote the file";

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay(0, 40);
    auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    int rounds = 0;
    int lastRound = 0;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < stop; ++rounds) {
        pid_t pid = StartSaver(file);
        ASSERT_GT(pid, 0);
        // A random moment to kill at: this wait is the experiment, not a synchronisation.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: status " << status;
        std::string why;
        int round = LoadRound(file, why);
        ASSERT_GE(round, 1) << "kill " << rounds << ": " << why;
        lastRound = round;
    }
    VESPERLIB::LuaBinding::SetLogLevel(3);
    std::printf("%d kills, each left a whole file (last round seen %d)\n", rounds, lastRound);
    EXPECT_GE(rounds, 100);
    EXPECT_EQ(std::system((std::string("rm -rf ") + folder).c_str()), 0);
}
