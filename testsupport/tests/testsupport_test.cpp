#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vesper_testsupport/FdCapture.h"
#include "vesper_testsupport/Process.h"

namespace {

TEST(FdCapture, CollectsWhatIsWrittenAndRestoresTheDescriptor)
{
    const int before = VesperTest::OpenFdCount();
    {
        VesperTest::FdCapture capture(STDERR_FILENO);
        ASSERT_TRUE(capture.Ok());
        fprintf(stderr, "first line\n");
        ASSERT_EQ(write(STDERR_FILENO, "second\n", 7), 7);
        EXPECT_EQ(capture.Text(), "first line\nsecond\n");
        capture.Restore();
        fprintf(stderr, "(after the capture)\n");
        EXPECT_EQ(capture.Text(), "first line\nsecond\n");
    }
    EXPECT_EQ(VesperTest::OpenFdCount(), before);
}

TEST(Process, FiguresFollowDescriptorsAndThreads)
{
    const int fds = VesperTest::OpenFdCount();
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(VesperTest::OpenFdCount(), fds + 1);
    bool seen = false;
    for (const std::string& target : VesperTest::OpenFdTargets()) {
        seen = seen || target == "/dev/null";
    }
    EXPECT_TRUE(seen);
    close(fd);
    EXPECT_EQ(VesperTest::OpenFdCount(), fds);

    EXPECT_GE(VesperTest::ThreadCount(), 1);
    // Compared with the count after the join: a sanitizer runtime may start a thread of its
    // own with the first thread the test creates.
    int during = 0;
    std::thread worker([&during] { during = VesperTest::ThreadCount(); });
    worker.join();
    // A joined thread can still be counted for a moment while it finishes exiting (often
    // seen under qemu-arm): wait, bounded, for the count to drop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (VesperTest::ThreadCount() != during - 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(during, VesperTest::ThreadCount() + 1);
    EXPECT_GT(VesperTest::ResidentKiB(), 0u);
}

bool Listed(int id)
{
    const std::vector<int> ids = VesperTest::ThreadIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(Process, ThreadIdsListAThreadWhileItRunsAndNotOnceItHasEnded)
{
    EXPECT_TRUE(Listed(static_cast<int>(getpid())));  // the main thread's id is the process id
    std::atomic<int> id{0};
    std::atomic<bool> release{false};
    std::thread worker([&] {
        id = static_cast<int>(syscall(SYS_gettid));
        while (!release) {
            std::this_thread::yield();
        }
    });
    while (id == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(Listed(id));
    release = true;
    worker.join();
    // The kernel may list a joined thread for a moment while it finishes exiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Listed(id) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(Listed(id));
}

TEST(Process, VoluntarySwitchesCountTheWakeUpsOfTheGivenThreads)
{
    std::atomic<int> id{0};
    std::atomic<int> naps{0};
    std::atomic<bool> release{false};
    std::thread sleeper([&] {
        id = static_cast<int>(syscall(SYS_gettid));
        while (!release) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // each nap is a switch
            ++naps;
        }
        while (naps >= 0) {  // parked until the count is read
            std::this_thread::yield();
        }
    });
    while (id == 0) {
        std::this_thread::yield();
    }
    const long before = VesperTest::VoluntarySwitches({id});
    release = true;
    while (naps < 20) {
        std::this_thread::yield();
    }
    EXPECT_GE(VesperTest::VoluntarySwitches({id}) - before, 20);
    naps = -1;
    sleeper.join();
    EXPECT_EQ(VesperTest::VoluntarySwitches({}), 0);
}

}  // namespace
