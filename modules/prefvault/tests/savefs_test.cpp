// Saving where the box keeps its files: a full file system, a file behind a symbolic link,
// a file mounted on its own, a writable file in a folder the process may not write.
//
// Mounting needs root: the tests that mount run in a private mount namespace of this
// process (entered once, before any mount), so every mount vanishes with the process
// whatever happens; without root they are skipped with the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "AtomicFile.h"
#include "support/ScriptHost.h"
#include "vesper_testsupport/ReadFile.h"
#include "vesper_support/testing/LogCapture.h"

using PrefvaultTest::ScriptHost;
using VESPERLIB::LuaConfigure;
using VESPERLIB::LuaBinding::LogCapture;

namespace {

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// "" once this process has private mounts, otherwise why not.
std::string EnterPrivateMounts()
{
    static std::string reason = []() -> std::string {
        if (::geteuid() != 0) {
            return "needs root to mount (run as root, as CI does)";
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            return std::string("no private mount namespace: ") + std::strerror(errno);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("mounts cannot be made private: ") + std::strerror(errno);
        }
        return "";
    }();
    return reason;
}

// Runs `save` in a child that gives up root first (user and group 65534, no other groups)
// and checks that it saved and logged that the file was written in place because of the
// failed `step`. The child's exit status: 0, 10 (root kept), 11 (not saved), 12 (no log line);
// -1 when it did not end normally.
int SaveAsNobody(const std::string& file, const std::string& step, const std::function<bool()>& save)
{
    pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(10);
        }
        LogCapture capture;
        bool saved = save();
        bool told = false;
        for (const std::string& text : capture.Texts(0)) {
            told = told || Contains(text, "Could not replace file '" + file + "' (" + step + ": ");
        }
        ::_exit(!saved ? 11 : !told ? 12 : 0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

class SaveFs : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/prefvault_savefs_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        ::chmod(dir.c_str(), 0755);
    }
    void TearDown() override
    {
        for (const std::string& mount : mounts) {
            ::umount2(mount.c_str(), MNT_DETACH);
        }
        LuaConfigure::Release("fs");
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    void Mounted(const std::string& path) { mounts.push_back(path); }

    // dir/fs.lua made the mount point of dir/source.lua, which holds "fs.width = 7"; the test
    // is skipped where mounts cannot be made private.
    void MountTreeFileOnItsOwn(std::string& source, std::string& file)
    {
        std::string why = EnterPrivateMounts();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        source = dir + "/source.lua";
        file = dir + "/fs.lua";
        ASSERT_TRUE(WriteFile(source, "fs.width = 7\n"));
        ASSERT_TRUE(WriteFile(file, ""));
        ASSERT_EQ(::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        Mounted(file);
    }

    // A 64 KiB file system of its own at dir/disk (needs private mounts).
    void MountSmallDisk(std::string& disk)
    {
        disk = dir + "/disk";
        ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
        ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
        Mounted(disk);
    }

    // Fills the file system of `filler` to the last block with that file; `stoppedBy` is the
    // errno of the write that found no more room.
    static void FillUp(const std::string& filler, int& stoppedBy)
    {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {}
        stoppedBy = errno;
        ::close(fd);
    }

    // The tree of these tests, its file loaded (or remembered when missing) from `file`.
    void Declare(ScriptHost& script, const std::string& file)
    {
        ASSERT_EQ(script.Run("fs = CONFIGS.InstanceOf({ type = 'object', members = {"
                             " width = { type = 'int', value = 1 }, name = 'box' } }, 'fs')"),
                  "");
        lua_getglobal(script.L, "fs");
        lua_getfield(script.L, -1, "LoadFile");
        lua_insert(script.L, -2);
        lua_pushstring(script.L, file.c_str());
        ASSERT_EQ(lua_pcall(script.L, 2, 0, 0), LUA_OK);
    }

    std::string dir;
    std::vector<std::string> mounts;
};

}  // namespace

TEST_F(SaveFs, FailedSaveOnAFullFileSystemIsWrittenAtTheNextSubmit)
{
    std::string why = EnterPrivateMounts();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string disk;
    ASSERT_NO_FATAL_FAILURE(MountSmallDisk(disk));
    std::string file = disk + "/fs.lua";
    ScriptHost script;
    Declare(script, file);
    ASSERT_EQ(script.Run("fs.width = 2 CONFIGS.Submit()"), "");
    ASSERT_TRUE(Contains(VesperTest::ReadFile(file), "fs.width = 2\n"));

    // Fill the file system to the last block.
    std::string filler = disk + "/filler";
    int stoppedBy = 0;
    ASSERT_NO_FATAL_FAILURE(FillUp(filler, stoppedBy));
    ASSERT_EQ(stoppedBy, ENOSPC);

    {
        LogCapture capture;
        ASSERT_EQ(script.Run("fs.width = 3 CONFIGS.Submit()"), "");
        EXPECT_TRUE(capture.Has(-1, "Fail to save object 'fs' to file '" + file + "'.\n"));
    }
    EXPECT_TRUE(Contains(VesperTest::ReadFile(file), "fs.width = 2\n")) << "the old file must stay whole";
    EXPECT_EQ(script.Eval("fs:GetPropertyObject('width'):InternalGetChanged()"), "true");

    // Space returns; the next Submit, with no new write, saves what the failed one could not.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_EQ(script.Run("CONFIGS.Submit()"), "");
    EXPECT_TRUE(Contains(VesperTest::ReadFile(file), "fs.width = 3\n")) << VesperTest::ReadFile(file);
    EXPECT_EQ(script.Eval("fs:GetPropertyObject('width'):InternalGetChanged()"), "false");
}

TEST_F(SaveFs, SaveWritesTheTargetOfALinkAndKeepsTheLink)
{
    std::string target = dir + "/persistent.lua";
    std::string link = dir + "/fs.lua";
    ASSERT_TRUE(WriteFile(target, "fs.width = 5\n"));
    ASSERT_EQ(::symlink("persistent.lua", link.c_str()), 0);  // relative, as /etc links often are
    ScriptHost script;
    Declare(script, link);
    ASSERT_EQ(script.Eval("fs.width"), "5");
    ASSERT_EQ(script.Run("fs.width = 6 CONFIGS.Submit()"), "");
    struct stat info;
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a plain file";
    EXPECT_TRUE(Contains(VesperTest::ReadFile(target), "fs.width = 6\n")) << VesperTest::ReadFile(target);
    EXPECT_FALSE(Exists(target + ".saving"));
}

TEST_F(SaveFs, FileMountedOnItsOwnIsWrittenInPlace)
{
    std::string source;
    std::string file;
    MountTreeFileOnItsOwn(source, file);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ScriptHost script;
    Declare(script, file);
    ASSERT_EQ(script.Eval("fs.width"), "7");
    LogCapture capture;
    ASSERT_EQ(script.Run("fs.width = 8 CONFIGS.Submit()"), "");
    EXPECT_TRUE(capture.Texts(-1).empty()) << capture.Texts(-1)[0];
    bool told = false;
    for (const std::string& text : capture.Texts(0)) {
        told = told || Contains(text, "Could not replace file '" + file + "' (rename: ");
    }
    EXPECT_TRUE(told) << "no log line says the file was written in place";
    EXPECT_TRUE(Contains(VesperTest::ReadFile(source), "fs.width = 8\n")) << VesperTest::ReadFile(source);
    EXPECT_EQ(script.Eval("fs:GetPropertyObject('width'):InternalGetChanged()"), "false");
}

TEST_F(SaveFs, WritableFileInAFolderThatRefusesNewFilesIsWrittenInPlace)
{
    std::string folder = dir + "/locked";
    std::string file = folder + "/fs.lua";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(file, "old\n"));
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    // Root may write any folder: the save runs in a child that gives up root first.
    int status = SaveAsNobody(file, "create", [&]() {
        std::string error;
        return VESPERLIB::Prefvault::ReplaceFile(file, "new content\n", error);
    });
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(status, 0) << "10: could not drop root, 11: not saved, 12: no log line";
    EXPECT_EQ(VesperTest::ReadFile(file), "new content\n");
    EXPECT_FALSE(Exists(file + ".saving"));
}

