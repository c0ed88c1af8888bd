// The log's reader: standard output or standard error a pipe or a socket that nobody
// reads, or whose reader has gone. The worker keeps delivering, Stop and destruction stay
// prompt, the host's descriptor keeps its blocking mode, lines that did not fit are
// counted and reported once the reader reads again, and a reader that has gone never
// kills the process with SIGPIPE.
//
// The standard streams as a host may leave them: closed (the module's own descriptors
// never take their numbers, so no line goes to the server), or pointed elsewhere while
// the module runs (the old pipe is let go at once, and lines waiting for it go to the
// stream as it is now, in order, without waiting for another line).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "LogOutput.h"
#include "TestNameServer.h"
#include "TestServer.h"
#include "ZorvanLink.h"
#include "vesper_testsupport/FdCapture.h"
#include "vesper_testsupport/Process.h"
#include "vesper_testsupport/WaitUntil.h"

namespace LogOutput = Interactions::LogOutput;
using Interactions::WorkerStateName;
using Interactions::ZorvanLink;
using InteractionsTest::TestNameServer;
using InteractionsTest::TestServer;
using VesperTest::FdCapture;
using VesperTest::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// More lines than the 64 KiB queue holds.
constexpr int kMessages = 2000;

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
        // A line that met the gone reader on the writer thread is let go there, which may
        // be a moment after Stop returns.
        EXPECT_TRUE(WaitUntil([&] { return Interactions::LogOutput::QueuedBytes(fd) == 0u; }, 2000))
            << Interactions::LogOutput::QueuedBytes(fd) << " bytes still queued for a reader that has gone";
        EXPECT_TRUE(reader.DescriptorBlocking());
    }
}

namespace {

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Closes standard streams as a daemon does, and gives them back when it goes (or on
// Restore). Its copies are numbered far above the streams.
class ClosedStreams {
public:
    ClosedStreams()
    {
        fflush(nullptr);
        for (int fd = 0; fd < 3; ++fd) {
            m_saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 20);
        }
    }
    ~ClosedStreams() { Restore(); }
    void Close(const std::vector<int>& fds)
    {
        fflush(nullptr);
        for (int fd : fds) {
            close(fd);
        }
    }
    void Restore()
    {
        for (int fd = 0; fd < 3; ++fd) {
            if (m_saved[fd] >= 0) {
                dup2(m_saved[fd], fd);
                close(m_saved[fd]);
                m_saved[fd] = -1;
            }
        }
    }

private:
    int m_saved[3] = {-1, -1, -1};
};

// A pipe put over descriptor `fd` whose write end only `fd` holds, so that its reader sees
// the end as soon as nothing of the process holds the pipe any more. Full (one page of
// empty lines that nobody reads, until ReadFiller) or empty with room for 1 MiB.
class OwnedPipe {
public:
    enum class Start { Full, Empty };
    OwnedPipe(int fd, Start start)
    {
        int ends[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        m_read = ends[0];
        fcntl(m_read, F_SETFL, O_NONBLOCK);
        if (start == Start::Empty) {
            fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
        } else {
            fcntl(ends[1], F_SETPIPE_SZ, kPage);
            fcntl(ends[1], F_SETFL, O_NONBLOCK);
            while (write(ends[1], "\n", 1) == 1) {}
            fcntl(ends[1], F_SETFL, 0);
            m_filler = kPage;
        }
        fflush(nullptr);
        dup2(ends[1], fd);
        close(ends[1]);
    }
    ~OwnedPipe() { close(m_read); }
    OwnedPipe(const OwnedPipe&) = delete;
    OwnedPipe& operator=(const OwnedPipe&) = delete;
    bool Ok() const { return m_read >= 0; }

    // The reader takes the page of empty lines, and nothing more: the pipe has room for
    // one page.
    bool ReadFiller()
    {
        char page[kPage];
        const bool whole = read(m_read, page, sizeof page) == static_cast<ssize_t>(m_filler);
        m_filler = 0;
        return whole;
    }
    // Reads what is there; false once the pipe has ended (no writer is left).
    bool ReadAvailable()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(m_read, buffer, sizeof buffer);
            if (n > 0) {
                m_text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            return n != 0;
        }
    }
    // Waits until the pipe has ended, reading what comes.
    bool WaitForEnd(int timeoutMs)
    {
        return WaitUntil([&] { return !ReadAvailable(); }, timeoutMs);
    }
    bool WaitForText(const std::string& wanted, int timeoutMs)
    {
        return WaitUntil(
            [&] {
                ReadAvailable();
                return Text().find(wanted) != std::string::npos;
            },
            timeoutMs);
    }
    // What the pipe got from the log, without the empty lines that filled it.
    std::string Text() const { return m_text.size() > m_filler ? m_text.substr(m_filler) : ""; }

private:
    static constexpr size_t kPage = 4096;
    int m_read = -1;
    size_t m_filler = 0;
    std::string m_text;
};

Interactions::LogLevel LevelOf(int fd)
{
    return fd == 1 ? Interactions::LogLevel::L3 : Interactions::LogLevel::Err;
}

const char* TagOf(int fd)
{
    return fd == 1 ? "(L3) " : "(ERR) ";
}

// The count in the last "Output was not read" line of `text`, -1 when there is none.
int ReportedDropped(const std::string& text, int fd)
{
    const std::regex warning(std::string(fd == 1 ? R"(\(L1\))" : R"(\(ERR\))") +
                             R"( WARNING: Output was not read, (\d+) line\(s\) dropped)");
    int count = -1;
    for (std::sregex_iterator it(text.begin(), text.end(), warning), end; it != end; ++it) {
        count = std::stoi((*it)[1].str());
    }
    return count;
}

}  // namespace

