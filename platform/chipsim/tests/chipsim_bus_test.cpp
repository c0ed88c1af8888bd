// What a driver of the simulated chip can get wrong and what it reads back: requests the
// kernel's i2c-dev refuses are refused the same way (and never reach the bus), open64 and
// a created file's mode pass through the interposer as the C library's would, the page
// register, the memory window and the bank count read back, every test pattern a script
// may pick is drawn, and every clock of a family moves with its shift.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "ChipFixture.h"
#include "chipsim/testing/Control.h"
#include "RegisterMap.h"

namespace {

using ChipsimTest::kNode;

// Sends raw I2C_RDWR requests to the simulated node and compares two views of the chip: what comes
// back over the bus, and what the chipsim_ control functions read from its state. The word helpers
// frame register numbers and values as big-endian bytes, so a test can select a page, set a memory
// base and move data as a driver would. The fixture resets the chip before a test; the clock test
// has no fixture and puts the process-wide shifts back itself.
class ChipSimBus : public ChipsimTest::ChipFixture {
protected:
    using ChipFixture::Write;
    // An overload declared here hides the base class's Write; the using-declaration keeps the
    // two-argument form visible, and this one forwards to it with the chip's default address.
    int Write(std::vector<__u8> bytes) { return Write(0x6E, std::move(bytes)); }
    // Register number first, then the value, high bytes leading: WriteWord(0x0003, 0xBEEF) sends
    // 00 03 BE EF. A failed ASSERT leaves only this helper, so the calling test carries on.
    void WriteWord(unsigned reg, unsigned value)
    {
        ASSERT_EQ(1, Write({static_cast<__u8>(reg >> 8), static_cast<__u8>(reg),
                            static_cast<__u8>(value >> 8), static_cast<__u8>(value)}));
    }
    // One request carries two messages, a write of the register number and a read of two bytes;
    // the ioctl answers with the number of messages done, hence 2.
    unsigned ReadWord(unsigned reg)
    {
        __u8 a[2] = {static_cast<__u8>(reg >> 8), static_cast<__u8>(reg)};
        // With this filler an untouched buffer reads as 0xEEEE, so a test that expects 0 can't
        // pass on a read that delivered nothing.
        __u8 out[2] = {0xEE, 0xEE};
        i2c_msg m[2] = {{0x6E, 0, 2, a}, {0x6E, I2C_M_RD, 2, out}};
        i2c_rdwr_ioctl_data d{m, 2};
        EXPECT_EQ(2, ioctl(fd, I2C_RDWR, &d));
        return static_cast<unsigned>(out[0]) << 8 | out[1];
    }
};

TEST_F(ChipSimBus, RequestsTheKernelRefusesAreRefusedAndNeverReachTheBus)
{
    __u8 word[4] = {0x00, 0x40, 0x12, 0x34};
    i2c_msg good{0x6E, 0, 4, word};
    i2c_msg noBuffer{0x6E, 0, 4, nullptr};
    i2c_msg readNoBuffer{0x6E, I2C_M_RD, 2, nullptr};
    std::vector<i2c_msg> many(I2C_RDWR_IOCTL_MAX_MSGS + 1, good);
    std::vector<i2c_msg> most(I2C_RDWR_IOCTL_MAX_MSGS, good);
    // The first message is valid, so the pair shows whether a request is checked whole before
    // anything is carried out: register 0x40 must not get 0x1234 from it.
    i2c_msg pair[2] = {good, noBuffer};
    struct Row {
        const char* what;
        i2c_rdwr_ioctl_data* data;
        int error;
    };
    // `none` has a valid pointer but a count of 0, `noMessages` a count of 1 but no pointer, so
    // each condition is tried apart from the other.
    i2c_rdwr_ioctl_data none{&good, 0}, noMessages{nullptr, 1},
        tooMany{many.data(), static_cast<__u32>(many.size())}, missing{pair, 2},
        missingRead{&readNoBuffer, 1};
    const Row rows[] = {
        {"no request", nullptr, EINVAL},
        {"no message", &none, EINVAL},
        {"messages missing", &noMessages, EINVAL},
        {"more messages than the kernel takes", &tooMany, EINVAL},
        {"a message without its bytes", &missing, EFAULT},
        {"a read without a buffer", &missingRead, EFAULT},
    };
    chipsim_clear_log();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Cleared so that the code left by the previous row can't satisfy the check.
        errno = 0;
        EXPECT_EQ(-1, ioctl(fd, I2C_RDWR, row.data));
        EXPECT_EQ(row.error, errno);
    }
    EXPECT_EQ(0u, chipsim_transaction_count()) << "refused before the adapter";
    EXPECT_EQ(0u, chipsim_register(MdinRegs::kHostPage, 0x40)) << "nothing of a refused request was written";

