/*
 * Checks VL_LOG from the caller's side, mostly through a LogCapture that takes the sink's place
 * for the length of a test. Sink and threshold belong to the whole process, so a test that changes
 * either must put it back for those that follow. The last test runs with no capture and reads what
 * arrives on the real standard error descriptor.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vesper_support/Log.h"
#include "vesper_support/testing/LogCapture.h"
#include "vesper_support/testing/LogSink.h"

using namespace VESPERLIB::LuaBinding;

TEST(Log, CaptureReceivesFormattedTextLevelAndModule)
{
    LogCapture capture;
    VL_LOG(-1, "mod", "Fail to save object '%s' to file '%s'.\n", "enc", "/x");
    VL_LOG(3, "mod", "Destroy '%s'.\n", "enc");
    auto lines = capture.Lines();
    // Must be fatal: the lines below index into the vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].module, "mod");
    EXPECT_EQ(lines[0].text, "Fail to save object 'enc' to file '/x'.\n");
    EXPECT_TRUE(capture.Has(3, "Destroy 'enc'.\n"));
    EXPECT_FALSE(capture.Has(1, "Destroy 'enc'.\n"));
    EXPECT_EQ(capture.Count(-1), 1u);
    EXPECT_TRUE(capture.Mentions("/x"));
}

TEST(Log, LongMessagesAreNotCut)
{
    LogCapture capture;
    // Far longer than the 512-byte stack buffer in VL_LOG, so the second formatting pass runs.
    std::string big(5000, 'q');
    VL_LOG(1, "m", "<%s>\n", big.c_str());
    ASSERT_EQ(capture.Count(1), 1u);
    EXPECT_EQ(capture.Texts(1)[0], "<" + big + ">\n");
}

TEST(Log, LevelThresholdDropsHigherLevels)
{
    LogCapture capture;
    SetLogLevel(0);
    VL_LOG(3, "m", "progress\n");
    VL_LOG(1, "m", "notice\n");
    VL_LOG(0, "m", "ignored\n");
    VL_LOG(-1, "m", "failure\n");
    // The threshold outlives the capture, so it is reset by hand.
    SetLogLevel(3);
    EXPECT_EQ(capture.Lines().size(), 2u);
    EXPECT_TRUE(capture.Has(0, "ignored\n"));
    EXPECT_TRUE(capture.Has(-1, "failure\n"));
}

TEST(Log, NestedCapturesRestoreThePreviousSink)
{
    LogCapture outer;
    {
        LogCapture inner;
        VL_LOG(1, "m", "inner\n");
        EXPECT_TRUE(inner.Has(1, "inner\n"));
    }
    // The inner destructor has put the outer sink back by now, so this message lands in outer.
    VL_LOG(1, "m", "outer\n");
    EXPECT_TRUE(outer.Has(1, "outer\n"));
    EXPECT_FALSE(outer.Has(1, "inner\n"));
}

TEST(Log, ManyThreadsLogWholeLines)
{
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                VL_LOG(1, "m", "thread %d line %d\n", t, i);
            }
        });
    }
    // Joining first ensures that all 4 * 200 = 800 messages are in before they are counted.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(capture.Count(1), 800u);
    EXPECT_TRUE(capture.Has(1, "thread 3 line 199\n"));
}

TEST(Log, WithoutSinkLinesGoToStandardErrorWithModuleAndLevel)
{
    // Point stderr at a temporary file for the duration of the check.
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    // Empties anything buffered earlier into the real stream, so that it cannot end up in the
    // temporary file.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fileno(sink), STDERR_FILENO), 0);
    VL_LOG(-1, "prefvault", "Fail get configures: %s\n", "boom");
    VL_LOG(3, "prefvault", "Destroy '%s'.\n", "enc");
    std::fflush(stderr);
    // Restored before the comparison, so that a failure report goes to the real standard error.
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The duplicated descriptor shares its file offset with sink, so the position is at the end
    // after the writes.
    std::rewind(sink);
    char buffer[256] = {};
    std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, sink);
    std::fclose(sink);
    EXPECT_EQ(std::string(buffer, got),
              "[prefvault:-1] Fail get configures: boom\n[prefvault:3] Destroy 'enc'.\n");
}