TEST_F(SaveFs, FullFileSystemDoesNotFallBackToWritingInPlace)
{
    // Writing in place on a full disk could cut the old file short: a missing space is
    // a failed save, and the old file stays whole.
    std::string why = EnterPrivateMounts();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string disk;
    ASSERT_NO_FATAL_FAILURE(MountSmallDisk(disk));
    std::string file = disk + "/fs.lua";
    ASSERT_TRUE(WriteFile(file, "old\n"));
    int stoppedBy = 0;
    ASSERT_NO_FATAL_FAILURE(FillUp(disk + "/filler", stoppedBy));
    std::string error;
    EXPECT_FALSE(VESPERLIB::Prefvault::ReplaceFile(file, std::string(8192, 'x'), error));
    EXPECT_TRUE(Contains(error, "No space")) << error;
    EXPECT_EQ(VesperTest::ReadFile(file), "old\n");
}

// ---- the saved file keeps its owner, group and mode ----------------------------------------

namespace {

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    off_t size;
};

Owner OwnerOf(const std::string& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return Owner{info.st_uid, info.st_gid, info.st_mode & 07777, info.st_size};
}

// The ways a file gets saved: the native replacement, SaveTo from a script, Submit of a tree
// loaded from the file.
const char* const kSaveDoors[] = {"ReplaceFile", "SaveTo", "Submit"};

