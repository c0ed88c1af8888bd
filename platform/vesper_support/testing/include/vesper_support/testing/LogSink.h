// Test hooks of the support library stand-in's logging: where VL_LOG lines go and which
// levels pass. Only tests (and benchmarks) include this, through vesper_support_testing;
// the real library has no such calls, so module code never uses them.
#pragma once

namespace VESPERLIB {
namespace LuaBinding {

// Receives each message that passes the threshold, already formatted.
using LogSink = void (*)(int level, const char* module, const char* text, void* user);

// Installs a sink in place of standard error; a null sink restores standard error.
// Returns the previous sink and its user pointer through the two out-parameters (may be
// null). Sinks are called one message at a time; a sink may log again.
void SetLogSink(LogSink sink, void* user, LogSink* previous = nullptr, void** previousUser = nullptr);

// Messages with a level above maxLevel are dropped before formatting (3 at start, so
// everything passes).
void SetLogLevel(int maxLevel);
int GetLogLevel();

}  // namespace LuaBinding
}  // namespace VESPERLIB
