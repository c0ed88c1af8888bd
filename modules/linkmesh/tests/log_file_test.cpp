// add_log_file2 on what a careless operator may name: an existing log, a FIFO nobody
// reads, a FIFO whose reader leaves or stalls. The script must never wait or die for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>

#include <bonding/bonding.h>

#include "Logging.h"

namespace {

std::string TempPath(const char* stem)
{
    return std::string("/tmp/") + stem + std::to_string(getpid());
}

void QuietConsole()
{
    bond_init_log();
    for (int c = 0; c < 9; ++c) {
        bond_enable_log_console(c, false);
    }
}

TEST(AddLogFile2, AnExistingLogKeepsItsLinesAndNewOnesFollow)
{
    const std::string path = TempPath("linkmesh_log_old");
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_EQ(11, write(fd, "old line 1\n", 11));
        close(fd);
    }
    QuietConsole();
    ASSERT_TRUE(Linkmesh::AddLogFile2(0, path.c_str(), 'T'));
    bond_log(0, 1, "new line");
    bond_init_log();
    char text[256] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    unlink(path.c_str());
    ASSERT_GT(n, 11);
    const std::string got(text, static_cast<std::size_t>(n));
    EXPECT_EQ(0u, got.find("old line 1\n")) << got;
    EXPECT_NE(std::string::npos, got.find("new line\n", 11)) << got;
}

TEST(AddLogFile2, AFifoWithoutReaderIsRefusedAtOnce)
{
    const std::string path = TempPath("linkmesh_log_fifo");
    unlink(path.c_str());
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    auto added = std::async(std::launch::async, [&] { return Linkmesh::AddLogFile2(0, path.c_str(), 'T'); });
    const bool returned = added.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {  // free the blocked open so that the test ends
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        added.wait();
        close(reader);
    }
    unlink(path.c_str());
    bond_init_log();
    ASSERT_TRUE(returned) << "add_log_file2 waited for a reader";
    EXPECT_FALSE(added.get());
}

TEST(AddLogFile2, AFifoWhoseReaderStallsThenLeavesCostsOnlyLines)
{
    const std::string path = TempPath("linkmesh_log_fifo2");
    unlink(path.c_str());
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    QuietConsole();
    ASSERT_TRUE(Linkmesh::AddLogFile2(0, path.c_str(), 'J'));
    unlink(path.c_str());
    auto logged = std::async(std::launch::async, [] {
        for (int i = 0; i < 3000; ++i) {
            bond_log(0, 1, "line %d while the reader stalls", i);
        }
    });
    const bool returned = logged.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    char buffer[65536];
    while (logged.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (read(reader, buffer, sizeof buffer) < 0) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(returned) << "logging blocked on a stalled reader";
    close(reader);  // the reader leaves: the next line would raise SIGPIPE
    bond_log(0, 1, "nobody reads this");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
    bond_init_log();
}

}  // namespace
