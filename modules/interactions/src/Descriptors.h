// The descriptors the module makes for itself (the connection socket, the name lookup's
// sockets, the wake descriptors, the log's own descriptions of standard output and error)
// are numbered 3 or above.
//
// A host may run with standard output or error closed (a daemon does). A descriptor made
// with the lowest free number would then take 1 or 2, and the log, which writes to 1 and
// 2, would write its lines into the module's own socket: to the server. So every new
// descriptor is moved to 3 or above at once, and it is made while no log line is being
// written, so that the log never sees it at 1 or 2, not even for that moment. A closed
// standard stream stays closed; its lines are dropped and counted (see LogOutput.h).
#pragma once

#include "LogOutput.h"

namespace Interactions {
namespace Descriptors {

constexpr int kLowestOwn = 3;

// Moves `fd`, just made, to kLowestOwn or above (close-on-exec) and returns the new number;
// `fd` itself is closed. A descriptor already there is returned as it is. -1 (with errno)
// when `fd` is -1 or no number is free; `fd` is closed then too.
int MoveAboveStandard(int fd);

// Makes a descriptor with `make` (which returns it, or -1 with errno) while no log line
// is written, and moves it above the standard streams. Not for the log's own code, which
// holds the log's lock already and calls MoveAboveStandard.
template <class Make>
int Create(Make make)
{
    LogOutput::Exclusive quiet;
    return MoveAboveStandard(make());
}

}  // namespace Descriptors
}  // namespace Interactions
