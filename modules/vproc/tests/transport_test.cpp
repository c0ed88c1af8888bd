// The I2C transport on the recorded wire bytes of the simulated chip: chunking, the byte
// swap in both directions, the closed state, the failure counter and odd lengths.
#include <gtest/gtest.h>

#include <linux/i2c.h>

#include <memory>
#include <string>

#include <vesper_testsupport/FdCapture.h>

#include "ChipSimFixture.h"
#include "I2cTransport.h"

using namespace VprocTest;

namespace {

// Checks the I2C transport by calling MDINI2C_Write and MDINI2C_Read and comparing the messages
// the simulated chip recorded. SetUp resets the simulator's settings and log; Open opens the
// transport if needed and clears the log again, so that Transaction(0) is the test's own first
// transfer. The open transport and LAST_I2C_NACK outlive a single test. The tests that need a
// closed transport therefore stand before the first one that calls Open, and the order in the file
// matters.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so nothing is sent when the
        // simulator is not in place.
        ASSERT_TRUE(chipsim_active()) << "CHIPSIM_DEVICE is not set";
        chipsim_set_chip_id(0x0085);
        chipsim_set_funcs(I2C_FUNC_I2C);
        // Drops failures that an earlier test asked for but did not use up.
        chipsim_fail_next(0, 0);
        chipsim_clear_log();
    }
    static void Open()
    {
        if (!Vproc::I2cIsOpen()) {
            ASSERT_TRUE(Vproc::I2cOpen(kDevice, kBusAddress8));
        }
        chipsim_clear_log();
    }
};

// Runs first: the transport is never closed once open.
TEST_F(Transport, ClosedTransportSendsNothingAndKeepsTheCounter)
{
    ASSERT_FALSE(Vproc::I2cIsOpen());
    // Starting from 3 shows both mistakes: a reset would leave 0 and a counted failure 4.
    LAST_I2C_NACK = 3;
    BYTE data[4] = {1, 2, 3, 4};
    EXPECT_EQ(MDINI2C_Write(0xC0, 0x10, data, 4), 1);
    EXPECT_EQ(MDINI2C_Read(0xC0, 0x10, data, 4), 1);
    // The empty transfer succeeds even while closed, where the four-byte ones above return 1.
    EXPECT_EQ(MDINI2C_Write(0xC0, 0x10, data, 0), 0);  // nothing to send is a success
    EXPECT_EQ(chipsim_transaction_count(), 0u);
    EXPECT_EQ(LAST_I2C_NACK, 3);
    // SetUp does not reset this counter, so the test puts it back itself.
    LAST_I2C_NACK = 0;
}

