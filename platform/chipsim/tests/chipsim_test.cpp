// The simulated chip on its own: only its node is simulated, words travel big-endian, the
// pages and memory hold what was written, refusals and clocks behave as configured.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ChipFixture.h"
#include "chipsim/testing/Control.h"
#include "vesper_testsupport/ReadFile.h"
#include "RegisterMap.h"

namespace {

using ChipsimTest::kNode;

// Drives the simulated node through the ordinary open and ioctl calls and checks the outcome with
// the control functions: registers, memory, the transaction record and the clocks. The picture
// tests set the output size and test pattern over the bus, then have chipsim_write_png render and
// store the result. They judge the file from outside, by a separate Python decoder, a listing of
// its folder and a child process with a file-size limit. Fixture tests start from a reset chip, so
// transaction numbers begin at 0.
class ChipSimTest : public ChipsimTest::ChipFixture {
protected:
    // Writes the register number and reads n bytes in the same request, two bytes per register.
    // The raw wire bytes are returned, not words, so that callers can check the byte order.
    std::vector<__u8> Read(unsigned reg, unsigned n)
    {
        __u8 a[2] = {static_cast<__u8>(reg >> 8), static_cast<__u8>(reg)};
        std::vector<__u8> out(n);
        i2c_msg m[2] = {{0x6E, 0, 2, a}, {0x6E, I2C_M_RD, static_cast<__u16>(n), out.data()}};
        i2c_rdwr_ioctl_data d{m, 2};
        EXPECT_EQ(ioctl(fd, I2C_RDWR, &d), 2);
        return out;
    }
};

TEST_F(ChipSimTest, OnlyTheConfiguredNodeIsSimulated)
{
    // The descriptor counted here is the one the fixture opened.
    EXPECT_EQ(chipsim_open_count(), 1);
    const int other = open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    char c;
    EXPECT_EQ(read(other, &c, 1), 0);  // the real /dev/null
    unsigned long funcs = 0;
    EXPECT_EQ(ioctl(other, I2C_FUNCS, &funcs), -1);  // not an adapter
    close(other);
    EXPECT_EQ(chipsim_open_count(), 1);
    // The name resembles the node's but isn't it, so the call goes to the system, which is
    // expected to have no such device.
    EXPECT_EQ(open("/dev/i2c-chipsim-elsewhere", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ChipSimTest, AnswersFunctionsAndRefusesUnknownRequests)
{
    unsigned long funcs = 0;
    chipsim_set_funcs(I2C_FUNC_I2C | I2C_FUNC_10BIT_ADDR);
    ASSERT_EQ(ioctl(fd, I2C_FUNCS, &funcs), 0);
    EXPECT_EQ(funcs, static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_10BIT_ADDR));
    // A request i2c-dev knows, but the simulated node answers only I2C_FUNCS and I2C_RDWR.
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x6E), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(ChipSimTest, WordsAreBigEndianOnTheWire)
{
    // After the two-byte register number, further words go to consecutive registers: 0x1234 to
    // 0x40, 0xABCD to 0x41.
    ASSERT_EQ(Write(0x6E, {0x00, 0x40, 0x12, 0x34, 0xAB, 0xCD}), 1);
    EXPECT_EQ(chipsim_register(MdinRegs::kHostPage, 0x40), 0x1234u);
    EXPECT_EQ(chipsim_register(MdinRegs::kHostPage, 0x41), 0xABCDu);
    EXPECT_EQ(Read(0x40, 4), (std::vector<__u8>{0x12, 0x34, 0xAB, 0xCD}));
    EXPECT_EQ(Read(MdinRegs::CHIP_ID, 2), (std::vector<__u8>{0x00, 0x85}));
}

TEST_F(ChipSimTest, PagesAndMemoryKeepWhatWasWritten)
{
    ASSERT_EQ(Write(0x6E, {0xFF, 0xFF, 0x00, 0x01}), 1);  // local page
    ASSERT_EQ(Write(0x6E, {0x00, 0x40, 0x55, 0x66}), 1);
    EXPECT_EQ(chipsim_register(MdinRegs::kLocalPage, 0x40), 0x5566u);
    // The same register number on another page is separate storage, so the local write must not
    // show here.
    EXPECT_EQ(chipsim_register(MdinRegs::kHostPage, 0x40), 0u);
    ASSERT_EQ(Write(0x6E, {0xFF, 0xFF, 0x00, 0x00}), 1);                               // host page
    // Two words in one write fill the high and low halves of the base, 0x0001 and 0x0010. This
    // needs the host page, hence the switch back before it.
    ASSERT_EQ(Write(0x6E, {0x00, MdinRegs::MEM_BASE_HI, 0x00, 0x01, 0x00, 0x10}), 1);  // base 0x10010
    ASSERT_EQ(Write(0x6E, {0xFF, 0xFF, 0x00, 0x02}), 1);                               // memory page
    // Word offset 1 is two bytes on: 0x10010 + 2 = 0x10012.
    ASSERT_EQ(Write(0x6E, {0x00, 0x01, 0xDE, 0xAD}), 1);
    EXPECT_EQ(chipsim_memory(0x10012), 0xDE);
    EXPECT_EQ(chipsim_memory(0x10013), 0xAD);
}

TEST_F(ChipSimTest, RefusalsAreRecorded)
{
    errno = 0;
    EXPECT_EQ(Write(0x50, {0x00, 0x40, 0x12, 0x34}), -1);  // nobody at that address
    EXPECT_EQ(errno, ENXIO);
    // Skips one transaction and refuses the next: the write of 1 passes, the write of 2 fails.
    chipsim_fail_next(1, 1);
    EXPECT_EQ(Write(0x6E, {0x00, 0x40, 0x00, 0x01}), 1);
    EXPECT_EQ(Write(0x6E, {0x00, 0x40, 0x00, 0x02}), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    EXPECT_EQ(chipsim_register(MdinRegs::kHostPage, 0x40), 1u);  // the refused write changed nothing
    chipsim_set_chip_id(-1);
    EXPECT_EQ(Write(0x6E, {0x00, 0x40, 0x00, 0x03}), -1);
    ASSERT_EQ(chipsim_transaction_count(), 4u);
    EXPECT_TRUE(chipsim_transaction_failed(0));
    EXPECT_FALSE(chipsim_transaction_failed(1));
    EXPECT_TRUE(chipsim_transaction_failed(2));
    // Four transactions of four bytes, the three refused ones included.
    EXPECT_EQ(chipsim_byte_count(), 16u);
}

TEST_F(ChipSimTest, RecordKeepsARecentWindowAndExactCounts)
{
    const unsigned window = chipsim_record_window();
    ASSERT_GE(window, 1000u) << "room for what the tests read after a clear";
    // Ten more than fit, so numbers 0 to 9 drop out and 10 is the oldest left.
    const unsigned total = window + 10;
    for (unsigned i = 0; i < total; ++i) {
        // Each message carries its own number as the value (300 travels as 01 2C), so a record
        // filed under the wrong number shows. Every seventh goes to an address where nobody
        // answers, which mixes refused transactions into the window.
        ASSERT_EQ(
            Write(i % 7 == 0 ? 0x50 : 0x6E, {0x00, 0x40, static_cast<__u8>(i >> 8), static_cast<__u8>(i)}),
            i % 7 == 0 ? -1 : 1);
    }
    EXPECT_EQ(chipsim_transaction_count(), total);
    EXPECT_EQ(chipsim_byte_count(), 4ul * total);
    EXPECT_EQ(chipsim_first_recorded(), 10u);
    // Before the window: absent.
    EXPECT_EQ(chipsim_message_count(9), 0u);
    EXPECT_EQ(chipsim_message(9, 0, nullptr, nullptr, nullptr, 0), -1);
    // In it: each transaction under its own number.
    for (unsigned t : {10u, 11u, total / 2, total - 1}) {
        SCOPED_TRACE(t);
        // Starts at 1 so that the 0 expected below must have been filled in by the call.
        unsigned address = 0, flags = 1;
        unsigned char bytes[4] = {};
        ASSERT_EQ(chipsim_message(t, 0, &address, &flags, bytes, sizeof bytes), 4);
        EXPECT_EQ(address, t % 7 == 0 ? 0x50u : 0x6Eu);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(bytes[2] << 8 | bytes[3], static_cast<int>(t));
        EXPECT_EQ(chipsim_transaction_failed(t), t % 7 == 0 ? 1 : 0);
    }
    // Numbers end at total - 1, so this one is just past the newest.
    EXPECT_EQ(chipsim_message_count(total), 0u);
    chipsim_clear_log();
    EXPECT_EQ(chipsim_transaction_count(), 0u);
    EXPECT_EQ(chipsim_first_recorded(), 0u);
    ASSERT_EQ(Write(0x6E, {0x00, 0x40, 0x00, 0x01}), 1);
    EXPECT_EQ(chipsim_message_count(0), 1u);
}

// What an independent reader (Python's zlib, tests/png_pixels.py) finds in a PNG: the size
// and the pixels at the given points, "" when it refuses the file.
std::string ReadWithPython(const std::string& path, const std::vector<std::pair<unsigned, unsigned>>& points)
{
    // Without the variable the answer is the same "" as for a refused file, so the picture tests
    // fail rather than pass unchecked.
    const char* reader = getenv("CHIPSIM_PNG_READER");
    if (reader == nullptr) {
        return "";
    }
    std::string command = std::string("python3 '") + reader + "' '" + path + "'";
    for (const auto& p : points) {
        command += " " + std::to_string(p.first) + "," + std::to_string(p.second);
    }
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        // A non-zero exit discards whatever the reader had already printed.
        if (pclose(pipe) != 0) {
            return "";
        }
    }
    return out;
}

TEST_F(ChipSimTest, PictureIsACompressedPngThatAnotherReaderDecodes)
{
    // A 1920x1080 output.
    ASSERT_EQ(Write(0x6E, {0x00, MdinRegs::OUT_MAIN_H_ACTIVE, 0x07, 0x80, 0x04, 0x38}), 1);
    struct Row {
        const char* name;
        unsigned pattern;
        std::vector<std::pair<unsigned, unsigned>> points;
        std::vector<long> colours;  // expected at the points; empty: as the chip shows them
    };
    // The bar points touch each of the eight bars once at 1920 / 8 = 240 pixels per bar: x = 240
    // gives 240 * 8 / 1920 = 1, x = 1919 gives 7. The other two patterns have no listed colours
    // and are compared with the chip's own pixels.
    const Row rows[] = {
        {"colour bars",
         4,
         {{0, 0}, {240, 5}, {480, 540}, {720, 1079}, {960, 7}, {1200, 300}, {1440, 900}, {1919, 1079}},
         {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000}},
        {"vertical ramp", 9, {{0, 0}, {100, 1}, {5, 539}, {1919, 540}, {77, 1078}, {1000, 1079}}, {}},
        {"diagonal lines", 10, {{0, 0}, {1, 0}, {2, 0}, {31, 1}, {32, 1}, {1000, 1000}, {1001, 1000}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Write(0x6E, {0x00, MdinRegs::TEST_PATTERN, 0x00, static_cast<__u8>(row.pattern)}), 1);
        const std::string path = ::testing::TempDir() + "chipsim_picture.png";
        ASSERT_EQ(chipsim_write_png(path.c_str()), 0);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // Stored without compression the picture took 6,222,418 bytes.
        EXPECT_LT(info.st_size, 200 * 1024);
        const std::string decoded = ReadWithPython(path, row.points);
        // Removed before the ASSERT, so a refused picture isn't left in the temporary folder.
        remove(path.c_str());
        ASSERT_FALSE(decoded.empty()) << "the reader refused the file";
        std::istringstream lines(decoded);
        unsigned width = 0, height = 0;
        // The reader's answer is the size, then one hexadecimal colour per point in the order
        // asked.
        lines >> width >> height;
        EXPECT_EQ(width, 1920u);
        EXPECT_EQ(height, 1080u);
        for (size_t i = 0; i < row.points.size(); ++i) {
            const auto& p = row.points[i];
            SCOPED_TRACE(std::to_string(p.first) + "," + std::to_string(p.second));
            std::string hex;
            lines >> hex;
            const long seen = std::stol(hex, nullptr, 16);
            // chipsim_write_png renders before it writes, so chipsim_pixel reads the very frame
            // that was stored.
            EXPECT_EQ(seen, chipsim_pixel(p.first, p.second));
            if (!row.colours.empty()) {
                EXPECT_EQ(seen, row.colours[i]);
            }
        }
    }
}

namespace {

// Sorted because readdir promises no order, which lets callers compare with a fixed list. A folder
// that can't be opened gives an empty list.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// mkdtemp replaces the X's in place, so the string itself becomes the new folder's name; "" means
// it failed. A folder of its own lets a test notice a leftover temporary file.
std::string NewFolder()
{
    std::string pattern = ::testing::TempDir() + "chipsim-picture-XXXXXX";
    return mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
}

// chipsim_write_png(path) in a child whose files stop at `capBytes` (SIGXFSZ ignored, so a
// write past the cap fails as on a full disk); true when it answered failure.
bool WriteRefusedUnderCap(const std::string& path, rlim_t capBytes)
{
    // The size limit can't be raised again without privilege, so it is set in a child, which
    // starts with a copy of the chip's registers and draws the same picture.
    const pid_t child = fork();
    if (child == 0) {
        // By default the signal would kill the child at the cap; ignored, write() fails instead
        // and the function can clean up and answer.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{capBytes, capBytes};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0) {
            _exit(2);
        }
        // _exit skips the exit handlers and stdio buffers copied from the test process. Codes 1
        // and 2 both count as false in the parent, as does death by a signal.
        _exit(chipsim_write_png(path.c_str()) == -1 ? 0 : 1);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST_F(ChipSimTest, FailedRewriteKeepsTheOldPicture)
{
    ASSERT_EQ(Write(0x6E, {0x00, MdinRegs::OUT_MAIN_H_ACTIVE, 0x07, 0x80, 0x04, 0x38}), 1);
    ASSERT_EQ(Write(0x6E, {0x00, MdinRegs::TEST_PATTERN, 0x00, 4}), 1);
    const std::string folder = NewFolder();
    ASSERT_FALSE(folder.empty());
    const std::string path = folder + "/picture.png";
    ASSERT_EQ(chipsim_write_png(path.c_str()), 0);
    const std::string good = VesperTest::ReadFile(path);
    // Every 1920x1080 picture packs to more than 2 KiB (deflate keeps at most ~1,000:1).
    ASSERT_GT(good.size(), 2048u);

    ASSERT_EQ(Write(0x6E, {0x00, MdinRegs::TEST_PATTERN, 0x00, 9}), 1);  // another picture
    // The temporary file takes 2048 bytes and the next write fails, so it is unlinked before any
    // rename touches the old picture.
    EXPECT_TRUE(WriteRefusedUnderCap(path, 2048)) << "a rewrite cut at 2 KiB was not a failure";
    EXPECT_EQ(VesperTest::ReadFile(path), good) << "the good picture was lost";
    EXPECT_EQ(Entries(folder), std::vector<std::string>{"picture.png"}) << "a piece of the new one was left";

    // With room the rewrite replaces it whole.
    ASSERT_EQ(chipsim_write_png(path.c_str()), 0);
    const std::string again = VesperTest::ReadFile(path);
    EXPECT_NE(again, good);
    EXPECT_FALSE(ReadWithPython(path, {{0, 0}}).empty()) << "the reader refused the new picture";
    EXPECT_EQ(Entries(folder), std::vector<std::string>{"picture.png"});
    remove(path.c_str());
    // rmdir works only on an empty folder, so the picture goes first.
    rmdir(folder.c_str());
}

TEST_F(ChipSimTest, PictureIsNotWrittenOverWhatIsNotAFile)
{
    ASSERT_EQ(Write(0x6E, {0x00, MdinRegs::OUT_MAIN_H_ACTIVE, 0x07, 0x80, 0x04, 0x38}), 1);
    const std::string folder = NewFolder();
    ASSERT_FALSE(folder.empty());
    const std::string target = folder + "/target";
    const std::string link = folder + "/link";
    const std::string sub = folder + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // The known content shows later whether anything was written through the link.
    if (FILE* f = fopen(target.c_str(), "wb")) {
        fputs("kept", f);
        fclose(f);
    }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    // The picture would replace the link or the folder rather than be written into them.
    EXPECT_EQ(chipsim_write_png(link.c_str()), -1);
    EXPECT_EQ(chipsim_write_png(sub.c_str()), -1);
    // A null path is turned down only at the end, after rendering and packing.
    EXPECT_EQ(chipsim_write_png(nullptr), -1);
    struct stat info {};
    // lstat looks at the link itself; stat would follow it and report the target, a regular file.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(lstat(sub.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(VesperTest::ReadFile(target), "kept");
    // The refusal comes before a temporary file is created, so nothing new may appear.
    EXPECT_EQ(Entries(folder), (std::vector<std::string>{"link", "sub", "target"}));
    remove(link.c_str());
    remove(target.c_str());
    rmdir(sub.c_str());
    rmdir(folder.c_str());
}

TEST_F(ChipSimTest, ClocksAreShiftedOnlyWhenAsked)
{
    timespec mono0{}, real0{}, mono1{}, real1{};
    clock_gettime(CLOCK_MONOTONIC, &mono0);
    clock_gettime(CLOCK_REALTIME, &real0);
    // The shifts differ in sign and size, so applying either to the wrong clock would fail the
    // checks.
    chipsim_shift_clocks(-3600, 10);
    clock_gettime(CLOCK_MONOTONIC, &mono1);
    clock_gettime(CLOCK_REALTIME, &real1);
    const time_t t = time(nullptr);
    // Put back before the checks, so the rest of the process sees the real time again.
    chipsim_shift_clocks(0, 0);
    EXPECT_GE(mono1.tv_sec - mono0.tv_sec, 10);
    EXPECT_LE(mono1.tv_sec - mono0.tv_sec, 11);
    // A second boundary between the readings turns -3600 into -3599.
    EXPECT_LE(real1.tv_sec - real0.tv_sec, -3599);
    EXPECT_LE(t - real0.tv_sec, -3599);
}

}  // namespace
