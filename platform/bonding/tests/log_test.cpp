// The engine's log: formats, escaping, levels, console switch, kept descriptors.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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
        for (ssize_t n; (n = read(fd[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
};

// One output format and the regular expression its line must match. The first capital S in the
// pattern is a placeholder for the timestamp expression.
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
        // Level 4 equals the channel's limit and is written. The next two calls must leave nothing
        // in the pipe: 5 is over the limit, and channel 6 was not given this descriptor. An extra
        // line after the first would fail the match, because $ has to follow its newline.
        bond_log(7, 4, "say \"%s\"\\ there\nforged line\x01", "hi");
        bond_log(7, 5, "above the level");
        bond_log(6, 1, "another channel");
        std::string pattern = row.pattern;
        pattern.replace(pattern.find('S'), 1, stamp);
        const std::string text = log.Read();
        EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << text;
        bond_init_log();  // closes the write end
        char c;
        // With the pipe already drained, 0 means end of file, so no write end is left open. A
        // descriptor still held by the log would give -1 here.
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
    // With the limit at -1, level 0 is suppressed and only messages of level -1 or lower pass.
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
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(bond_add_log_file(0, dup(fd), 'T'));
    }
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

// Splits text into lines (a terminal's "\r\n" read as "\n"); false if it ends inside one.
bool WholeLines(const std::string& text, std::vector<std::string>& lines)
{
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string one = text.substr(start, end - start);
        if (!one.empty() && one.back() == '\r') {
            one.pop_back();
        }
        lines.push_back(one);
    }
    return start == text.size();
}

TEST(Log, OneFileOnTwoChannelsKeepsEveryLineWholeAndInOrder)
{
    char path[] = "/tmp/bonding_log_sharedXXXXXX";
    const int made = mkstemp(path);
    ASSERT_GE(made, 0);
    const std::string old = "an old line, longer than some of the lines that follow it\n";
    ASSERT_EQ(static_cast<ssize_t>(old.size()), write(made, old.data(), old.size()));
    close(made);
    bond_init_log();
    for (int c = 0; c < 9; ++c) {
        bond_enable_log_console(c, false);
    }
    // Two opens of one file, each at its end, as two add_log_file2 calls make them; and
    // the second descriptor once more on a third channel.
    const int first = open(path, O_WRONLY | O_CLOEXEC);
    const int second = open(path, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(lseek(first, 0, SEEK_END), 0);
    ASSERT_GE(lseek(second, 0, SEEK_END), 0);
    ASSERT_TRUE(bond_add_log_file(0, first, 'T'));
    ASSERT_TRUE(bond_add_log_file(4, second, 'T'));
    ASSERT_TRUE(bond_add_log_file(7, second, 'T'));
    const int channels[] = {0, 4, 7};
    for (int i = 0; i < 60; ++i) {
        bond_log(channels[i % 3], 1, "line %d%s", i, i % 2 ? "" : " with a longer tail than the odd ones");
    }
    bond_init_log();
    std::string text;
    {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    }
    unlink(path);
    ASSERT_EQ(0u, text.find(old)) << "the old log stays";
    std::vector<std::string> lines;
    EXPECT_TRUE(WholeLines(text.substr(old.size()), lines)) << text;
    ASSERT_EQ(60u, lines.size()) << text;
    const char* const names[] = {"INFO", "PIPE_STATE", "HANDSHAKE"};
    for (int i = 0; i < 60; ++i) {
        const std::regex line(std::string(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)") + names[i % 3] +
                              R"(\] \(L1\) line )" + std::to_string(i) +
                              (i % 2 ? "" : " with a longer tail than the odd ones") + "$");
        EXPECT_TRUE(std::regex_match(lines[static_cast<std::size_t>(i)], line))
            << lines[static_cast<std::size_t>(i)];
    }
}

// A terminal nobody reads: the host's standard error, or a log descriptor, on the side of
// a pseudo-terminal that a process writes to, or on its multiplexer side (which the log
// cannot open again, so it writes there only once the host makes it non-blocking).
struct TerminalRow {
    const char* name;
    bool console;
    bool multiplexer;
};

class StalledTerminal : public ::testing::TestWithParam<TerminalRow> {};

TEST_P(StalledTerminal, CostsLinesNeverTimeNoLineIsTornAndTheLossIsReported)
{
    const TerminalRow row = GetParam();
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    const int host = row.multiplexer ? master : slave;
    const int reader = row.multiplexer ? slave : master;
    if (row.multiplexer) {
        termios raw;
        ASSERT_EQ(0, tcgetattr(slave, &raw));
        cfmakeraw(&raw);
        ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &raw));
    }
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    const int hostFlags = fcntl(host, F_GETFL);
    ASSERT_EQ(0, hostFlags & O_NONBLOCK);
    bond_init_log();
    for (int c = 0; c < 9; ++c) {
        bond_enable_log_console(c, row.console && c == 0);
    }
    const int savedErr = dup(STDERR_FILENO);
    if (row.console) {
        ASSERT_EQ(STDERR_FILENO, dup2(host, STDERR_FILENO));
    } else {
        ASSERT_TRUE(bond_add_log_file(0, dup(host), 'T'));
    }
    std::string text;
    auto drain = [&] {
        char buffer[65536];
        for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    };
    // Far more than the terminal holds; nobody reads while they are written.
    auto written = std::async(std::launch::async, [] {
        for (int i = 0; i < 3000; ++i) {
            bond_log(0, 1, "line %04d to a terminal nobody reads for a while, padded to fill it sooner", i);
        }
    });
    const bool returned = written.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    while (written.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        drain();  // frees a writer that blocked, so that the test ends either way
        pollfd readable{reader, POLLIN, 0};
        poll(&readable, 1, 10);
    }
    drain();
    const int flagsAfter = fcntl(host, F_GETFL);
    // The reader is back (and the multiplexer made non-blocking by the host).
    fcntl(host, F_SETFL, flagsAfter | O_NONBLOCK);
    bond_log(0, 1, "the reader is back");
    drain();
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    bond_init_log();
    close(master);
    close(slave);
    ASSERT_TRUE(returned) << "the log blocked on a terminal nobody reads";
    EXPECT_EQ(hostFlags, flagsAfter) << "the host's descriptor keeps its flags";
    std::vector<std::string> lines;
    EXPECT_TRUE(WholeLines(text, lines)) << "no torn line at the end";
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("the reader is back", lines.back().substr(lines.back().size() - 18));
    // The terminal may take lines again while they are still written: the kernel moves what
    // it holds on to the reader's queue in the background, late on a loaded machine, and
    // that frees room. So the lost lines may come in more than one run; each run is
    // reported, with its count, just before the next line that went through, the last one
    // before the line written once the reader was back.
    const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] \(L[12]\) (.*)$)");
    long long lost = 0;
    long long delivered = 0;
    long long next = 0;       // the number of the line that follows the last one read
    long long reported = -1;  // the count of a report not yet followed by its line
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line)) << "torn: " << lines[i];
        long long count = 0;
        if (std::sscanf(m[1].str().c_str(), "%lld log line(s) could not be written", &count) == 1) {
            ASSERT_LT(reported, 0) << "two reports in a row at line " << i;
            reported = count;
            continue;
        }
        int number = 3000;
        if (i + 1 < lines.size()) {
            ASSERT_EQ(1, std::sscanf(m[1].str().c_str(), "line %d to a terminal", &number)) << lines[i];
            ++delivered;
        }
        ASSERT_GE(number, next) << "in order: " << lines[i];
        EXPECT_EQ(number - next, reported < 0 ? 0 : reported)
            << "the lines lost before line " << number << " are reported just before it";
        lost += reported < 0 ? 0 : reported;
        reported = -1;
        next = number + 1;
    }
    EXPECT_EQ(3000, delivered + lost) << "every line written or counted";
    EXPECT_GT(lost, 0);
}