TEST_F(Transport, OpenFailuresLeaveTheTransportClosed)
{
    struct {
        const char* name;
        const char* device;
        unsigned long funcs;
        // The whole expected output. The endings are the system's error texts, such as "Bad
        // address" for EFAULT on a null path.
        const char* text;
    } const rows[] = {
        {"no path", nullptr, I2C_FUNC_I2C, "VPROC ERROR: Could not open i2c device: Bad address\n"},
        {"missing node", "/dev/i2c-vproc-missing", I2C_FUNC_I2C,
         "VPROC ERROR: Could not open i2c device: No such file or directory\n"},
        {"adapter without plain I2C", kDevice, I2C_FUNC_SMBUS_EMUL,
         "VPROC:ERROR: Specified device does not support I2C control!\n"},
        {"adapter query failing", kDevice, 0, "VPROC ERROR: Query I2C functions: Input/output error\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        chipsim_set_funcs(row.funcs);
        // A mask of 0 marks the row whose query itself fails; the other rows switch that failure
        // off.
        chipsim_fail_funcs(row.funcs == 0);
        std::string out, err;
        {
            VesperTest::FdCapture o(1), e(2);
            EXPECT_FALSE(Vproc::I2cOpen(row.device, kBusAddress8));
            // Text still in stdio's buffer has not reached the descriptor, so it must be flushed
            // before the capture is read.
            fflush(stdout);
            out = o.Text();
            err = e.Text();
        }
        // Joining the streams leaves open which one carries the message, but a second message on
        // either fails the row.
        EXPECT_EQ(out + err, row.text);
        EXPECT_FALSE(Vproc::I2cIsOpen());
        EXPECT_EQ(chipsim_open_count(), 0);  // the refused node was closed again
    }
    // SetUp leaves this switch alone, so it must not stay on for the tests that follow.
    chipsim_fail_funcs(0);
}

TEST_F(Transport, ZeroBytePathsAndAddressesOutsideTheBusRangeAreOpenFailures)
{
    const std::string node(kDevice);
    struct {
        // A std::string keeps its length, so the zero bytes in the rows reach I2cOpen. Read as a C
        // string, the first two rows would be just kDevice and would open. 0x200DC has the valid
        // 0xDC in its low 16 bits, so cutting it to that width would hide the error.
        std::string device;
        int address;
    } const rows[] = {
        {node + std::string("\0/elsewhere", 11), kBusAddress8},
        {node + std::string("\0", 1), kBusAddress8},
        {node, 0x200DC},
        {node, -1},
        {node, Vproc::kI2cBusAddressMax + 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        std::string text;
        {
            VesperTest::FdCapture o(1), e(2);
            EXPECT_FALSE(Vproc::I2cOpen(row.device.data(), row.device.size(), row.address));
            fflush(stdout);
            text = o.Text() + e.Text();
        }
        EXPECT_EQ(text, "VPROC ERROR: Could not open i2c device: Invalid argument\n");
        EXPECT_FALSE(Vproc::I2cIsOpen());
        EXPECT_EQ(chipsim_open_count(), 0);
    }
}

TEST_F(Transport, TwoByteWriteSendsAddressThenHighByte)
{
    Open();
    // Register 0x0205 goes out as 02 05, then the word as 12 34. The first argument, 0xC2, appears
    // nowhere in the message.
    BYTE data[2] = {0x34, 0x12};  // host order word 0x1234
    EXPECT_EQ(MDINI2C_Write(0xC2, 0x0205, data, 2), 0);
    ASSERT_EQ(chipsim_transaction_count(), 1u);
    const auto t = Transaction(0);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].address, 0x6Eu);
    EXPECT_EQ(t[0].flags, 0u);
    EXPECT_EQ(t[0].bytes, (std::vector<unsigned char>{0x02, 0x05, 0x12, 0x34}));
}

TEST_F(Transport, SeventyByteWriteIsThreeTransactions)
{
    Open();
    BYTE data[70];
    for (int i = 0; i < 70; ++i) {
        data[i] = static_cast<BYTE>(i);
    }
    EXPECT_EQ(MDINI2C_Write(0xC0, 0x0100, data, 70), 0);
    ASSERT_EQ(chipsim_transaction_count(), 3u);
    // Each chunk carries up to 32 data bytes, which is 16 two-byte registers, so the register
    // address grows by 0x10 per chunk.
    const unsigned regs[3] = {0x0100, 0x0110, 0x0120};
    // 70 bytes split into 32, 32 and 6, each with two address bytes in front: 34, 34 and 8.
    const size_t lengths[3] = {34, 34, 8};
    for (unsigned c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const auto t = Transaction(c);
        ASSERT_EQ(t.size(), 1u);
        ASSERT_EQ(t[0].bytes.size(), lengths[c]);
        EXPECT_EQ(t[0].bytes[0], regs[c] >> 8);
        EXPECT_EQ(t[0].bytes[1], regs[c] & 0xFF);
        // For the second chunk this is data[33], followed by data[32].
        EXPECT_EQ(t[0].bytes[2], data[32 * c + 1]);  // high byte of the chunk's first word
        EXPECT_EQ(t[0].bytes[3], data[32 * c]);
    }
}