// Saves `content` (ReplaceFile) or the tree "fs" with width = `width` to `file` by `door`;
// "" when it saved.
std::string SaveBy(const std::string& door, const std::string& file, const std::string& content, int width)
{
    if (door == "ReplaceFile") {
        std::string error;
        return VESPERLIB::Prefvault::ReplaceFile(file, content, error) ? "" : error;
    }
    ScriptHost script;
    std::string declare = "fs = CONFIGS.InstanceOf({ type = 'object', members = {"
                          " width = { type = 'int', value = 1 } } }, 'fs') ";
    std::string code = declare + "fs.width = " + std::to_string(width) + " ";
    if (door == "SaveTo") {
        code += "assert(fs:SaveTo('" + file + "'))";
    } else {
        code =
            declare + "fs:LoadFile('" + file + "') fs.width = " + std::to_string(width) + " CONFIGS.Submit()";
    }
    std::string error = script.Run(code);
    LuaConfigure::Release("fs");
    return error;
}

}  // namespace

TEST_F(SaveFs, SaveKeepsTheOwnerGroupAndModeOfTheFile)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file another owner (run as root, as CI does)";
    }
    int width = 10;
    for (const char* door : kSaveDoors) {
        SCOPED_TRACE(door);
        std::string file = dir + "/owned_" + door + ".lua";
        ASSERT_TRUE(WriteFile(file, "fs.width = 2\n"));
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        ++width;
        EXPECT_EQ(SaveBy(door, file, "fs.width = " + std::to_string(width) + "\n", width), "");
        Owner after = OwnerOf(file);
        EXPECT_EQ(after.uid, 65534u);
        EXPECT_EQ(after.gid, 65534u);
        EXPECT_EQ(after.mode, 0640u);
        EXPECT_TRUE(Contains(VesperTest::ReadFile(file), "fs.width = " + std::to_string(width) + "\n"))
            << VesperTest::ReadFile(file);
        EXPECT_FALSE(Exists(file + ".saving"));
    }
}

