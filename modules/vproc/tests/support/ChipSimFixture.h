// Helpers of the native tests over the simulated chip: its transaction record as plain
// structures, and bring-up on the simulated node.
#pragma once

#include "chipsim/testing/Control.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vesper_testsupport/FdCapture.h>

#include "Controller.h"

namespace VprocTest {

// The node the tests' environment names in CHIPSIM_DEVICE.
constexpr const char* kDevice = "/dev/i2c-vproc-sim";
constexpr int kBusAddress8 = 0xDC;  // the chip answers at 0x6E

struct WireMessage {
    unsigned address;
    unsigned flags;
    std::vector<unsigned char> bytes;
};

// Brings the chip up on the simulated node, its messages kept off the test's output.
inline void BringUp()
{
    VesperTest::FdCapture out(1);
    ASSERT_EQ(VPROC_Init(kDevice, kBusAddress8), 0);
}

inline std::vector<WireMessage> Transaction(unsigned t)
{
    std::vector<WireMessage> out;
    for (unsigned m = 0; m < chipsim_message_count(t); ++m) {
        WireMessage w{};
        unsigned char buf[256];
        const int n = chipsim_message(t, m, &w.address, &w.flags, buf, sizeof buf);
        w.bytes.assign(buf, buf + (n > 0 ? n : 0));
        out.push_back(w);
    }
    return out;
}

}  // namespace VprocTest