    i2c_rdwr_ioctl_data largest{most.data(), static_cast<__u32>(most.size())};
    EXPECT_EQ(I2C_RDWR_IOCTL_MAX_MSGS, ioctl(fd, I2C_RDWR, &largest))
        << "as many messages as the kernel takes";
    EXPECT_EQ(1u, chipsim_transaction_count());
    EXPECT_EQ(0x1234u, chipsim_register(MdinRegs::kHostPage, 0x40));

    errno = 0;
    EXPECT_EQ(-1, ioctl(fd, I2C_FUNCS, nullptr));
    EXPECT_EQ(EFAULT, errno);
}

TEST_F(ChipSimBus, Open64AndCreatedFilesPassThroughTheInterposer)
{
    const int again = open64(kNode, O_RDWR);
    ASSERT_GE(again, 0);
    // One descriptor is the fixture's, the other the one just opened.
    EXPECT_EQ(2, chipsim_open_count()) << "open64 reaches the simulated node";
    unsigned long funcs = 0;
    EXPECT_EQ(0, ioctl(again, I2C_FUNCS, &funcs));
    EXPECT_NE(0ul, funcs & I2C_FUNC_I2C);
    EXPECT_EQ(0, close(again));
    EXPECT_EQ(1, chipsim_open_count());

    char folder[] = "/tmp/chipsim-bus-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string made = std::string(folder) + "/made";
    // With no mask the file gets exactly the mode passed; a mask of 077 would turn 0640 into 0600.
    // The old mask returns before the ASSERTs, which could otherwise leave the test with it
    // cleared.
    const mode_t mask = umask(0);
    const int file = open(made.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640);
    const int file64 = open64((made + "64").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0604);
    umask(mask);
    ASSERT_GE(file, 0);
    ASSERT_GE(file64, 0);
    EXPECT_EQ(1, chipsim_open_count()) << "other paths are the system's";
    struct stat st {
    }, st64{};
    EXPECT_EQ(0, fstat(file, &st));
    EXPECT_EQ(0, fstat(file64, &st64));
    EXPECT_EQ(0640u, st.st_mode & 07777) << "the mode reaches the system";
    EXPECT_EQ(0604u, st64.st_mode & 07777);
    close(file);
    close(file64);
    unlink(made.c_str());
    unlink((made + "64").c_str());
    rmdir(folder);
    EXPECT_EQ(-1, open64("/nonexistent/chipsim", O_RDONLY));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(ChipSimBus, PageRegisterMemoryWindowAndBanksReadBack)
{
    EXPECT_EQ(MdinRegs::kBanks, ReadWord(MdinRegs::MEM_BANKS));
    EXPECT_EQ(1u, ReadWord(MdinRegs::STATUS) & 1u);
    // The base has to be set while the host page is selected: once the memory page is chosen,
    // register numbers are word offsets into the window.
    WriteWord(MdinRegs::MEM_BASE_HI, 0x0002);
    WriteWord(MdinRegs::MEM_BASE_LO, 0x0100);
    WriteWord(MdinRegs::kPageRegister, MdinRegs::kMemoryPage);
    EXPECT_EQ(unsigned{MdinRegs::kMemoryPage}, ReadWord(MdinRegs::kPageRegister));
    // Word 3 lies 6 bytes past the base: 0x20100 + 3 * 2 = 0x20106, with the high byte at the
    // lower address.
    WriteWord(0x0003, 0xBEEF);
    EXPECT_EQ(0xBEu, chipsim_memory(0x20106));
    EXPECT_EQ(0xEFu, chipsim_memory(0x20107));
    EXPECT_EQ(0xBEEFu, ReadWord(0x0003)) << "memory reads back through the same window";
    EXPECT_EQ(0u, ReadWord(0x0004));

    // A window at the memory's last word: the word past the end is neither written nor read.
    WriteWord(MdinRegs::kPageRegister, MdinRegs::kHostPage);
    WriteWord(MdinRegs::MEM_BASE_HI, (MdinRegs::kMemoryBytes - 2) >> 16);
    WriteWord(MdinRegs::MEM_BASE_LO, (MdinRegs::kMemoryBytes - 2) & 0xFFFF);
    WriteWord(MdinRegs::kPageRegister, MdinRegs::kMemoryPage);
    WriteWord(0x0000, 0x1357);
    // Offset 1 is the base plus 2, which is exactly kMemoryBytes and so the first address outside.
    WriteWord(0x0001, 0x2468);
    EXPECT_EQ(0x1357u, ReadWord(0x0000));
    EXPECT_EQ(0u, ReadWord(0x0001));
    EXPECT_EQ(0x13u, chipsim_memory(MdinRegs::kMemoryBytes - 2));
    EXPECT_EQ(0u, chipsim_memory(MdinRegs::kMemoryBytes)) << "outside the memory";

    WriteWord(MdinRegs::kPageRegister, MdinRegs::kPageCount);  // no such page: the host page
    EXPECT_EQ(unsigned{MdinRegs::kHostPage}, ReadWord(MdinRegs::kPageRegister));
    EXPECT_EQ(0x0085u, ReadWord(MdinRegs::CHIP_ID));
}

struct PatternRow {
    unsigned pattern;
    unsigned x, y;
    long rgb;
};

// A picture without an output size is 640 x 480; the pattern number is the script's choice
// (the blue screen's), so every number gives a defined picture.
TEST_F(ChipSimBus, EveryTestPatternIsDrawn)
{
    // Points sit on edges of the 640 x 480 picture. Pattern 4 at x = 80 gives 80 * 8 / 640 = 1,
    // the second bar; pattern 7 at x = 639 gives 639 * 255 / 640 = 254, or 0xFE, so the ramp stops
    // short of white. Pattern 6 starts at 640 / 4 = 160, which leaves 159 black. Numbers 14 and
    // 0xFFFF take the default grey.
    const PatternRow rows[] = {
        {1, 17, 33, 0xFFFFFF},    {2, 320, 9, 0xFFFFFF}, {2, 9, 240, 0xFFFFFF}, {2, 9, 9, 0x000000},
        {3, 128, 5, 0xFFFFFF},    {3, 5, 64, 0xFFFFFF},  {3, 5, 5, 0x000000},   {4, 0, 0, 0xFFFFFF},
        {4, 80, 0, 0xFFFF00},     {4, 639, 0, 0x000000}, {5, 1, 1, 0x808080},   {6, 320, 240, 0xFFFFFF},
        {6, 159, 240, 0x000000},  {7, 0, 5, 0x000000},   {7, 639, 5, 0xFEFEFE}, {8, 320, 5, 0x7F7F7F},
        {9, 5, 0, 0x000000},      {9, 5, 479, 0xFEFEFE}, {10, 31, 1, 0xFFFFFF}, {10, 5, 5, 0x000000},
        {11, 2, 2, 0xFF0000},     {12, 2, 2, 0x00FF00},  {13, 2, 2, 0x0000FF},  {14, 2, 2, 0x404040},
        {0xFFFF, 2, 2, 0x404040},
    };
    for (const PatternRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "pattern " << row.pattern << " at " << row.x << "," << row.y);
        WriteWord(MdinRegs::TEST_PATTERN, row.pattern);
        unsigned w = 0, h = 0;
        ASSERT_EQ(0, chipsim_render(&w, &h));
        EXPECT_EQ(640u, w);
        EXPECT_EQ(480u, h);
        EXPECT_EQ(row.rgb, chipsim_pixel(row.x, row.y));
    }
    EXPECT_EQ(-1, chipsim_pixel(640, 0));
    EXPECT_EQ(-1, chipsim_pixel(0, 480));
}

