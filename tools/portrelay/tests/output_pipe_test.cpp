// Standard output on a pipe that nobody reads (a script that starts the relay
// and reads its output later) must not stop the relay: lines that do not fit
// are dropped and counted, and the count is reported once output flows again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "RelayHarness.h"

using namespace PortrelayTest;

namespace {

const std::string kWarning = "WARNING: Output was not read, ";

// Reads the pipe until `done` says the text is complete or the deadline passes.
std::string DrainUntil(int fd, const std::function<bool(const std::string&)>& done, milliseconds timeout)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    const auto deadline = Clock::now() + timeout;
    std::string text;
    char buf[65536];
    while (!done(text) && Clock::now() < deadline) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        std::this_thread::sleep_for(milliseconds(5));  // a pipe offers no wait with a deadline here
    }
    return text;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Lines reported as dropped, over all warning lines.
unsigned long DroppedLines(const std::string& text)
{
    unsigned long total = 0;
    for (size_t pos = text.find(kWarning); pos != std::string::npos; pos = text.find(kWarning, pos + 1)) {
        total += std::strtoul(text.c_str() + pos + kWarning.size(), nullptr, 10);
    }
    return total;
}

bool StartsWithOneOf(const std::string& line, const std::vector<std::string>& prefixes)
{
    for (const std::string& p : prefixes) {
        if (line.compare(0, p.size(), p) == 0) {
            return true;
        }
    }
    return false;
}

