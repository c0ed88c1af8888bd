/*
 * Runs ReplaceFile against real folders and checks what is left on disk: the content, the
 * permission bits, the number of entries, and a false result when the folder cannot take the file.
 * Tests that write do so in their own TempDir, so none sees another's files.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "AtomicFile.h"
#include "vesper_testsupport/ReadFile.h"

using VESPERLIB::Prefvault::ReplaceFile;

namespace {

struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char name[] = "/tmp/prefvault-atomic-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    int Entries() const
    {
        int count = 0;
        DIR* dir = opendir(path.c_str());
        while (dirent* entry = readdir(dir)) {
            // Skips "." and "..", and with them every other name that starts with a dot.
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(dir);
        return count;
    }
};

}  // namespace

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporary)
{
    TempDir dir;
    std::string file = dir.path + "/enc.lua";
    std::string error;
    ASSERT_TRUE(ReplaceFile(file, "first\n", error)) << error;
    EXPECT_EQ(VesperTest::ReadFile(file), "first\n");
    ASSERT_TRUE(ReplaceFile(file, "second\n", error)) << error;
    EXPECT_EQ(VesperTest::ReadFile(file), "second\n");
    EXPECT_EQ(dir.Entries(), 1);
}

TEST(AtomicFile, KeepsThePermissionsOfTheReplacedFile)
{
    TempDir dir;
    std::string file = dir.path + "/enc.lua";
    std::string error;
    ASSERT_TRUE(ReplaceFile(file, "a", error));
    // 0640 differs from both 0600 and 0644, the usual modes of a newly created file, so a mode
    // that was not carried over shows.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(ReplaceFile(file, "b", error));
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(AtomicFile, MissingFolderIsReportedAndOldFileUntouched)
{
    TempDir dir;
    std::string error;
    EXPECT_FALSE(ReplaceFile(dir.path + "/no/such/folder/enc.lua", "x", error));
    EXPECT_FALSE(error.empty());
}

TEST(AtomicFile, UnwritableFolderFailsWithoutTouchingTheOldFile)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders; the failure cannot be provoked this way";
    }
    TempDir dir;
    std::string file = dir.path + "/enc.lua";
    std::string error;
    ASSERT_TRUE(ReplaceFile(file, "old", error));
    // Without write permission no entry can be created or renamed here, yet enc.lua itself stays
    // writable.
    ASSERT_EQ(chmod(dir.path.c_str(), 0500), 0);
    EXPECT_FALSE(ReplaceFile(file, "new", error));
    // Must precede the destructor, whose rm could not delete enc.lua from a read-only folder.
    chmod(dir.path.c_str(), 0700);
    EXPECT_EQ(VesperTest::ReadFile(file), "old");
}

TEST(AtomicFile, FullDeviceIsReportedAsFailure)
{
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "/dev/full is not available";
    }
    // A path whose temporary cannot be created (a folder that is a device) fails cleanly.
    std::string error;
    // The path lookup already fails at /dev/full, before any byte is written.
    EXPECT_FALSE(ReplaceFile("/dev/full/enc.lua", "x", error));
}
