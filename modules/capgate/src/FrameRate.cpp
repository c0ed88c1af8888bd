#include "FrameRate.h"

namespace Capgate {

uint32_t FramePeriodOf(double fps)
{
    // Not-a-number fails every comparison: test for a positive rate, not for a bad one.
    if (!(fps > 0.0)) {
        return 0;
    }
    const double period = kFramePeriodClockHz / fps;
    // Converting a double beyond the target's range is undefined: clamp first.
    if (period >= 4294967296.0) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(period);
}

}  // namespace Capgate
