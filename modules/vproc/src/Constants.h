// The format, mode and test-screen constants scripts see as global integers.
#pragma once

#include <stddef.h>

namespace Vproc {

struct Constant {
    const char* name;
    int value;
};

struct ConstantTable {
    const Constant* rows;
    size_t count;
};

// VIDSRC_* (with VIDSRC_FORMAT_END), VIDOUT_* (with VIDOUT_FORMAT_END), OUTCTRL_*,
// MDIN_SRC_*, BLUE_*: in the order they are set.
constexpr size_t kConstantTableCount = 5;
extern const ConstantTable kConstantTables[kConstantTableCount];

}  // namespace Vproc
