// The log's reader: standard output or standard error a pipe or a socket that nobody
// reads, or whose reader has gone. The worker keeps delivering, Stop and destruction stay
// prompt, the host's descriptor keeps its blocking mode, lines that did not fit are
// counted and reported once the reader reads again, and a reader that has gone never
// kills the process with SIGPIPE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "LogOutput.h"
#include "TestServer.h"
#include "ZorvanLink.h"
#include "vesper_testsupport/FdCapture.h"

using Interactions::WorkerStateName;
using Interactions::ZorvanLink;
using InteractionsTest::TestServer;
using VesperTest::FdCapture;
using Clock = std::chrono::steady_clock;

namespace {

// More lines than the 64 KiB queue holds.
constexpr int kMessages = 2000;

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void Put32(std::string& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        f[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// A frame header announcing `length` bytes, followed by `body` bytes of zeros.
std::string Frame(uint32_t length, size_t body)
{
    std::string f(16 + body, '\0');
    Put32(f, 0, 0x1A2B3C4F);
    Put32(f, 4, 10016);
    Put32(f, 8, 1);
    Put32(f, 12, length);
    return f;
}

enum class Reader { Pipe, Socket };

// Puts a pipe or a stream socket over descriptor `fd` that is full and that nobody reads
// until Drain(); the descriptor stays blocking, as a host's would be. Restores the
// descriptor when it goes.
class StalledReader {
public:
    StalledReader(int fd, Reader kind) : m_fd(fd)
    {
        int ends[2] = {-1, -1};
        if (kind == Reader::Pipe) {
            if (pipe2(ends, O_CLOEXEC) != 0) {
                return;
            }
            fcntl(ends[1], F_SETPIPE_SZ, 4096);
        } else {
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
                return;
            }
            const int size = 4096;
            setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        m_read = ends[0];
        m_write = ends[1];
        // Filled with empty lines through a non-blocking description, then handed over
        // blocking.
        fcntl(m_write, F_SETFL, O_NONBLOCK);
        while (write(m_write, "\n", 1) == 1) {}
        fcntl(m_write, F_SETFL, 0);
        fcntl(m_read, F_SETFL, O_NONBLOCK);
        fflush(nullptr);
        m_saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        dup2(m_write, fd);
    }
    ~StalledReader()
    {
        Drain();
        Restore();
        close(m_write);
        m_stop = true;
        if (m_drainer.joinable()) {
            m_drainer.join();
        }
        close(m_read);
    }
    bool Ok() const { return m_saved >= 0; }
    // Gives the descriptor back to what it was.
    void Restore()
    {
        fflush(nullptr);
        if (m_saved >= 0) {
            dup2(m_saved, m_fd);
            close(m_saved);
            m_saved = -1;
        }
    }
    // Whether the descriptor handed over is still blocking.
    bool DescriptorBlocking() const { return (fcntl(m_fd, F_GETFL) & O_NONBLOCK) == 0; }

    // The reader starts reading: everything arriving is collected from now on.
    void Drain()
    {
        if (m_drainer.joinable() || m_read < 0) {
            return;
        }
        m_drainer = std::thread([this] {
            char buffer[8192];
            while (!m_stop) {
                pollfd p{m_read, POLLIN, 0};
                poll(&p, 1, 20);
                const ssize_t n = read(m_read, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_text.append(buffer, static_cast<size_t>(n));
                }
            }
        });
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

    // The reader goes away.
    void CloseReader()
    {
        close(m_read);
        m_read = -1;
    }

private:
    int m_fd;
    int m_read = -1;
    int m_write = -1;
    int m_saved = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_drainer;
    std::mutex m_mutex;
    std::string m_text;
};

std::vector<std::string> NonEmptyLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > at) {
            lines.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return lines;
}

struct Row {
    const char* name;
    int fd;
    Reader reader;
    // What the server sends for one message, and the line each one logs.
    std::string unit;
    const char* line;
    // Further lines of a connect and a stop on the same stream.
    int otherLines;
    bool destroy;  // ends by destroying the client instead of Stop()
};

std::vector<Row> Rows()
{
    // A frame announcing 5000 bytes, cut to its first 4096: one "(L1) Too large" line each.
    const std::string oversize = Frame(5000, 4096 - 16);
    // A header with a wrong flag, then a header-only frame: one "(ERR) Invalid header
    // flag" line each (each bad header is an episode of its own).
    const std::string garbage = std::string(16, '\x01') + Frame(16, 0);
    return {
        {"stdout pipe, stopped", 1, Reader::Pipe, oversize,
         "(L1) Too large protocol size of 5000, truncated it to 4096", 5, false},
        {"stdout pipe, destroyed", 1, Reader::Pipe, oversize,
         "(L1) Too large protocol size of 5000, truncated it to 4096", 5, true},
        {"stdout socket, stopped", 1, Reader::Socket, oversize,
         "(L1) Too large protocol size of 5000, truncated it to 4096", 5, false},
        {"stderr pipe, stopped", 2, Reader::Pipe, garbage,
         "(ERR) Invalid header flag 0x1010101 found (required 0x1A2B3C4F), searching the new sync flag...", 0,
         false},
    };
}

}  // namespace

TEST(LogReaderTest, ReaderThatStopsReadingStopsNeitherDeliveryNorStop)
{
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        // The other stream is kept quiet in memory.
        FdCapture other(row.fd == 1 ? 2 : 1);
        TestServer server;
        ASSERT_TRUE(server.Ok());
        StalledReader reader(row.fd, row.reader);
        ASSERT_TRUE(reader.Ok());
        // No test macro while the stream is stalled: a failure message written to it would
        // wait for the reader too.
        bool connected = false;
        int delivered = 0;
        long stopMs = -1;
        bool blocking = false;
        {
            auto link = std::make_unique<ZorvanLink>("n", "127.0.0.1", server.Port(), "id");
            link->Start();
            connected = WaitUntil(
                [&] { return WorkerStateName(link->GetStatus().state) == std::string("NORMAL"); }, 5000);
            std::string all;
            for (int i = 0; i < kMessages; ++i) {
                all += row.unit;
            }
            std::thread sender([&] { server.Send(all); });
            for (; connected && delivered < kMessages; ++delivered) {
                if (!WaitUntil([&] { return link->IsPending(); }, 5000)) {
                    break;
                }
                link->ClearPending();
            }
            if (delivered != kMessages) {
                reader.Drain();  // lets a worker stuck in a write go, so that the test ends
            }
            blocking = reader.DescriptorBlocking();
            const auto stopping = Clock::now();
            if (row.destroy) {
                link.reset();
            } else {
                link->Stop();
            }
            stopMs = ElapsedMs(stopping);
            server.CloseClient();
            sender.join();
        }
        // Once the reader reads, what was queued arrives without another line being
        // logged, and then the count of the lines dropped meanwhile.
        reader.Drain();
        const std::regex warning(R"(\((L1|ERR)\) WARNING: Output was not read, (\d+) line\(s\) dropped$)");
        std::smatch found;
        std::vector<std::string> lines;
        const bool reported = WaitUntil(
            [&] {
                lines = NonEmptyLines(reader.Text());
                return !lines.empty() && std::regex_search(lines.back(), found, warning);
            },
            5000);
        reader.Restore();

        ASSERT_TRUE(connected);
        EXPECT_EQ(delivered, kMessages);
        EXPECT_TRUE(blocking);
        // At once in practice: the bound leaves room for a loaded machine, far below a
        // worker that waits for the reader.
        EXPECT_LT(stopMs, 150);
        ASSERT_TRUE(reported) << NonEmptyLines(reader.Text()).size() << " lines, queued "
                              << Interactions::LogOutput::QueuedBytes(row.fd);
        const int dropped = std::stoi(found[2].str());
        EXPECT_GT(dropped, 0);
        EXPECT_EQ(static_cast<int>(lines.size()) - 1 + dropped, kMessages + row.otherLines);
        // Every line arrived whole, stamped and tagged as always.
        const std::regex stamped(R"(^\[\d\d-\d\d \d\d:\d\d:\d\d\] \((L1|L3|ERR)\) .+)");
        int provoked = 0;
        for (const std::string& line : lines) {
            EXPECT_TRUE(std::regex_match(line, stamped)) << line;
            provoked += line.find(row.line) != std::string::npos ? 1 : 0;
        }
        EXPECT_GT(provoked, 0);
        EXPECT_EQ(Interactions::LogOutput::DroppedLines(row.fd), 0u);
    }
}

TEST(LogReaderTest, ReaderThatHasGoneDoesNotKillTheHost)
{
    for (int fd : {1, 2}) {
        SCOPED_TRACE(fd);
        FdCapture other(fd == 1 ? 2 : 1);
        TestServer server;
        ASSERT_TRUE(server.Ok());
        StalledReader reader(fd, Reader::Pipe);
        ASSERT_TRUE(reader.Ok());
        reader.CloseReader();
        // Straight through the log, and through the worker's connect, frames and stop.
        Interactions::Log(fd == 1 ? Interactions::LogLevel::L3 : Interactions::LogLevel::Err,
                          "nobody reads this");
        ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
        link.Start();
        ASSERT_TRUE(WaitUntil(
            [&] { return WorkerStateName(link.GetStatus().state) == std::string("NORMAL"); }, 5000));
        ASSERT_TRUE(server.Send(std::string(16, '\x01') + Frame(5000, 4096 - 16)));
        ASSERT_TRUE(WaitUntil([&] { return link.IsPending(); }, 5000));
        link.Stop();
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
        EXPECT_EQ(Interactions::LogOutput::QueuedBytes(fd), 0u);
        EXPECT_TRUE(reader.DescriptorBlocking());
    }
}
