#include "Log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "LogOutput.h"

namespace Interactions {
namespace Debug {

const DebugTime _INTERACT_DBG_TIME;

size_t DebugTime::Format(char* out, size_t size) const
{
    const time_t now = time(nullptr);
    tm local{};
    // localtime_r: the worker threads of several clients stamp lines at the same time.
    if (localtime_r(&now, &local) == nullptr) {
        // With a zeroed tm the stamp reads "[01-00 00:00:00] ", because only the month has 1
        // added.
        local = tm{};
    }
    const int n = snprintf(out, size, "[%02d-%02d %02d:%02d:%02d] ", local.tm_mon + 1, local.tm_mday,
                           local.tm_hour, local.tm_min, local.tm_sec);
    // snprintf returns the length it needed, so n >= size means a cut stamp; it is dropped whole
    // and the buffer left as an empty string.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size != 0) {
            out[0] = '\0';
        }
        return 0;
    }
    return static_cast<size_t>(n);
}

std::ostream& operator<<(std::ostream& out, const DebugTime& stamp)
{
    char text[64];
    stamp.Format(text, sizeof text);
    return out << text;
}

}  // namespace Debug

void Log(LogLevel level, const char* format, ...)
{
    const char* tag = level == LogLevel::L1 ? "(L1) " : level == LogLevel::L3 ? "(L3) " : "(ERR) ";
    char line[512];
    size_t used = Debug::_INTERACT_DBG_TIME.Format(line, sizeof line);
    used += static_cast<size_t>(snprintf(line + used, sizeof line - used, "%s", tag));

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(line + used, sizeof line - used, format, args);
    va_end(args);

    std::string longLine;
    const char* text = line;
    size_t length = used;
    if (n > 0 && used + static_cast<size_t>(n) + 1 < sizeof line) {
        length = used + static_cast<size_t>(n);
        line[length++] = '\n';
    } else if (n > 0) {
        longLine.assign(line, used);
        longLine.resize(used + static_cast<size_t>(n) + 1);
        vsnprintf(&longLine[used], static_cast<size_t>(n) + 1, format, again);
        longLine[used + static_cast<size_t>(n)] = '\n';
        text = longLine.data();
        length = longLine.size();
    } else {
        line[length++] = '\n';
    }
    va_end(again);

    if (level == LogLevel::Err) {
        LogOutput::WriteLine(STDERR_FILENO, stderr, text, length);
    } else {
        LogOutput::WriteLine(STDOUT_FILENO, stdout, text, length);
    }
}

size_t ShowByte(unsigned char byte, char* out)
{
    if (byte >= 0x20 && byte != 0x7F) {
        out[0] = static_cast<char>(byte);
        return 1;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kDigits[byte >> 4];
    out[3] = kDigits[byte & 0x0F];
    return kShownByteMax;
}

bool NeedsShowing(const char* text, size_t length)
{
    char shown[kShownByteMax];
    for (size_t i = 0; i < length; ++i) {
        if (ShowByte(static_cast<unsigned char>(text[i]), shown) != 1) {
            return true;
        }
    }
    return false;
}

std::string Shown(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    char shown[kShownByteMax];
    for (const char c : text) {
        out.append(shown, ShowByte(static_cast<unsigned char>(c), shown));
    }
    return out;
}

}  // namespace Interactions
