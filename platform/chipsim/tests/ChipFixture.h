// What the simulated chip's tests start from: the chip reset with the scaler's id, its bus
// node open, and one write transfer to an address.
#pragma once

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "chipsim/testing/Control.h"

namespace ChipsimTest {

constexpr const char* kNode = "/dev/i2c-chipsim-test";

class ChipFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(chipsim_active());
        chipsim_reset();
        chipsim_set_chip_id(0x0085);
        fd = open(kNode, O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }

    int Write(unsigned address, std::vector<__u8> bytes)
    {
        i2c_msg m{static_cast<__u16>(address), 0, static_cast<__u16>(bytes.size()), bytes.data()};
        i2c_rdwr_ioctl_data d{&m, 1};
        return ioctl(fd, I2C_RDWR, &d);
    }

    int fd = -1;
};

}  // namespace ChipsimTest
