// capgate's records with allocation n refused for every n.
#include "OomHost.h"

namespace {

TEST(CapgateOutOfMemory, EveryAllocationOfTheRecordsMayFail)
{
    OomTest::KeptModule module("capgate");
    ASSERT_TRUE(module.Ok());
    OomTest::TempPath vin("capgate-oom-vin");
    OomTest::TempPath ain("capgate-oom-ain");
    ASSERT_TRUE(vin.Create() && ain.Create());
    VesperTest::OomPath path{
        OomTest::Script("capgate_path.lua"), &OomTest::UseBuiltModules, {vin.str(), ain.str()}, {}};
    OomTest::ExpectSweepSurvived("capgate", path, 1);
}

}  // namespace
