// The engine's log: formats, escaping, levels, console switch, kept descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "bonding/bonding.h"
#include "vesper_testsupport/FdCapture.h"
#include "vesper_testsupport/Process.h"

namespace {

// Wraps a pipe whose write end is handed to the log. Once bond_add_log_file accepts that end,
// bond_init_log closes it, so the destructor closes only the read end.
struct LogPipe {
    int fd[2];
    LogPipe() { EXPECT_EQ(0, pipe2(fd, O_CLOEXEC | O_NONBLOCK)); }
    ~LogPipe() { close(fd[0]); }
    std::string Read()
    {
        std::string text;
        char buffer[4096];
        // The pipe is non-blocking, so once it is drained read gives -1 (EAGAIN) while the write
        // end is open, or 0 when it is closed. Both end the loop instead of hanging the test.
        for (ssize_t n; (n = read(fd[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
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
    // Counted while fd is open but before the copies are made. The refused calls above must have
    // left fd open, since it is duplicated below.
    const int fds = VesperTest::OpenFdCount();
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(bond_add_log_file(0, dup(fd), 'T'));
    const int extra = dup(fd);
    EXPECT_FALSE(bond_add_log_file(0, extra, 'T')) << "eight a channel";
    // A refused descriptor still belongs to the caller, so the test closes it itself.
    close(extra);
    EXPECT_TRUE(bond_add_log_file(1, fd, 'J')) << "the same descriptor on another channel";
    bond_init_log();  // closes each kept descriptor once
    // The count rises by 8 for the accepted copies, and the reset closes those 8 and fd itself,
    // which channel 1 had taken. That leaves one fewer than before, so the test must not close fd
    // again.
    EXPECT_EQ(fds - 1, VesperTest::OpenFdCount());
    bond_set_log_level(42, 1);  // unknown channels are ignored
    bond_enable_log_console(-3, true);
    bond_log(99, 0, "nowhere");
}

}  // namespace