struct Row {
    const char* name;
    bool udp;
    int exchanges;      // datagrams or connections, each answered before the next
    size_t linesEach;   // progress lines per exchange
    size_t firstLines;  // lines once, after the start-up lines
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class OutputPipeTest : public ::testing::TestWithParam<Row> {};

TEST_P(OutputPipeTest, UnreadOutputNeitherStallsTheRelayNorLosesCount)
{
    const Row& row = GetParam();
    const bool udp = row.udp;
    std::unique_ptr<UdpEchoServer> udpEcho;
    std::unique_ptr<EchoServer> tcpEcho;
    uint16_t target = 0;
    if (udp) {
        udpEcho.reset(new UdpEchoServer);
        target = udpEcho->Port();
    } else {
        tcpEcho.reset(new EchoServer);
        target = tcpEcho->Port();
    }
    const uint16_t listen = udp ? FreePort(SOCK_DGRAM) : FreePort(SOCK_STREAM);
    ChildOptions options = RelayOptions(listen, target, udp);
    options.stdoutPipe = true;
    Child relay(options);
    ASSERT_GE(relay.StdoutPipe(), 0);
    // The start-up lines reach the pipe once the service socket is bound.
    const std::string start = DrainUntil(
        relay.StdoutPipe(), [](const std::string& t) { return Lines(t).size() >= 3; }, seconds(20));
    ASSERT_EQ(Lines(start).size(), 3u) << start;

    // Far more output than the pipe and the relay's queue hold together; the
    // test reads none of it until every exchange has been answered.
    if (udp) {
        Fd client = BindUdp();
        std::string answer;
        for (int i = 0; i < row.exchanges; ++i) {
            const std::string data = "d" + std::to_string(100000 + i);
            ASSERT_TRUE(SendDatagram(client.get(), listen, data));
            ASSERT_TRUE(ReceiveDatagram(client.get(), answer, seconds(5))) << "datagram " << i;
            ASSERT_EQ(answer, data);
        }
    } else {
        for (int i = 0; i < row.exchanges; ++i) {
            Fd client = ConnectTcp(listen, seconds(5));
            ASSERT_GE(client.get(), 0) << "connection " << i;
            std::string got;
            ASSERT_TRUE(WriteAll(client.get(), "ping"));
            ASSERT_TRUE(ReadExactly(client.get(), got, 4, seconds(5))) << "connection " << i;
        }
    }
    EXPECT_TRUE(relay.Running());

    // Reading again lets the output flow: every line is either read or counted.
    const size_t expected = row.firstLines + row.linesEach * static_cast<size_t>(row.exchanges);
    const std::string text = DrainUntil(
        relay.StdoutPipe(),
        [&](const std::string& t) {
            const size_t lines = Lines(t).size();
            const size_t warnings = Count(t, kWarning);
            return warnings > 0 && lines - warnings + DroppedLines(t) >= expected;
        },
        seconds(20));
    const std::vector<std::string> lines = Lines(text);
    const size_t warnings = Count(text, kWarning);
    ASSERT_GE(warnings, 1u) << "no report of dropped lines";
    EXPECT_GT(DroppedLines(text), 0u);
    EXPECT_EQ(lines.size() - warnings + DroppedLines(text), expected);
    // Only whole lines were written.
    const std::vector<std::string> known = {"...Send data [",
                                            "Optimized ",
                                            "Resolved server host address",
                                            "(TCP) Got a new local service connection",
                                            "(TCP) New connection fd ",
                                            "(TCP) Target connection established",
                                            kWarning};
    for (const std::string& line : lines) {
        EXPECT_TRUE(StartsWithOneOf(line, known)) << "torn line: " << line;
    }
    EXPECT_EQ(text.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Modes, OutputPipeTest,
                         ::testing::Values(
                             // "...Send data [7 bytes] to 5": about 30 bytes a line.
                             Row{"Udp", true, 8000, 1, 2},
                             // Five lines, about 330 bytes, per connection.
                             Row{"Tcp", false, 700, 5, 0}),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

// Standard error on a pipe of its own, beside standard output on another, neither
// read for a while: each stream has its queue, its lines and its count, and the
// relay goes on. Every connection towards a closed target costs progress lines
// on the one and an error line on the other.
TEST(OutputPipes, StandardErrorOnAPipeOfItsOwnKeepsItsLinesAndItsCount)
{
    constexpr size_t kConnections = 1500;  // 70 bytes of error each: beyond both pipes and queues
    constexpr int kPipeBytes = 8192;
    const uint16_t closedPort = FreePort(SOCK_STREAM);
    const uint16_t listen = FreePort(SOCK_STREAM);
    ChildOptions options = RelayOptions(listen, closedPort);
    options.stdoutPipe = true;
    options.stderrPipe = true;
    Child relay(options);
    ASSERT_GE(relay.StdoutPipe(), 0);
    ASSERT_GE(relay.StderrPipe(), 0);
    ASSERT_EQ(::fcntl(relay.StdoutPipe(), F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
    ASSERT_EQ(::fcntl(relay.StderrPipe(), F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
    const std::string start = DrainUntil(
        relay.StdoutPipe(), [](const std::string& t) { return Lines(t).size() >= 3; }, seconds(20));
    ASSERT_EQ(Lines(start).size(), 3u) << start;

    for (size_t i = 0; i < kConnections; ++i) {
        Fd client = ConnectTcp(listen, seconds(5));
        ASSERT_GE(client.get(), 0) << "connection " << i;
        ASSERT_TRUE(WaitPeerClosed(client.get(), seconds(5))) << "connection " << i;
    }
    EXPECT_TRUE(relay.Running());

    struct Stream {
        int fd;
        size_t expected;
        std::vector<std::string> kinds;
    };
    const Stream streams[] = {
        {relay.StdoutPipe(),
         4 * kConnections,
         {"(TCP) Got a new local service connection", "Optimized target socket ", "(TCP) New connection fd ",
          kWarning}},
        {relay.StderrPipe(), kConnections, {"(TCP) Target connection failed! socket fd ", kWarning}},
    };
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.fd == relay.StdoutPipe() ? "standard output" : "standard error");
        const std::string text = DrainUntil(
            stream.fd,
            [&](const std::string& t) {
                // A line may reach the pipe in two writes: only whole lines count.
                const size_t warnings = Count(t, kWarning);
                return warnings > 0 && t.back() == '\n' &&
                       Lines(t).size() - warnings + DroppedLines(t) >= stream.expected;
            },
            seconds(20));
        const std::vector<std::string> lines = Lines(text);
        const size_t warnings = Count(text, kWarning);
        ASSERT_GE(warnings, 1u) << "no report of dropped lines";
        EXPECT_EQ(lines.size() - warnings + DroppedLines(text), stream.expected);
        for (const std::string& line : lines) {
            EXPECT_TRUE(StartsWithOneOf(line, stream.kinds)) << "line of the other stream, or torn: " << line;
        }
        EXPECT_EQ(text.back(), '\n');
    }
}

}  // namespace