TEST(ChipSimClocks, EveryClockOfAFamilyMovesWithItsShift)
{
    const clockid_t monotonic[] = {CLOCK_MONOTONIC, CLOCK_MONOTONIC_COARSE, CLOCK_MONOTONIC_RAW,
                                   CLOCK_BOOTTIME};
    const clockid_t wall[] = {CLOCK_REALTIME, CLOCK_REALTIME_COARSE};
    auto seconds = [](clockid_t id) {
        timespec ts{};
        EXPECT_EQ(0, clock_gettime(id, &ts));
        return static_cast<long>(ts.tv_sec);
    };
    for (clockid_t id : monotonic) {
        SCOPED_TRACE(id);
        const long before = seconds(id);
        chipsim_shift_clocks(0, 1000);
        const long after = seconds(id);
        chipsim_shift_clocks(0, 0);
        // Only whole seconds are compared, so a second boundary between the two readings makes the
        // difference 1001 instead of 1000.
        EXPECT_GE(after - before, 1000);
        EXPECT_LE(after - before, 1001);
    }
    for (clockid_t id : wall) {
        SCOPED_TRACE(id);
        const long before = seconds(id);
        chipsim_shift_clocks(-1000, 0);
        const long after = seconds(id);
        time_t stored = 0;
        // Must be read before the shift is cleared on the next line, since time() is expected to
        // follow the wall clock's shift.
        const time_t returned = time(&stored);
        chipsim_shift_clocks(0, 0);
        EXPECT_LE(after - before, -999);
        EXPECT_GE(after - before, -1001);
        EXPECT_EQ(returned, stored) << "time() stores what it returns";
        EXPECT_LE(returned - before, -999);
    }
    // The CPU clock belongs to neither family, so both shifts are applied at once; either one
    // leaking in would add 1000.
    const long cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    chipsim_shift_clocks(1000, 1000);
    const long cpuShifted = seconds(CLOCK_PROCESS_CPUTIME_ID);
    chipsim_shift_clocks(0, 0);
    EXPECT_LE(cpuShifted - cpu, 1) << "a process's own time is never shifted";
}

}  // namespace
