// A script whose engine log goes to a terminal nobody reads (a paused terminal, a stalled
// ssh session): through the console (standard error) or through add_log_file2 on the
// terminal's path. The script must go on at once, lines are lost whole and counted.
// Each case is lua5.3 running tests/support/log_terminal.lua, its standard error the
// terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LuaChild.h"

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Row {
    const char* name;
    bool console;  // else add_log_file2 on the terminal's path
};

class TerminalLog : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // a script that ended already must not end the test
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(0, grantpt(m_master));
        ASSERT_EQ(0, unlockpt(m_master));
        m_path = ptsname(m_master);
        const int slave = open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        int in[2], out[2];
        ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, slave, 2);
        std::vector<std::string> argv = LinkmeshTest::LuaChildCommand(
            LINKMESH_TERMINAL_SCRIPT,
            GetParam().console ? std::vector<std::string>{} : std::vector<std::string>{m_path});
        std::vector<char*> raw = LinkmeshTest::ArgVector(argv);
        ASSERT_EQ(0, posix_spawnp(&m_pid, "env", &actions, nullptr, raw.data(), environ));
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(slave);
        m_in = in[1];
        m_out = out[0];
    }
    void TearDown() override
    {
        if (m_in >= 0) {
            close(m_in);  // the script's loop ends
        }
        for (int i = 0; i < 500 && m_pid > 0; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
            } else {
                Drain(10);  // a script blocked on the terminal is freed by reading it
            }
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            close(m_out);
        }
        if (m_master >= 0) {
            close(m_master);
        }
    }
    // Asks for n log lines; true when the script answered within the limit.
    bool Lines(int n, int limitMs)
    {
        const std::string text = std::to_string(n) + "\n";
        if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return false;
        }
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (got.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[64];
            const ssize_t r = read(m_out, chunk, sizeof chunk);
            if (r <= 0) {
                return false;
            }
            got.append(chunk, static_cast<std::size_t>(r));
        }
        return got == "done\n";
    }
    // Everything the terminal holds, waiting at most waitMs for the first of it.
    void Drain(int waitMs)
    {
        pollfd p{m_master, POLLIN, 0};
        poll(&p, 1, waitMs);
        char buffer[65536];
        for (ssize_t n; (n = read(m_master, buffer, sizeof buffer)) > 0;) {
            m_text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int m_master = -1;
    std::string m_path;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_text;
};

TEST_P(TerminalLog, NobodyReadingCostsLinesNeverTheScriptsTime)
{
    const bool answered = Lines(300, 20000);
    ASSERT_TRUE(answered) << "300 listeners added and removed did not end within 20 s";
    // Far more than any terminal holds, so that lines are lost whatever its size.
    ASSERT_TRUE(Lines(2700, 20000)) << "2700 more did not end within 20 s";
    Drain(0);
    ASSERT_TRUE(Lines(1, 20000)) << "the reader is back";
    Drain(0);
    // Every line whole (a terminal reads "\r\n"); the loss reported before the last line.
    const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] \(L[23]\) (.*)\r?$)");
    std::size_t listening = 0, reports = 0, start = 0;
    long long lost = 0;
    std::string last;
    for (std::size_t end; (end = m_text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string one = m_text.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(one, m, line)) << "torn: " << one;
        last = m[1].str();
        long long count = 0;
        if (std::sscanf(last.c_str(), "%lld log line(s) could not be written", &count) == 1) {
            lost += count;
            ++reports;
        } else if (last.rfind("listening on 127.0.0.1:", 0) == 0) {
            ++listening;
        }
    }
    EXPECT_EQ(start, m_text.size()) << "no torn line at the end";
    EXPECT_EQ(0u, last.rfind("listening on", 0)) << "the last line is the one asked for after the drain";
    EXPECT_EQ(3001, static_cast<long long>(listening) + lost) << "every line written or counted";
    EXPECT_GT(lost, 0) << "3000 lines fill a terminal nobody reads";
    // Once at least; again when lines waiting for the terminal fill it anew before the test
    // reads it (a loaded machine), each report with the lines lost since the one before.
    EXPECT_GE(reports, 1u);
}

INSTANTIATE_TEST_SUITE_P(Doors, TerminalLog,
                         ::testing::Values(Row{"Console", true}, Row{"AddLogFile2", false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
