// A file mounted on its own is written in place (nothing can be renamed over a mount
// point). When its file system has no room for a longer content, the save fails and the
// old file stays as it was: never the new content's first bytes over the old one's length.
//
// Mounting needs root: the test runs in a private mount namespace of this process, so its
// mounts vanish with the process; without root it is skipped with the reason.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "AtomicFile.h"
#include "support/ScriptHost.h"
#include "support/TempFiles.h"
#include "vesper_support/testing/LogCapture.h"

using PrefvaultTest::ScriptHost;
using VESPERLIB::LuaConfigure;
using VESPERLIB::LuaBinding::LogCapture;

namespace {

std::string Content(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SaveFull : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to mount (run as root, as CI does)";
        }
        ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << std::strerror(errno);
        ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << std::strerror(errno);
        char pattern[] = "/tmp/prefvault_savefull_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        disk = dir + "/disk";
        ASSERT_EQ(0, ::mkdir(disk.c_str(), 0755));
        ASSERT_EQ(0, ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k")) << std::strerror(errno);
        source = disk + "/fs.lua";
        file = dir + "/fs.lua";
        PrefvaultTest::WriteFile(source, kOld);
        PrefvaultTest::WriteFile(file, "");
        ASSERT_EQ(0, ::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr))
            << std::strerror(errno);
        mounted = true;
        // The disk full to its last block.
        const int fd = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {}
        ASSERT_EQ(ENOSPC, errno);
        ::close(fd);
    }
    void TearDown() override
    {
        if (mounted) {
            ::umount2(file.c_str(), MNT_DETACH);
        }
        if (!disk.empty()) {
            ::umount2(disk.c_str(), MNT_DETACH);
        }
        if (!dir.empty()) {
            EXPECT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str()));
        }
    }
    static constexpr const char* kOld = "fs.width = 7\nfs.name = 'box'\n";
    std::string dir, disk, source, file;
    bool mounted = false;
};

TEST_F(SaveFull, ALongerContentThatFindsNoRoomLeavesTheOldFile)
{
    std::string error;
    const std::string longer = std::string("fs.name = '") + std::string(16384, 'x') + "'\n";
    EXPECT_FALSE(VESPERLIB::Prefvault::ReplaceFile(file, longer, error));
    EXPECT_NE(std::string::npos, error.find("No space")) << error;
    EXPECT_EQ(kOld, Content(source));

    EXPECT_TRUE(VESPERLIB::Prefvault::ReplaceFile(file, "fs.width = 8\n", error)) << error;
    EXPECT_EQ("fs.width = 8\n", Content(source)) << "a content no longer than the old one still fits";
}

TEST_F(SaveFull, ASubmitThatFindsNoRoomLeavesTheOldFileAndStaysChanged)
{
    ScriptHost script;
    ASSERT_EQ("", script.Run("fs = CONFIGS.InstanceOf({ type = 'object', members = {"
                             " width = { type = 'int', value = 1 }, name = 'box' } }, 'fs')"));
    lua_getglobal(script.L, "fs");
    lua_getfield(script.L, -1, "LoadFile");
    lua_insert(script.L, -2);
    lua_pushstring(script.L, file.c_str());
    ASSERT_EQ(LUA_OK, lua_pcall(script.L, 2, 0, 0));
    ASSERT_EQ("7", script.Eval("fs.width"));
    LogCapture capture;
    ASSERT_EQ("", script.Run("fs.name = string.rep('y', 16384) CONFIGS.Submit()"));
    EXPECT_EQ(kOld, Content(source));
    EXPECT_FALSE(capture.Texts(-1).empty()) << "the failed save is logged";
    EXPECT_EQ("true", script.Eval("fs:GetPropertyObject('name'):InternalGetChanged()"))
        << "the change waits for the next save";
    LuaConfigure::Release("fs");
}

}  // namespace
