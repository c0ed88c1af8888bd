// The engine's log: formats, escaping, levels, console switch, kept descriptors.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "bonding/bonding.h"
#include "vesper_testsupport/FdCapture.h"
#include "vesper_testsupport/Process.h"

namespace {

struct LogPipe {
    int fd[2];
    LogPipe() { EXPECT_EQ(0, pipe2(fd, O_CLOEXEC | O_NONBLOCK)); }
    ~LogPipe() { close(fd[0]); }
    std::string Read()
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fd[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
};

struct FormatRow {
    int format;
    const char* pattern;
};

TEST(Log, WritesEachFormatWithItsEscaping)
{
    const char stamp[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
    const FormatRow rows[] = {
        {'T', R"(^S \[HANDSHAKE\] \(L4\) say "hi"\\ there\\nforged line\\x01\n$)"},
        {'K', R"(^time="S" channel=HANDSHAKE level=4 msg="say \\"hi\\"\\\\ there\\nforged line\\x01"\n$)"},
        {'C', R"(^S,HANDSHAKE,4,"say ""hi""\\ there\\nforged line "\n$)"},
        {'J',
         R"(^\{"time":"S","channel":"HANDSHAKE","level":4,"msg":"say \\"hi\\"\\\\ there\\nforged line\\u0001"\}\n$)"},
    };
    for (const FormatRow& row : rows) {
        SCOPED_TRACE(std::string(1, static_cast<char>(row.format)));
        bond_init_log();
        bond_enable_log_console(7, false);
        bond_set_log_level(7, 4);
        LogPipe log;
        ASSERT_TRUE(bond_add_log_file(7, log.fd[1], row.format));
        bond_log(7, 4, "say \"%s\"\\ there\nforged line\x01", "hi");
        bond_log(7, 5, "above the level");
        bond_log(6, 1, "another channel");
        std::string pattern = row.pattern;
        pattern.replace(pattern.find('S'), 1, stamp);
        const std::string text = log.Read();
        EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << text;
        bond_init_log();  // closes the write end
        char c;
        EXPECT_EQ(0, read(log.fd[0], &c, 1)) << "the log closed the descriptor it kept";
    }
}

TEST(Log, ConsoleFollowsItsSwitchPerChannel)
{
    bond_init_log();
    VesperTest::FdCapture err(2);
    bond_log(0, 5, "shown");
    bond_log(1, 4, "above the default level");
    bond_enable_log_console(0, false);
    bond_log(0, 1, "console off");
    bond_enable_log_console(0, true);
    bond_set_log_level(0, -1);
    bond_log(0, 0, "level too high");
    bond_log(0, -1, "failure shown");
    const std::string text = err.Text();
    err.Restore();
    bond_init_log();
    EXPECT_NE(std::string::npos, text.find("[INFO] (L5) shown\n"));
    EXPECT_NE(std::string::npos, text.find("[INFO] (L-1) failure shown\n"));
    EXPECT_EQ(std::string::npos, text.find("above"));
    EXPECT_EQ(std::string::npos, text.find("console off"));
    EXPECT_EQ(std::string::npos, text.find("too high"));
}

TEST(Log, RefusesWhatItCannotKeep)
{
    bond_init_log();
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_FALSE(bond_add_log_file(-1, fd, 'T'));
    EXPECT_FALSE(bond_add_log_file(9, fd, 'T'));
    EXPECT_FALSE(bond_add_log_file(0, fd, 'X'));
    EXPECT_FALSE(bond_add_log_file(0, -1, 'T'));
    EXPECT_FALSE(bond_add_log_file(0, 1000, 'T')) << "not open";
    const int fds = VesperTest::OpenFdCount();
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(bond_add_log_file(0, dup(fd), 'T'));
    const int extra = dup(fd);
    EXPECT_FALSE(bond_add_log_file(0, extra, 'T')) << "eight a channel";
    close(extra);
    EXPECT_TRUE(bond_add_log_file(1, fd, 'J')) << "the same descriptor on another channel";
    bond_init_log();  // closes each kept descriptor once
    EXPECT_EQ(fds - 1, VesperTest::OpenFdCount());
    bond_set_log_level(42, 1);  // unknown channels are ignored
    bond_enable_log_console(-3, true);
    bond_log(99, 0, "nowhere");
}

// The write end of a pipe, a FIFO or a socket pair whose reading end the test controls.
struct ReaderRow {
    const char* name;
    int (*make)(int ends[2]);
};

int MakePipe(int ends[2])
{
    return pipe2(ends, O_CLOEXEC);  // blocking, as a host's pipe usually is
}

int MakeFifo(int ends[2])
{
    char path[] = "/tmp/bonding_log_fifoXXXXXX";
    const int made = mkstemp(path);
    if (made < 0)
        return -1;
    close(made);
    unlink(path);
    if (mkfifo(path, 0600) != 0)
        return -1;
    ends[0] = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ends[1] = open(path, O_WRONLY | O_CLOEXEC);  // blocking
    unlink(path);
    if (ends[0] >= 0) {
        const int flags = fcntl(ends[0], F_GETFL);
        fcntl(ends[0], F_SETFL, flags & ~O_NONBLOCK);
    }
    return ends[0] >= 0 && ends[1] >= 0 ? 0 : -1;
}

int MakeSocketPair(int ends[2])
{
    const int rc = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    if (rc == 0) {
        const int small = 4096;
        setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    return rc;
}

class LogReader : public ::testing::TestWithParam<ReaderRow> {
protected:
    // The row's descriptors made; the write end the only place channel 0 logs to.
    bool OpenLoggedReader(int ends[2])
    {
        if (GetParam().make(ends) != 0)
            return false;
        bond_init_log();
        for (int c = 0; c < 9; ++c)
            bond_enable_log_console(c, false);
        return bond_add_log_file(0, ends[1], 'T');
    }
};

TEST_P(LogReader, GoneCostsTheLineAndRaisesNoSignal)
{
    int ends[2];
    ASSERT_TRUE(OpenLoggedReader(ends));
    close(ends[0]);  // the reader leaves
    struct sigaction before {};
    sigaction(SIGPIPE, nullptr, &before);
    ASSERT_EQ(SIG_DFL, before.sa_handler) << "SIGPIPE would end this test if it were raised";
    for (int i = 0; i < 3; ++i)
        bond_log(0, 1, "nobody reads line %d", i);
    struct sigaction after {};
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(SIG_DFL, after.sa_handler) << "the host's handling of SIGPIPE is left alone";
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE)) << "no SIGPIPE left pending";
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(0, sigismember(&mask, SIGPIPE)) << "the thread's mask is restored";
    bond_init_log();
}

TEST_P(LogReader, StalledCostsLinesNeverTimeAndTheLossIsReported)
{
    int ends[2];
    ASSERT_TRUE(OpenLoggedReader(ends));
    // Far more than the pipe holds; nobody reads while they are written.
    auto written = std::async(std::launch::async, [] {
        for (int i = 0; i < 3000; ++i)
            bond_log(0, 1, "line %04d of a log nobody reads for a while, padded to fill the pipe sooner", i);
    });
    const bool returned = written.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "bond_log blocked on a full pipe";
    std::string text;
    char buffer[65536];
    // Drain (this also frees a writer that blocked, so that the test ends either way).
    while (written.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    const int flags = fcntl(ends[0], F_GETFL);
    fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    bond_log(0, 1, "the reader is back");
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    bond_init_log();
    close(ends[0]);
    ASSERT_TRUE(returned);
    // Every line whole; the loss counted where it happened, then the new line.
    std::size_t lines = 0, lostAt = std::string::npos;
    long long lost = 0;
    const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] \(L[12]\) (.*)$)");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string one = text.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(one, m, line)) << one;
        ++lines;
        if (std::sscanf(m[1].str().c_str(), "%lld log line(s) could not be written", &lost) == 1)
            lostAt = lines;
    }
    EXPECT_EQ(start, text.size()) << "no torn line at the end";
    ASSERT_NE(std::string::npos, lostAt) << "the loss is reported";
    EXPECT_EQ(3000, static_cast<long long>(lines - 2) + lost) << "every line written or counted";
    EXPECT_EQ(lines - 1, lostAt) << "reported just before the first line that went through again";
    EXPECT_NE(std::string::npos, text.find("the reader is back\n"));
}

INSTANTIATE_TEST_SUITE_P(Readers, LogReader,
                         ::testing::Values(ReaderRow{"Pipe", MakePipe}, ReaderRow{"Fifo", MakeFifo},
                                           ReaderRow{"SocketPair", MakeSocketPair}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
