#include "Log.h"

#include <cstdio>

namespace Capgate {

void PrintError(const std::string& message)
{
    // The whole line in one buffer: one write, never interleaved with another writer.
    std::string line = "CAPGATE ERROR: ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace Capgate
