// Which node and address a bring-up uses, through the native entry VPROC_Init. Its own
// program: once the chip is up, the transport stays open for the life of the process.
#include <gtest/gtest.h>

#include <linux/i2c.h>
#include <stdio.h>

#include <string>

#include <vesper_testsupport/FdCapture.h>

#include "ChipSimFixture.h"
#include "Controller.h"
#include "I2cTransport.h"

using namespace VprocTest;

namespace {

struct Attempt {
    int result;
    std::string text;  // standard output and standard error
};

Attempt Init(const char* device, int busAddress)
{
    fflush(stdout);
    VesperTest::FdCapture out(1);
    VesperTest::FdCapture err(2);
    const int result = VPROC_Init(device, busAddress);
    fflush(stdout);
    out.Restore();
    err.Restore();
    return {result, out.Text() + err.Text()};
}

const char kAlready[] = "VPROC:I2C Already initialized.\n";

TEST(BringUp, WrongNodeOrAddressIsLeftUntilTheChipHasComeUp)
{
    ASSERT_TRUE(chipsim_active()) << "CHIPSIM_DEVICE is not set";
    chipsim_set_chip_id(0x0085);
    chipsim_set_funcs(I2C_FUNC_I2C);

    // Nobody answers at 0x10: the bring-up fails and the device stays open for a retry.
    Attempt wrong = Init(kDevice, 0x20);
    EXPECT_EQ(wrong.result, -1);
    EXPECT_NE(wrong.text.find("VPROC:WARNING: The VPROC  initialize fail!\n"), std::string::npos);
    EXPECT_EQ(chipsim_open_count(), 1);

    // The same node and address again: the open device is used.
    Attempt same = Init(kDevice, 0x20);
    EXPECT_EQ(same.result, -1);
    EXPECT_EQ(same.text.rfind(kAlready, 0), 0u) << same.text;

    // Another node: the old device is closed and the new one tried.
    Attempt missing = Init("/dev/i2c-vproc-missing", kBusAddress8);
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(missing.text, "VPROC ERROR: Could not open i2c device: No such file or directory\n");
    EXPECT_EQ(chipsim_open_count(), 0);
    EXPECT_FALSE(Vproc::I2cIsOpen());

    Attempt wrongAgain = Init(kDevice, 0x20);
    EXPECT_EQ(wrongAgain.result, -1);
    // The chip's own address on the open node: opened afresh, and the chip comes up.
    Attempt right = Init(kDevice, kBusAddress8);
    EXPECT_EQ(right.result, 0) << right.text;
    EXPECT_EQ(right.text.find(kAlready), std::string::npos);
    EXPECT_EQ(Vproc::I2cBusAddress(), kBusAddress8);
    EXPECT_EQ(chipsim_open_count(), 1);

    // From now on the node and address are the box's: arguments are ignored.
    Attempt later = Init("/dev/i2c-vproc-missing", 0x20);
    EXPECT_EQ(later.result, 0);
    EXPECT_EQ(later.text, kAlready);
    EXPECT_EQ(Vproc::I2cBusAddress(), kBusAddress8);
    EXPECT_EQ(chipsim_open_count(), 1);
}

}  // namespace