INSTANTIATE_TEST_SUITE_P(Terminals, StalledTerminal,
                         ::testing::Values(TerminalRow{"Console", true, false},
                                           TerminalRow{"LogFile", false, false},
                                           TerminalRow{"ConsoleOnTheMultiplexer", true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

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
    if (made < 0) {
        return -1;
    }
    close(made);
    unlink(path);
    if (mkfifo(path, 0600) != 0) {
        return -1;
    }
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
        if (GetParam().make(ends) != 0) {
            return false;
        }
        bond_init_log();
        for (int c = 0; c < 9; ++c) {
            bond_enable_log_console(c, false);
        }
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
    for (int i = 0; i < 3; ++i) {
        bond_log(0, 1, "nobody reads line %d", i);
    }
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
        for (int i = 0; i < 3000; ++i) {
            bond_log(0, 1, "line %04d of a log nobody reads for a while, padded to fill the pipe sooner", i);
        }
    });
    const bool returned = written.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "bond_log blocked on a full pipe";
    std::string text;
    char buffer[65536];
    // Drain (this also frees a writer that blocked, so that the test ends either way).
    while (written.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const int flags = fcntl(ends[0], F_GETFL);
    fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    bond_log(0, 1, "the reader is back");
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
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
        if (std::sscanf(m[1].str().c_str(), "%lld log line(s) could not be written", &lost) == 1) {
            lostAt = lines;
        }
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
