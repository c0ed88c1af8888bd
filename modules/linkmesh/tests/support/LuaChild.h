// The command line of a lua5.3 child that loads the built modules: the test's target
// defines LINKMESH_LUA (the interpreter command: one word, or an emulator and the target's
// interpreter), LINKMESH_MODULE_DIR and LINKMESH_PRELOAD (the sanitizer runtime, or "").
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace LinkmeshTest {

// "env LUA_CPATH=... [LD_PRELOAD=...] lua5.3 script args...", for posix_spawnp.
inline std::vector<std::string> LuaChildCommand(const std::string& script,
                                                const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"env", std::string("LUA_CPATH=") + LINKMESH_MODULE_DIR + "/?.so;;"};
    if (std::string(LINKMESH_PRELOAD).size() > 0) {
        argv.push_back(std::string("LD_PRELOAD=") + LINKMESH_PRELOAD);
    }
    std::istringstream words(LINKMESH_LUA);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    argv.push_back(script);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The words as the argument vector of exec, ending in a null pointer.
inline std::vector<char*> ArgVector(std::vector<std::string>& words)
{
    std::vector<char*> raw;
    for (auto& w : words) {
        raw.push_back(&w[0]);
    }
    raw.push_back(nullptr);
    return raw;
}

}  // namespace LinkmeshTest
