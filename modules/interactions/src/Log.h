// Log lines of the interaction client: a local-time stamp, a level tag and the text.
//
//   [03-07 14:05:09] (L3) Work task terminated.
//
// "(L1) " and "(L3) " lines go to standard output, "(ERR) " lines to standard error.
// Each line is assembled first and handed whole to LogOutput, so that lines from the
// worker and from the script thread never interleave; a reader that stops reading never
// makes a line wait (see LogOutput.h).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace Interactions {
namespace Debug {

// The "[MM-DD hh:mm:ss] " prefix of every line, in local time.
class DebugTime {
public:
    // Writes the prefix (NUL-terminated) and returns its length; 0 when it does not fit.
    size_t Format(char* out, size_t size) const;
};

extern const DebugTime _INTERACT_DBG_TIME;

std::ostream& operator<<(std::ostream& out, const DebugTime& stamp);

}  // namespace Debug

enum class LogLevel { L1, L3, Err };

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Text from outside (a script, a server) embedded in a line is shown with its control
// characters (bytes below 0x20, and 0x7F) as \xNN: a line break or a NUL in it can then
// neither end the line early nor forge another line. Every other byte is kept as it is.
constexpr size_t kShownByteMax = 4;
// Writes `byte` as shown (1 or 4 bytes, not NUL-terminated) and returns the count.
size_t ShowByte(unsigned char byte, char* out);
bool NeedsShowing(const char* text, size_t length);
std::string Shown(const std::string& text);

}  // namespace Interactions
