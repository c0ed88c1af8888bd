// Which node and address a bring-up uses, through the native entry VPROC_Init. Its own
// program: once the chip is up, the transport stays open for the life of the process.
#include <gtest/gtest.h>

#include <linux/i2c.h>
#include <stdint.h>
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
const char kRefused[] = "VPROC ERROR: Could not open i2c device: Invalid argument\n";

Attempt InitOn(const std::string& device, int busAddress)
{
    fflush(stdout);
    VesperTest::FdCapture out(1);
    VesperTest::FdCapture err(2);
    const int result = Vproc::InitOnDevice(device.data(), device.size(), busAddress);
    fflush(stdout);
    out.Restore();
    err.Restore();
    return {result, out.Text() + err.Text()};
}

// Runs before any bring-up succeeds: afterwards every argument is ignored.
TEST(BringUp, AddressesOutsideTheBusRangeAndPathsWithAZeroByteOpenNothing)
{
    ASSERT_TRUE(chipsim_active()) << "CHIPSIM_DEVICE is not set";
    chipsim_set_chip_id(0x0085);
    chipsim_set_funcs(I2C_FUNC_I2C);
    chipsim_clear_log();
    // The first four, cut to 16 bits after the shift, are the chip's own 0x6E.
    const int addresses[] = {0x200DC, 0x400DC, 0x7FFE00DC, INT32_MIN + 0xDC, 0x100,
                             0x1DC,   -1,      -0xDC,      INT32_MAX};
    for (const int address : addresses) {
        SCOPED_TRACE(address);
        const Attempt attempt = Init(kDevice, address);
        EXPECT_EQ(attempt.result, -1);
        EXPECT_EQ(attempt.text, kRefused);
        EXPECT_FALSE(Vproc::I2cIsOpen());
        EXPECT_EQ(chipsim_open_count(), 0);
        EXPECT_EQ(chipsim_transaction_count(), 0u) << "the bus was used";
    }
    // The bounds themselves are addresses: nobody answers there, so the bus is used and the
    // bring-up fails as at any wrong address.
    for (const int address : {0, Vproc::kI2cBusAddressMax}) {
        SCOPED_TRACE(address);
        const Attempt attempt = Init(kDevice, address);
        EXPECT_EQ(attempt.result, -1);
        EXPECT_NE(attempt.text.find("VPROC:WARNING: The VPROC  initialize fail!\n"), std::string::npos);
        EXPECT_EQ(Vproc::I2cBusAddress(), address);
        EXPECT_GT(chipsim_transaction_count(), 0u);
        Vproc::I2cClose();
        chipsim_clear_log();
    }

    // The node's path with more after a zero byte names another file, which is not opened.
    const std::string node(kDevice);
    const std::string zeroed = node + std::string("\0/elsewhere", 11);
    Attempt attempt = InitOn(zeroed, kBusAddress8);
    EXPECT_EQ(attempt.result, -1);
    EXPECT_EQ(attempt.text, kRefused);
    EXPECT_EQ(chipsim_open_count(), 0);
    EXPECT_EQ(chipsim_transaction_count(), 0u);
    // Nor is it the path of the node a failed bring-up keeps open: that one is closed.
    attempt = InitOn(node, 0x20);
    ASSERT_EQ(attempt.result, -1);
    ASSERT_EQ(chipsim_open_count(), 1);
    chipsim_clear_log();
    attempt = InitOn(node + std::string("\0", 1), 0x20);
    EXPECT_EQ(attempt.result, -1);
    EXPECT_EQ(attempt.text, kRefused) << "taken for the node already open";
    EXPECT_EQ(chipsim_open_count(), 0);
    EXPECT_EQ(chipsim_transaction_count(), 0u);
    EXPECT_FALSE(Vproc::I2cIsOpen());
}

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
