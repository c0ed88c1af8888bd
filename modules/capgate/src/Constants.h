// The capture drivers' enumerations, as the scripts see them: global integers named
// "AMBA_...", set in the order of this table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Capgate {

struct Constant {
    const char* name;
    // The drivers' values are 32-bit: AMBA_VIDEO_MODE_MAX is the pattern 0x80000000, which
    // a script sees as the signed 32-bit value on every processor.
    int32_t value;
};

// Every constant, in registration order.
const Constant* Constants(size_t* count);

}  // namespace Capgate
