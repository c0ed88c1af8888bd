// Logging of the support library.
//
// VL_LOG formats a printf-style message and hands it, with its level and module name, to
// standard error as
//     [<module>:<level>] <message>
// (the message keeps its own line feed). Levels in use: -1 failure, 0 ignored input or a
// refused operation, 1 notice, 3 progress. Any thread may log; lines are written one at a
// time. Tests redirect and filter the lines through vesper_support/testing/LogSink.h.
#pragma once

namespace VESPERLIB {
namespace LuaBinding {

// The module name every caller of this library passes to VL_LOG.
extern const char* luabinding_module_name;

void VL_LOG(int level, const char* module, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace LuaBinding
}  // namespace VESPERLIB
