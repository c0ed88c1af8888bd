// Error lines of the module: "CAPGATE ERROR: " and the message on standard output, flushed
// at once so that a line is never lost in a buffer when the host dies or logs elsewhere.
#pragma once

#include <string>

namespace Capgate {

void PrintError(const std::string& message);

}  // namespace Capgate