TEST(LogStreamsTest, ClosedStandardStreamsNeverBecomeTheModulesDescriptors)
{
    struct ClosedRow {
        const char* name;
        std::vector<int> closed;
        bool beforeCreate;  // closed before the client is made (its wake descriptor), else before Start
        bool stdoutUnread;  // standard output a full pipe: the log's own copy of it, and its writer
    };
    const std::vector<ClosedRow> rows = {
        {"stderr closed before Start", {2}, false, false},
        {"stderr closed before createNew", {2}, true, false},
        {"all three closed before createNew", {0, 1, 2}, true, false},
        {"stdin and stderr closed, stdout an unread pipe", {0, 2}, false, true},
    };
    // A bad header (an "(ERR)" line) and an oversize frame (an "(L1)" line), then a frame
    // for the client to take.
    const std::string provoking = std::string(16, '\x01') + Frame(5000, 4096 - 16) + Frame(16, 0);
    for (const ClosedRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestServer server;
        ASSERT_TRUE(server.Ok());
        const auto isClosed = [&](int fd) {
            return std::find(row.closed.begin(), row.closed.end(), fd) != row.closed.end();
        };
        // Standard output, where it stays open, kept quiet in memory.
        std::unique_ptr<FdCapture> quiet;
        if (!isClosed(1) && !row.stdoutUnread) {
            quiet = std::make_unique<FdCapture>(1);
        }
        std::unique_ptr<StalledReader> unread;
        if (row.stdoutUnread) {
            unread = std::make_unique<StalledReader>(1, Reader::Pipe);
            ASSERT_TRUE(unread->Ok());
        }
        ClosedStreams streams;
        // No test macro until the streams are back.
        if (row.beforeCreate) {
            streams.Close(row.closed);
        }
        auto link = std::make_unique<ZorvanLink>("n", "127.0.0.1", server.Port(), "id");
        if (!row.beforeCreate) {
            streams.Close(row.closed);
        }
        link->Start();
        const bool connected = WaitUntil(
            [&] { return WorkerStateName(link->GetStatus().state) == std::string("NORMAL"); }, 5000);
        const bool sent = server.Send(provoking);
        // The frames are logged before they are handed over: every line is out by now.
        const bool delivered = WaitUntil([&] { return link->IsPending(); }, 5000);
        bool open[3];
        for (int fd = 0; fd < 3; ++fd) {
            open[fd] = IsOpen(fd);
        }
        const std::string received = server.Received();
        link.reset();
        uint64_t dropped[3] = {0, LogOutput::DroppedLines(1), LogOutput::DroppedLines(2)};
        streams.Restore();
        quiet.reset();  // failures are to be seen

        ASSERT_TRUE(connected);
        ASSERT_TRUE(sent);
        ASSERT_TRUE(delivered);
        for (int fd = 0; fd < 3; ++fd) {
            EXPECT_EQ(open[fd], !isClosed(fd)) << "descriptor " << fd;
        }
        // Not one byte of a log line reached the server.
        EXPECT_EQ(received, "");
        if (unread) {
            unread->Drain();
            EXPECT_TRUE(
                WaitUntil([&] { return unread->Text().find("Too large") != std::string::npos; }, 5000));
            EXPECT_EQ(unread->Text().find("(ERR)"), std::string::npos) << unread->Text();
            unread.reset();
        }
        // The lines of a closed stream were counted, and are reported once it is back.
        for (int fd : {1, 2}) {
            if (!isClosed(fd)) {
                continue;
            }
            SCOPED_TRACE(fd);
            EXPECT_GT(dropped[fd], 0u);
            FdCapture capture(fd);
            Interactions::Log(LevelOf(fd), "the stream is back");
            const std::string text = capture.Text();
            EXPECT_NE(text.find(std::string(TagOf(fd)) + "the stream is back\n"), std::string::npos) << text;
            EXPECT_EQ(ReportedDropped(text, fd), static_cast<int>(dropped[fd])) << text;
            EXPECT_EQ(LogOutput::DroppedLines(fd), 0u);
        }
    }
}

