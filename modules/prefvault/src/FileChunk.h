// Running a configuration file: the chunk of assignments that SaveTo writes, loaded back so
// that every assignment is the normal field write of the tree it names.
//
// The file is outside input (whoever can write it must not get the script state), so the
// chunk runs on a thread of its own with an environment that holds the registered roots of
// the state and nothing else, each seen through a stand-in that reaches its members only
// (no methods, no metatable). Text chunks only. Calls from the chunk other than those member
// reads and writes are refused, and the chunk may run a bounded number of instructions and
// take a bounded amount of memory (both grow with the file's size): a loop without end, a
// string grown without end or a call into a library ends the run with an error.
#pragma once

#include <string>

#include "Object.h"

namespace VESPERLIB {
namespace Prefvault {

enum class FileRun {
    Ran,          // every statement ran
    NotCompiled,  // missing, unreadable, not text or not a valid chunk (the message says)
    Raised,       // a statement raised a script error; the statements before it stay done
    Refused,      // the chunk did what a configuration file may not (message: where and what)
};

// Runs the file at `path` in L's state (its main thread), with `own`'s root under its name in
// the environment even when that root is no longer the registered one. `message` receives
// the error text of every outcome but Ran.
FileRun RunConfigurationFile(lua_State* L, const char* path, LuaConfigure::Object* own, std::string& message);

// The bounds of a file of `bytes` bytes.
long FileInstructionLimit(std::size_t bytes);
std::size_t FileMemoryLimit(std::size_t bytes);

}  // namespace Prefvault
}  // namespace VESPERLIB
