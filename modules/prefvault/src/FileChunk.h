// Running a configuration file: the chunk of assignments that SaveTo writes, loaded back so
// that every assignment is the normal field write of the tree it names.
//
// The file is outside input (whoever can write it must not get the script state), so the
// chunk runs on a thread of its own with an environment that holds the registered roots of
// the state and nothing else, each seen through a stand-in that reaches its members only
// (no methods, no metatable). Text chunks only, of at most kMaxFileBytes. Calls from the
// chunk other than those member reads and writes are refused, and the chunk may run a bounded
// number of instructions for a bounded processor time and take a bounded amount of memory
// (the allocator refuses more): a loop without end, a string grown without end or a call
// into a library ends the run with an error, and what it built is collected at once.
#pragma once

#include <cstddef>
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

// The largest file that is run at all: far above any configuration file, it keeps the
// bounds below finite. A larger file is refused unread.
const std::size_t kMaxFileBytes = 16u * 1024 * 1024;

// The processor time a run may take, whatever the file's size: one instruction may cost
// much (a concatenation or a comparison of long texts), so instructions alone bound nothing.
const double kFileSeconds = 2.0;

// The bounds of a file of `bytes` bytes: instructions run by the chunk, and memory the
// state may take while it runs (net, checked at every allocation).
long FileInstructionLimit(std::size_t bytes);
std::size_t FileMemoryLimit(std::size_t bytes);

}  // namespace Prefvault
}  // namespace VESPERLIB
