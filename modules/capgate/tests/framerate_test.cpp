// AMBA_VIDEO_FPS: 512 000 000 / fps truncated, with defined results at the edges (a
// not-a-number rate, a period beyond 32 bits). Run under UBSan, an undefined conversion
// here ends the test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FrameRate.h"

using Capgate::FramePeriodOf;

TEST(FrameRate, PeriodsAndEdges)
{
    struct Row {
        const char* name;
        double fps;
        uint32_t period;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {"60", 60.0, 8533333},
        {"30 truncates", 30.0, 17066666},
        {"29.97", 29.97, 17083750},
        {"1", 1.0, 512000000},
        {"zero", 0.0, 0},
        {"negative zero", -0.0, 0},
        {"negative", -5.0, 0},
        {"not a number", nan, 0},
        {"negative not a number", -nan, 0},
        {"infinite rate", inf, 0},
        {"negative infinity", -inf, 0},
        // 512e6 / 4294967296 exactly: the period is 2^32, one past the widest.
        {"period of exactly 2^32", 512000000.0 / 4294967296.0, 4294967295u},
        {"very small rate", 1e-300, 4294967295u},
        {"smallest rate", std::numeric_limits<double>::denorm_min(), 4294967295u},
        {"widest period that fits", 512000000.0 / 4294967295.5, 4294967295u},
        {"0.5", 0.5, 1024000000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FramePeriodOf(row.fps), row.period);
    }
}