TEST(LogStreamsTest, NameLookupSocketsNeverTakeAClosedStream)
{
    TestNameServer names(TestNameServer::Mode::Silent);
    ASSERT_TRUE(names.Ok());
    ZorvanLink link("n", "zorvan.test", 7000, "id");
    link.UseNameServers(names.ServerList());
    bool asked = false;
    bool open[3] = {};
    {
        ClosedStreams streams;
        streams.Close({0, 1, 2});
        link.Start();
        // The query is out: the lookup's socket is open while it waits for the answer.
        asked = names.WaitForQueries(1, 5000);
        for (int fd = 0; fd < 3; ++fd) {
            open[fd] = IsOpen(fd);
        }
        link.Stop();
    }
    ASSERT_TRUE(asked);
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_FALSE(open[fd]) << "descriptor " << fd;
    }
    // Leaves no count behind for the tests after this one.
    FdCapture out(1);
    FdCapture err(2);
    Interactions::Log(Interactions::LogLevel::L3, "back");
    Interactions::Log(Interactions::LogLevel::Err, "back");
    EXPECT_EQ(LogOutput::DroppedLines(1), 0u);
    EXPECT_EQ(LogOutput::DroppedLines(2), 0u);
}

TEST(LogStreamsTest, StreamPointedElsewhereLetsGoOfItsPipeAtOnce)
{
    for (int fd : {1, 2}) {
        for (bool worker : {false, true}) {
            SCOPED_TRACE(std::to_string(fd) + (worker ? ", lines of the worker" : ", lines logged directly"));
            FdCapture other(fd == 1 ? 2 : 1);
            TestServer server;
            ASSERT_TRUE(server.Ok());
            const int saved = fcntl(fd, F_DUPFD_CLOEXEC, 20);
            ASSERT_GE(saved, 0);
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(null, 0);
            bool ended = false;
            bool logged = false;
            std::string text;
            {
                OwnedPipe pipe(fd, OwnedPipe::Start::Empty);
                ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
                if (worker) {
                    // Its connect lines go to standard output; a bad header to standard error.
                    link.Start();
                    WaitUntil(
                        [&] { return WorkerStateName(link.GetStatus().state) == std::string("NORMAL"); },
                        5000);
                    server.Send(std::string(16, '\x01') + Frame(16, 0));
                    logged =
                        pipe.WaitForText(fd == 1 ? "Set connection timeout" : "Invalid header flag", 5000);
                } else {
                    Interactions::Log(LevelOf(fd), "before the redirect");
                    logged = pipe.WaitForText("before the redirect", 5000);
                }
                // The host points the stream at /dev/null, the client stays up and idle.
                dup2(null, fd);
                ended = pipe.WaitForEnd(3000);
                text = pipe.Text();
                link.Stop();
            }
            dup2(saved, fd);
            close(saved);
            close(null);
            EXPECT_TRUE(logged) << text;
            EXPECT_TRUE(ended);
        }
    }
}

