// vproc's bring-up and Care rounds on the simulated chip with allocation n refused for every n.
// The simulated chip is linked into this host: the module's i2c calls reach it.
#include "OomHost.h"

namespace {

TEST(VprocOutOfMemory, EveryAllocationOfBringUpAndCareMayFail)
{
    OomTest::KeptModule module("vproc");
    ASSERT_TRUE(module.Ok());
    VesperTest::OomPath path{
        OomTest::Script("vproc_path.lua"), &OomTest::UseBuiltModules, {"/dev/i2c-vproc-sim", "0xDC"}, {}};
    OomTest::ExpectSweepSurvived("vproc", path, 1);
}

}  // namespace