TEST_F(Transport, ReadSwapsTheWireWordIntoHostOrder)
{
    Open();
    // Filled with 0xFF so that a read that stores nothing cannot pass for the id.
    BYTE id[2] = {0xFF, 0xFF};
    BYTE page[2] = {0, 0};
    ASSERT_EQ(MDINI2C_Write(0xC0, 0xFFFF, page, 2), 0);  // host page
    // Clears the page write from the log, so that Transaction(0) below is the read.
    chipsim_clear_log();
    EXPECT_EQ(MDINI2C_Read(0xC0, 0x0000, id, 2), 0);
    EXPECT_EQ(id[0] | id[1] << 8, 0x0085);
    const auto t = Transaction(0);
    // A read is one transaction of two messages: the register address is written, then the data is
    // read.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].flags, 0u);
    EXPECT_EQ(t[0].bytes, (std::vector<unsigned char>{0x00, 0x00}));
    EXPECT_EQ(t[1].flags, unsigned{I2C_M_RD});
    EXPECT_EQ(t[1].bytes, (std::vector<unsigned char>{0x00, 0x85}));  // as on the wire
}

TEST_F(Transport, FailuresCountUpAndASuccessResetsTheCounter)
{
    Open();
    BYTE data[2] = {0x34, 0x12};
    std::string out;
    {
        VesperTest::FdCapture o(1);
        // One failure for the write and one for the read. A retry inside the write would use up
        // both and let the read succeed.
        chipsim_fail_next(0, 2);
        EXPECT_EQ(MDINI2C_Write(0xC0, 0x0205, data, 2), 2);
        EXPECT_EQ(LAST_I2C_NACK, 1);
        EXPECT_EQ(MDINI2C_Read(0xC0, 0x0300, data, 2), 2);
        EXPECT_EQ(LAST_I2C_NACK, 2);
        fflush(stdout);
        out = o.Text();
    }
    EXPECT_EQ(out, "Write address 0205 fail! (bytes=2)\nRead address 0300 fail! (bytes=2)\n");
    EXPECT_EQ(MDINI2C_Write(0xC0, 0x0205, data, 2), 0);
    EXPECT_EQ(LAST_I2C_NACK, 0);
}

TEST_F(Transport, FailedChunkLeavesEarlierChunksWrittenAndStops)
{
    Open();
    BYTE data[70] = {0};
    // Skips the first chunk and fails the second.
    chipsim_fail_next(1, 1);
    {
        VesperTest::FdCapture o(1), e(2);
        EXPECT_EQ(MDINI2C_Write(0xC0, 0x0100, data, 70), 2);
    }
    // The failed chunk is recorded too; the third of the 70-byte write is not attempted.
    ASSERT_EQ(chipsim_transaction_count(), 2u);
    EXPECT_FALSE(chipsim_transaction_failed(0));
    EXPECT_TRUE(chipsim_transaction_failed(1));
}

TEST_F(Transport, OddLastByteIsSentAsItIsAndNeverReadPast)
{
    Open();
    // Buffers of exactly the transfer's size: under the address sanitizer a read or write
    // one past them fails the test.
    std::unique_ptr<BYTE[]> out(new BYTE[3]{0x22, 0x11, 0x33});
    EXPECT_EQ(MDINI2C_Write(0xC0, 0x0040, out.get(), 3), 0);
    const auto t = Transaction(0);
    ASSERT_EQ(t.size(), 1u);
    // After the address 00 40, the pair 22 11 is swapped to 11 22, and 33 has no partner to swap
    // with.
    EXPECT_EQ(t[0].bytes, (std::vector<unsigned char>{0x00, 0x40, 0x11, 0x22, 0x33}));

    std::unique_ptr<BYTE[]> in(new BYTE[3]{0, 0, 0});
    // Reads back what the write above stored, so the two halves of this test depend on each other.
    EXPECT_EQ(MDINI2C_Read(0xC0, 0x0040, in.get(), 3), 0);
    EXPECT_EQ(in[0], 0x22);  // word 0x1122 in host order
    EXPECT_EQ(in[1], 0x11);
    EXPECT_EQ(in[2], 0x33);  // the lone byte as the chip sent it
}

TEST_F(Transport, NullDataSendsNothing)
{
    Open();
    // The length is not zero here, so it is the null pointer that makes the call succeed without a
    // transfer.
    EXPECT_EQ(MDINI2C_Write(0xC0, 0x0040, nullptr, 40), 0);
    EXPECT_EQ(MDINI2C_Read(0xC0, 0x0040, nullptr, 40), 0);
    EXPECT_EQ(chipsim_transaction_count(), 0u);
}

}  // namespace