TEST(LogStreamsTest, WaitingLinesFollowTheStreamWithoutAnotherLine)
{
    constexpr int kLines = 2000;  // some 80 KiB: more than the queue holds
    struct RedirectRow {
        int fd;
        // The old pipe's reader reads one page before the redirect: the writer then writes
        // a page of the queue there, which ends in the middle of a line.
        bool onePageRead;
    };
    for (const RedirectRow& row :
         {RedirectRow{1, false}, RedirectRow{2, false}, RedirectRow{1, true}, RedirectRow{2, true}}) {
        SCOPED_TRACE(std::to_string(row.fd) + (row.onePageRead ? ", one page read" : ""));
        const int fd = row.fd;
        FdCapture other(fd == 1 ? 2 : 1);
        const int saved = fcntl(fd, F_DUPFD_CLOEXEC, 20);
        ASSERT_GE(saved, 0);
        bool queued = false;
        bool pageTaken = true;
        bool followed = false;
        bool oldEnded = false;
        bool after = false;
        std::string text;
        std::string oldText;
        {
            auto old = std::make_unique<OwnedPipe>(fd, OwnedPipe::Start::Full);
            for (int i = 0; i < kLines; ++i) {
                Interactions::Log(LevelOf(fd), "queued line %04d", i);
            }
            const size_t before = LogOutput::QueuedBytes(fd);
            queued = before > 0;
            if (row.onePageRead) {
                pageTaken =
                    old->ReadFiller() && WaitUntil([&] { return LogOutput::QueuedBytes(fd) < before; }, 5000);
            }
            OwnedPipe fresh(fd, OwnedPipe::Start::Empty);
            // Nothing more is logged: the lines waiting go to the new pipe by themselves, then
            // the count of those that did not fit.
            followed = WaitUntil(
                [&] {
                    fresh.ReadAvailable();
                    return LogOutput::QueuedBytes(fd) == 0 && ReportedDropped(fresh.Text(), fd) > 0;
                },
                5000);
            // And nothing of the process holds the old pipe any more.
            oldEnded = old->WaitForEnd(3000);
            oldText = old->Text();
            old.reset();
            Interactions::Log(LevelOf(fd), "after the redirect");
            after = fresh.WaitForText("after the redirect", 5000);
            text = fresh.Text();
        }
        dup2(saved, fd);
        close(saved);
        ASSERT_TRUE(queued);
        ASSERT_TRUE(pageTaken);
        EXPECT_TRUE(followed) << LogOutput::QueuedBytes(fd) << " bytes still queued";
        EXPECT_TRUE(oldEnded);
        ASSERT_TRUE(after);
        // The old pipe got one page, its last line cut; the rest of that line is not written
        // to the new pipe, which gets whole lines only.
        EXPECT_EQ(oldText.size(), row.onePageRead ? 4096u : 0u);
        const int wholeInOld = static_cast<int>(std::count(oldText.begin(), oldText.end(), '\n'));
        const int cut = !oldText.empty() && oldText.back() != '\n' ? 1 : 0;
        EXPECT_EQ(cut, row.onePageRead ? 1 : 0);
        // In order, from the first line the old pipe did not get whole; the line after the
        // redirect last; every line logged either written or counted (where the lines went
        // missing: after the queued ones, and the cut one once the new pipe took bytes).
        const std::vector<std::string> lines = NonEmptyLines(text);
        const std::regex numbered(std::string(R"(^\[\d\d-\d\d \d\d:\d\d:\d\d\] )") +
                                  (fd == 1 ? R"(\(L3\))" : R"(\(ERR\))") + R"( queued line (\d{4})$)");
        ASSERT_GE(lines.size(), 3u);
        int received = 0;
        int reported = 0;
        int expected = wholeInOld + cut;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            std::smatch m;
            if (std::regex_match(lines[i], m, numbered)) {
                EXPECT_EQ(std::stoi(m[1].str()), expected);
                ++expected;
                ++received;
                continue;
            }
            const int count = ReportedDropped(lines[i], fd);
            ASSERT_GT(count, 0) << lines[i];
            reported += count;
        }
        EXPECT_GT(received, 0);
        EXPECT_EQ(received + reported + wholeInOld, kLines);
        EXPECT_NE(lines.back().find(std::string(TagOf(fd)) + "after the redirect"), std::string::npos);
        EXPECT_EQ(LogOutput::DroppedLines(fd), 0u);
    }
}

TEST(LogStreamsTest, WriterSleepsWhileNothingWaits)
{
    // Lines left waiting start the writer thread; once they are written it wakes no more.
    const int saved = fcntl(1, F_DUPFD_CLOEXEC, 20);
    ASSERT_GE(saved, 0);
    {
        OwnedPipe pipe(1, OwnedPipe::Start::Full);
        Interactions::Log(Interactions::LogLevel::L3, "waits for the writer");
        OwnedPipe fresh(1, OwnedPipe::Start::Empty);
        ASSERT_TRUE(fresh.WaitForText("waits for the writer", 5000));
    }
    dup2(saved, 1);
    close(saved);
    ASSERT_EQ(LogOutput::QueuedBytes(1), 0u);
    std::vector<int> writer;
    for (int id : VesperTest::ThreadIds()) {
        std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == LogOutput::kWriterName) {
            writer.push_back(id);
        }
    }
    ASSERT_EQ(writer.size(), 1u);
    const long switches = VesperTest::VoluntarySwitchesDuring(writer, std::chrono::seconds(1));
    // A writer looking every 200 ms would switch 5 times.
    EXPECT_LE(switches, 1);
}
