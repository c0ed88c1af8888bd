// Two Lua states in one host process: closing one forgets its own trees (registered and
// detached) and leaves every tree of the other whole, reachable from scripts and from the
// native interface.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <map>
#include <memory>
#include <string>

#include "Support.h"
#include "prefvault/LuaConfigure.h"
#include "support/ScriptHost.h"

using VESPERLIB::LuaConfigure;
using VESPERLIB::SmartValue;
using VESPERLIB::Prefvault::IntOf;
using VESPERLIB::Prefvault::ValueOf;
using Params = std::map<std::string, SmartValue>;

namespace {

TEST(States, ClosingOneStateLeavesTheOtherStatesTreesWhole)
{
    auto first = std::make_unique<PrefvaultTest::ScriptHost>();
    PrefvaultTest::ScriptHost second;
    // Each state: a registered tree, and one released while a script still holds it.
    ASSERT_EQ("", first->Run("ta = CONFIGS.InstanceOf({ type = 'object', members = { x = { type = 'int', "
                             "value = 1 } } }, 'st_a')\n"
                             "held = CONFIGS.InstanceOf({ type = 'object', members = { y = { type = 'int', "
                             "value = 2 } } }, 'st_wa')\n"
                             "CONFIGS.Release('st_wa')"));
    ASSERT_EQ("", second.Run("tb = CONFIGS.InstanceOf({ type = 'object', members = { x = { type = 'int', "
                             "value = 3 } } }, 'st_b')\n"
                             "held = CONFIGS.InstanceOf({ type = 'object', members = { z = { type = 'int', "
                             "value = 4 } } }, 'st_wb')\n"
                             "CONFIGS.Release('st_wb')"));
    ASSERT_EQ("2", first->Eval("held.y"));
    Params before;
    EXPECT_EQ(1, LuaConfigure::DumpConfiguresToParameters("st_a", before, false));

    first.reset();  // lua_close: the state's trees go

    Params gone;
    EXPECT_EQ(0, LuaConfigure::DumpConfiguresToParameters("st_a", gone, false));
    EXPECT_EQ("3", second.Eval("tb.x"));
    EXPECT_EQ("4", second.Eval("held.z")) << "the other state's detached tree is kept";
    ASSERT_EQ("", second.Run("tb.x = 5 held.z = 6"));
    EXPECT_EQ("6", second.Eval("held.z"));
    Params dumped;
    EXPECT_EQ(1, LuaConfigure::DumpConfiguresToParameters("st_b", dumped, false));
    EXPECT_EQ(5, IntOf(dumped["st_b.x"]));
    Params request{{"st_b.x", ValueOf(0)}}, result;
    EXPECT_EQ(1, LuaConfigure::GetToParameters(second.L, request, result));
    EXPECT_EQ(5, IntOf(result["st_b.x"]));
    Params write{{"st_b.x", ValueOf(7)}};
    EXPECT_EQ(1, LuaConfigure::SetFromParameters(second.L, write));
    EXPECT_EQ("7", second.Eval("tb.x"));
    LuaConfigure::Release("st_b");
}

}  // namespace
