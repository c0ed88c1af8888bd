// Logging of the support library.
//
// VL_LOG formats a printf-style message and hands it, with its level and module name, to
// the installed sink. Without a sink the line goes to standard error as
//     [<module>:<level>] <message>
// (the message keeps its own line feed). Levels in use: -1 failure, 0 ignored input or a
// refused operation, 1 notice, 3 progress. Messages above the threshold (SetLogLevel, 3 at
// start, so everything passes) are dropped before formatting.
//
// Any thread may log; sinks are called one message at a time.
#pragma once

namespace VESPERLIB {
namespace LuaBinding {

// The module name every caller of this library passes to VL_LOG.
extern const char* luabinding_module_name;

void VL_LOG(int level, const char* module, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Receives each message that passes the threshold, already formatted.
using LogSink = void (*)(int level, const char* module, const char* text, void* user);

// Installs a sink in place of standard error; a null sink restores standard error.
// Returns the previous sink and its user pointer through the two out-parameters (may be null).
void SetLogSink(LogSink sink, void* user, LogSink* previous = nullptr, void** previousUser = nullptr);

// Messages with a level above maxLevel are dropped.
void SetLogLevel(int maxLevel);
int GetLogLevel();

}  // namespace LuaBinding
}  // namespace VESPERLIB
