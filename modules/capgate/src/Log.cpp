#include "Log.h"

#include <cstdio>

namespace Capgate {

void PrintError(const std::string& message)
{
    // The whole line in one buffer: one write, never interleaved with another writer.
    std::string line = "CAPGATE ERROR: ";
    line += message;
    line += '\n';
    // Through fprintf, whose checked variant a fortified build uses (the module's only one:
    // its other libc calls are proven safe at build time). The line holds no zero byte: a
    // zero in a path is shown as "\0".
    std::fprintf(stdout, "%s", line.c_str());
    std::fflush(stdout);
}

}  // namespace Capgate