TEST_F(SaveFs, UnprivilegedSaveOfAnotherUsersFileWritesItInPlaceAndEndsWithTheContent)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a file of another user (run as root, as CI does)";
    }
    // The folder lets the saver make its temporary file, the file lets it write through its
    // group: a rename would hand the file to the saver.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    int width = 20;
    for (const char* door : kSaveDoors) {
        SCOPED_TRACE(door);
        std::string file = dir + "/shared_" + door + ".lua";
        std::string old = "fs.width = 2\n-- " + std::string(4096, 'o') + "\n";
        ASSERT_TRUE(WriteFile(file, old));
        ASSERT_EQ(::chown(file.c_str(), 12345, 65534), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
        ++width;
        std::string content = "fs.width = " + std::to_string(width) + "\n";
        int status =
            SaveAsNobody(file, "chown", [&]() { return SaveBy(door, file, content, width).empty(); });
        EXPECT_EQ(status, 0) << "10: could not drop root, 11: not saved, 12: no log line";
        Owner after = OwnerOf(file);
        EXPECT_EQ(after.uid, 12345u);
        EXPECT_EQ(after.gid, 65534u);
        EXPECT_EQ(after.mode, 0664u);
        std::string text = VesperTest::ReadFile(file);
        // Shorter than the old content: the file ends exactly where the new content ends.
        if (std::string(door) == "ReplaceFile") {
            EXPECT_EQ(text, content);
        } else {
            EXPECT_TRUE(Contains(text, content)) << text;
            EXPECT_EQ(text.find("ooo"), std::string::npos) << text;
        }
        EXPECT_EQ(static_cast<std::size_t>(after.size), text.size());
        EXPECT_FALSE(Exists(file + ".saving"));
    }
}

// ---- shared folders: links and temporaries planted by another user -------------------------

namespace {

// A sticky folder everyone may write, owned by user 12345 (as /tmp is a folder of its own
// owner), in the test's folder.
std::string MakeSharedFolder(const std::string& dir)
{
    std::string shared = dir + "/shared";
    if (::mkdir(shared.c_str(), 0755) != 0 || ::chown(shared.c_str(), 12345, 12345) != 0 ||
        ::chmod(shared.c_str(), 01777) != 0) {
        return "";
    }
    return shared;
}

bool SavedWidth(const std::string& text, int width)
{
    return Contains(text, "fs.width = " + std::to_string(width) + "\n");
}

}  // namespace

TEST_F(SaveFs, LinkOfAnotherUserInASharedStickyFolderIsNotFollowed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give links other owners (run as root, as CI does)";
    }
    std::string shared = MakeSharedFolder(dir);
    ASSERT_NE(shared, "");
    // The file a planted link points at, outside the shared folder, root's own.
    std::string victim = dir + "/victim.lua";
    struct Case {
        uid_t linkOwner;
        bool followed;
    } cases[] = {{65534, false}, {0, true}, {12345, true}};  // another user, the process, the folder's owner
    int width = 30;
    for (const char* door : kSaveDoors) {
        for (const Case& one : cases) {
            SCOPED_TRACE(std::string(door) + ", link of user " + std::to_string(one.linkOwner));
            ASSERT_TRUE(WriteFile(victim, "fs.width = 2\n"));
            ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
            std::string link = shared + "/fs_" + door + "_" + std::to_string(one.linkOwner) + ".lua";
            ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), one.linkOwner, one.linkOwner), 0);
            ++width;
            LogCapture capture;
            std::string error = SaveBy(door, link, "fs.width = " + std::to_string(width) + "\n", width);
            struct stat info;
            ASSERT_EQ(::lstat(link.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
            EXPECT_FALSE(Exists(victim + ".saving"));
            if (one.followed) {
                EXPECT_EQ(error, "");
                EXPECT_TRUE(SavedWidth(VesperTest::ReadFile(victim), width)) << VesperTest::ReadFile(victim);
                continue;
            }
            EXPECT_EQ(VesperTest::ReadFile(victim), "fs.width = 2\n") << "the planted link was followed";
            EXPECT_EQ(OwnerOf(victim).mode, 0600u);
            if (std::string(door) == "ReplaceFile") {
                EXPECT_TRUE(Contains(error, "follow link '" + link + "'")) << error;
            } else {
                EXPECT_TRUE(capture.Has(-1, "Fail to save object 'fs' to file '" + link + "'.\n"));
                EXPECT_TRUE(capture.Has(0, "Could not save file '" + link + "' (follow link '" + link +
                                               "': the link belongs to another user in a shared sticky "
                                               "folder).\n"));
            }
        }
    }
}

