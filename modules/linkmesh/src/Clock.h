// The module's clock: steady-clock milliseconds (nanoseconds / 1 000 000, truncating).
// Tests put a clock of their own in its place to run rate arithmetic at chosen times.
#pragma once

#include <cstdint>

namespace Linkmesh {

using ClockFunction = int64_t (*)();

int64_t NowMs();
// Null puts the steady clock back.
void SetClock(ClockFunction clock);

}  // namespace Linkmesh
