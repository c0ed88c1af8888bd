#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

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
    EXPECT_EQ(during, VesperTest::ThreadCount() + 1);
    EXPECT_GT(VesperTest::ResidentKiB(), 0u);
}

}  // namespace