TEST_F(SaveFs, PlantedTemporaryIsNeverWrittenThrough)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant files of another user (run as root, as CI does)";
    }
    std::string shared = MakeSharedFolder(dir);
    ASSERT_NE(shared, "");
    std::string victim = dir + "/victim.lua";
    int width = 40;
    for (const char* door : kSaveDoors) {
        SCOPED_TRACE(door);
        std::string file = shared + "/fs_" + door + ".lua";
        std::string temporary = file + ".saving";

        // A temporary of user 65534 that everyone may write, held open by its owner.
        ASSERT_TRUE(WriteFile(file, "fs.width = 2\n"));
        ASSERT_TRUE(WriteFile(temporary, ""));
        ASSERT_EQ(::chown(temporary.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(temporary.c_str(), 0666), 0);
        int planted = ::open(temporary.c_str(), O_RDWR);
        ASSERT_GE(planted, 0);
        ++width;
        EXPECT_EQ(SaveBy(door, file, "fs.width = " + std::to_string(width) + "\n", width), "");
        const char attack[] = "fs.width = 666\n";
        EXPECT_EQ(::write(planted, attack, sizeof attack - 1), static_cast<ssize_t>(sizeof attack - 1));
        ::close(planted);
        std::string text = VesperTest::ReadFile(file);
        EXPECT_TRUE(SavedWidth(text, width)) << text;
        EXPECT_FALSE(Contains(text, "666")) << "the planted descriptor wrote the live file";
        EXPECT_EQ(OwnerOf(file).uid, 0u);
        EXPECT_FALSE(Exists(temporary));

        // A temporary that is a hard link to another file of root.
        ASSERT_TRUE(WriteFile(victim, "secret\n"));
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        ASSERT_EQ(::link(victim.c_str(), temporary.c_str()), 0);
        ++width;
        EXPECT_EQ(SaveBy(door, file, "fs.width = " + std::to_string(width) + "\n", width), "");
        EXPECT_EQ(VesperTest::ReadFile(victim), "secret\n") << "the hard-linked temporary was written";
        EXPECT_EQ(OwnerOf(victim).mode, 0600u);
        EXPECT_TRUE(SavedWidth(VesperTest::ReadFile(file), width)) << VesperTest::ReadFile(file);
        EXPECT_EQ(OwnerOf(file).mode, 0644u);
        EXPECT_FALSE(Exists(temporary));
    }
}

// A file mounted read-only on its own: the rename over it is refused and so is the write in
// place. The save fails with the reason, the file keeps its content, and the property stays
// changed so that a later submit tries again.
TEST_F(SaveFs, ReadOnlyFileMountedOnItsOwnFailsAndStaysUnsaved)
{
    std::string source;
    std::string file;
    MountTreeFileOnItsOwn(source, file);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(::mount(nullptr, file.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    std::string error;
    EXPECT_FALSE(VESPERLIB::Prefvault::ReplaceFile(file, "fs.width = 9\n", error));
    EXPECT_TRUE(Contains(error, "open in place: ")) << error;

    ScriptHost script;
    Declare(script, file);
    ASSERT_EQ(script.Eval("fs.width"), "7");
    LogCapture capture;
    script.Run("fs.width = 8 CONFIGS.Submit()");
    EXPECT_EQ(VesperTest::ReadFile(source), "fs.width = 7\n");
    EXPECT_FALSE(Exists(file + ".saving"));
    EXPECT_EQ(script.Eval("fs:GetPropertyObject('width'):InternalGetChanged()"), "true");
}

// Links that point at each other: following them ends after a bounded number of hops, and
// the save replaces the link it stopped at instead of going round for ever.
TEST_F(SaveFs, LinksInALoopEndTheFollowingAndTheSaveStillLands)
{
    std::string a = dir + "/a.lua";
    std::string b = dir + "/b.lua";
    ASSERT_EQ(::symlink("b.lua", a.c_str()), 0);
    ASSERT_EQ(::symlink("a.lua", b.c_str()), 0);
    std::string followed;
    std::string error;
    ASSERT_TRUE(VESPERLIB::Prefvault::FollowLinks(a, followed, error)) << error;
    EXPECT_TRUE(followed == a || followed == b) << followed;
    ASSERT_TRUE(VESPERLIB::Prefvault::ReplaceFile(a, "fs.width = 4\n", error)) << error;
    struct stat info;
    ASSERT_EQ(::lstat(followed.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(VesperTest::ReadFile(followed), "fs.width = 4\n");
    EXPECT_FALSE(Exists(followed + ".saving"));
}
