#include "WorkerState.h"

#include <cstddef>

namespace Interactions {

namespace {

// Indexed by the enumeration; the names are what scripts compare against.
const char* const kNames[] = {
    "IDLE",        // Idle
    "CONNECTING",  // Connecting
    "RETRYING",    // Retrying
    "ERROR",       // Error
    "NORMAL",      // Normal
};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<std::size_t>(WorkerState::Normal) + 1,
              "one name for every worker state");

}  // namespace

const char* WorkerStateName(WorkerState state)
{
    const auto index = static_cast<std::size_t>(state);
    return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "IDLE";
}

}  // namespace Interactions
