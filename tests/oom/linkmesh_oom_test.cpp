// linkmesh's link objects and a speed test on loopback with allocation n refused for every n.
#include "OomHost.h"

namespace {

TEST(LinkmeshOutOfMemory, EveryAllocationOfLinksAndASpeedTestMayFail)
{
    OomTest::KeptModule module("linkmesh");
    ASSERT_TRUE(module.Ok());
    VesperTest::OomPath path{OomTest::Script("linkmesh_path.lua"), &OomTest::UseBuiltModules, {}, {}};
    OomTest::ExpectSweepSurvived("linkmesh", path, 1);
}

}  // namespace
