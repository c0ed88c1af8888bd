// Frame rate to frame period: the unit of the video driver's frame_rate field, ticks of a
// 512 MHz clock per frame.
#pragma once

#include <cstdint>

namespace Capgate {

constexpr double kFramePeriodClockHz = 512000000.0;

// 512 000 000 / fps, truncated toward zero. A rate of 0 or less gives 0, and so does a rate
// that is not a number; a rate so small that the period does not fit 32 bits gives the
// largest period, 4294967295.
uint32_t FramePeriodOf(double fps);

}  // namespace Capgate
