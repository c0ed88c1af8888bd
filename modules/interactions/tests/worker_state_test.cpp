// The names scripts see for the worker's states: one row per state, exact texts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "WorkerState.h"

namespace Interactions {
namespace {

TEST(WorkerState, EveryStateHasTheNameScriptsCompareAgainst)
{
    const struct {
        WorkerState state;
        const char* name;
    } rows[] = {
        {WorkerState::Idle, "IDLE"},         {WorkerState::Connecting, "CONNECTING"},
        {WorkerState::Retrying, "RETRYING"}, {WorkerState::Error, "ERROR"},
        {WorkerState::Normal, "NORMAL"},
    };
    std::set<std::string> seen;
    for (const auto& row : rows) {
        EXPECT_STREQ(WorkerStateName(row.state), row.name);
        seen.insert(WorkerStateName(row.state));
    }
    EXPECT_EQ(seen.size(), sizeof rows / sizeof rows[0]);  // no two states share a name
}

}  // namespace
}  // namespace Interactions
