// What a caller or a peer can get wrong at the engine's doors: the numbers each failing
// call gives, datagrams of a kind the socket does not take, and log lines that would
// otherwise break a reader's lines (a carriage return, a tab, a line longer than a pipe
// takes in one piece).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bonding/bonding.h"
#include "bonding/testing/Hooks.h"
#include "vesper_testsupport/WaitUntil.h"

namespace {

using VesperTest::WaitUntil;

// A datagram socket of the test on 127.0.0.1 (a port the kernel chooses).
struct Udp {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    Udp()
    {
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at));
        socklen_t size = sizeof at;
        EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size));
    }
    ~Udp() { close(fd); }
    unsigned short Port() const { return ntohs(at.sin_port); }
    void SendTo(const sockaddr_in& to, const std::vector<uint8_t>& datagram) const
    {
        EXPECT_EQ(static_cast<ssize_t>(datagram.size()),
                  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to));
    }
};

sockaddr_in Loopback(int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<unsigned short>(port));
    return to;
}

struct ClientPipeRow {
    const char* what;
    const char* host;
    const char* local;
    int expected;  // 1: a pipe number (> 0)
};

TEST(Doors, AddClientPipeGivesEachFailureItsNumber)
{
    k_bonding listening;
    ASSERT_EQ(0, listening.start(k_bonding_options_t{}));
    const int port = listening.add_listener("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    const ClientPipeRow rows[] = {
        {"a host name is resolved", "localhost", nullptr, 1},
        {"a local address bound to", "127.0.0.1", "127.0.0.1", 1},
        {"a local address the host does not have", "127.0.0.1", "192.0.2.1", -3},
        {"an interface the host does not have", "127.0.0.1", "nosuchif0", -3},
        {"a broadcast address cannot be connected to", "255.255.255.255", nullptr, -4},
        {"no host", "", nullptr, -1},
    };
    for (const ClientPipeRow& row : rows) {
        SCOPED_TRACE(row.what);
        k_bonding engine;
        ASSERT_EQ(0, engine.start(k_bonding_options_t{}));
        const int pipe = engine.add_client_pipe(1, row.host, static_cast<unsigned short>(port), row.local);
        if (row.expected != 1) {
            EXPECT_EQ(row.expected, pipe);
            std::vector<int> pipes;
            EXPECT_EQ(0, engine.get_pipes(pipes)) << "a failed call leaves no pipe behind";
            continue;
        }
        ASSERT_GT(pipe, 0);
        EXPECT_TRUE(WaitUntil([&] { return engine.get_pipe_state(pipe) == 2; }, 5000))
            << "the pipe reaches the listener on 127.0.0.1";
    }
}

TEST(Doors, AddListenerGivesEachFailureItsNumber)
{
    k_bonding engine;
    EXPECT_EQ(-3, engine.add_listener("192.0.2.1", 0)) << "an address the host does not have";
    const int byName = engine.add_listener("localhost", 0);
    EXPECT_GT(byName, 0) << "a host name is resolved";
    Udp taken;
    EXPECT_EQ(-3, engine.add_listener("127.0.0.1", taken.Port())) << "a port another socket holds";
    std::vector<int> pipes;
    EXPECT_EQ(0, engine.get_pipes(pipes));
}

TEST(Doors, CallerBuffersOutOfRangeAreRefused)
{
    k_bonding engine;
    ASSERT_EQ(0, engine.start(k_bonding_options_t{}));
    uint8_t data[2049] = {};
    EXPECT_EQ(-1, engine.recv(nullptr, 100, 0));
    EXPECT_EQ(-1, engine.send(nullptr, 10, 0));
    EXPECT_EQ(-1, engine.send(data, 0, 0));
    EXPECT_EQ(-1, engine.send(data, sizeof data, 0)) << "longer than a datagram carries";
    EXPECT_EQ(-3, engine.send(data, 2048, 0)) << "the largest is taken, but no pipe is connected";
}

// Every kind byte that the socket does not take, and session datagrams shorter than their
// header: each counted as malformed, none makes a pipe or reaches recv.
TEST(Doors, DatagramsOfAKindTheSocketDoesNotTakeAreDroppedAsMalformed)
{
    k_bonding engine;
    ASSERT_EQ(0, engine.start(k_bonding_options_t{}));
    const int port = engine.add_listener("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    Udp stranger;
    const std::vector<std::vector<uint8_t>> wrong = {
        std::vector<uint8_t>(90, 2),           // a hello's answer sent to a listener
        {0, 1, 2, 3},                          // kind 0
        std::vector<uint8_t>(40, 7),           // the first kind past the last
        std::vector<uint8_t>(40, 0xff),        // the largest kind byte
        {3, 1, 0, 0, 0, 0},                    // data shorter than its header
        {4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // a keepalive one byte short of its header
    };
    const int64_t before = k_bonding_testing::counters(engine).droppedMalformed;
    for (const auto& datagram : wrong) {
        stranger.SendTo(Loopback(port), datagram);
    }
    const int64_t expected = before + static_cast<int64_t>(wrong.size());
    EXPECT_TRUE(
        WaitUntil([&] { return k_bonding_testing::counters(engine).droppedMalformed >= expected; }, 5000));
    EXPECT_EQ(expected, k_bonding_testing::counters(engine).droppedMalformed);
    std::vector<int> pipes;
    EXPECT_EQ(0, engine.get_pipes(pipes));
    uint8_t buffer[4096];
    EXPECT_EQ(0, engine.recv(buffer, sizeof buffer, 0));
}

// A client pipe's socket is connected to its listener, so only that address reaches it;
// what the listener sends that no listener sends (a hello, an unknown kind) is dropped.
TEST(Doors, AClientPipeDropsWhatNoListenerSends)
{
    Udp listener;
    k_bonding engine;
    ASSERT_EQ(0, engine.start(k_bonding_options_t{}));
    const int pipe = engine.add_client_pipe(1, "127.0.0.1", listener.Port(), nullptr);
    ASSERT_GT(pipe, 0);
    pollfd ready{listener.fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 5000)) << "the pipe says hello";
    uint8_t hello[4096];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n =
        recvfrom(listener.fd, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&from), &size);
    ASSERT_GT(n, 0);
    EXPECT_EQ(1, hello[0]);
    EXPECT_EQ(ntohs(from.sin_port), k_bonding_testing::local_port(engine, pipe));
    EXPECT_EQ(0, k_bonding_testing::local_port(engine, pipe + 1)) << "no such pipe";

    const int64_t before = k_bonding_testing::counters(engine).droppedMalformed;
    listener.SendTo(from, std::vector<uint8_t>(hello, hello + n));  // its own hello back
    listener.SendTo(from, std::vector<uint8_t>(40, 9));
    EXPECT_TRUE(
        WaitUntil([&] { return k_bonding_testing::counters(engine).droppedMalformed >= before + 2; }, 5000));
    EXPECT_EQ(before + 2, k_bonding_testing::counters(engine).droppedMalformed);
    EXPECT_EQ(1, engine.get_pipe_state(pipe)) << "still connecting";
}

struct LogPipe {
    int fd[2] = {-1, -1};
    LogPipe() { EXPECT_EQ(0, pipe2(fd, O_CLOEXEC | O_NONBLOCK)); }
    ~LogPipe() { close(fd[0]); }
    std::string Read() const
    {
        std::string text;
        char buffer[8192];
        for (ssize_t n; (n = read(fd[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
};

struct EscapeRow {
    int format;
    const char* logged;  // how "a\rb\tc" stands in the line
};

TEST(DoorsLog, ACarriageReturnOrATabNeverActsInALine)
{
    const EscapeRow rows[] = {
        {'T', "a\\rb\\tc\n"},
        {'K', "msg=\"a\\rb\\tc\"\n"},
        {'C', ",\"a\\rb c\"\n"},
        {'J', "\"msg\":\"a\\rb\\tc\"}\n"},
    };
    for (const EscapeRow& row : rows) {
        SCOPED_TRACE(std::string(1, static_cast<char>(row.format)));
        bond_init_log();
        bond_enable_log_console(6, false);
        LogPipe log;
        ASSERT_TRUE(bond_add_log_file(6, log.fd[1], row.format));
        bond_log(6, 1, "a\rb\tc");
        const std::string text = log.Read();
        EXPECT_NE(std::string::npos, text.find(row.logged)) << text;
        EXPECT_EQ(std::string::npos, text.find_first_of("\r\t")) << text;
        bond_init_log();
    }
}

// A message of control bytes grows fourfold when escaped (a message keeps 1023 bytes), past
// what a pipe takes in one write: the line is cut to PIPE_BUF bytes and still ends the line,
// and the next follows.
TEST(DoorsLog, ALineLongerThanAPipeTakesWholeIsCutAndEnded)
{
    bond_init_log();
    bond_enable_log_console(6, false);
    LogPipe log;
    ASSERT_TRUE(bond_add_log_file(6, log.fd[1], 'T'));
    const std::string controls(1100, '\x01');
    bond_log(6, 1, "%s", controls.c_str());
    bond_log(6, 1, "next");
    const std::string text = log.Read();
    bond_init_log();
    const std::size_t end = text.find('\n');
    ASSERT_NE(std::string::npos, end) << text.size();
    EXPECT_EQ(static_cast<std::size_t>(PIPE_BUF), end + 1);
    EXPECT_EQ("...\n", text.substr(end - 3, 4));
    EXPECT_NE(std::string::npos, text.find("(L1) \\x01\\x01")) << "the line's beginning is kept";
    EXPECT_EQ(std::string::npos, text.find('\x01'));
    const std::string second = text.substr(end + 1);
    EXPECT_NE(std::string::npos, second.find("[RX] (L1) next\n")) << second;
}

// A link is made in a network namespace of a child's own, so that its interfaces never meet
// the host's. The child's steps give its exit status: 0 all as expected, 77 no namespace or
// no TUN device to be had (skipped), else the number of the first step that went wrong.
int LinkSteps(int logFd)
{
    if (unshare(CLONE_NEWNET) != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
        return 77;
    }
    bond_init_log();
    bond_enable_log_console(0, false);
    bond_enable_log_console(8, false);
    if (!bond_add_log_file(0, logFd, 'T')) {
        return 1;
    }
    k_linkmesh missing("/nonexistent/tun");
    if (!missing.create_link(k_bonding_options_t{}, "").empty()) {
        return 2;
    }
    k_linkmesh link("/dev/net/tun");
    if (!link.create_link(k_bonding_options_t{}, "lo").empty()) {
        return 3;  // an interface that exists and is no TUN interface
    }
    if (!link.create_link(k_bonding_options_t{}, "a/b").empty()) {
        return 4;
    }
    const std::string name = link.create_link(k_bonding_options_t{}, "lmdoor%d");
    if (name != "lmdoor0" || if_nametoindex(name.c_str()) == 0) {
        return 5;
    }
    if (!link.create_link(k_bonding_options_t{}, "lmdoor1").empty() || if_nametoindex("lmdoor1") != 0) {
        return 6;  // one link per object
    }
    if (!link.destroy_link() || link.destroy_link()) {
        return 7;
    }
    if (!WaitUntil([&] { return if_nametoindex(name.c_str()) == 0; }, 5000)) {
        return 8;
    }
    const std::string again = link.create_link(k_bonding_options_t{}, "lmdoor%d");
    if (again != "lmdoor0") {
        return 9;  // made again once the first one is gone
    }
    return 0;
}

TEST(DoorsLink, EachRefusedLinkIsLoggedAndLeavesNoInterface)
{
    int log[2];
    ASSERT_EQ(0, pipe2(log, O_CLOEXEC | O_NONBLOCK));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        exit(LinkSteps(log[1]));  // exit, not _exit: a coverage build writes its counters
    }
    close(log[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(log[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(log[0]);
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no network namespace or no /dev/net/tun";
    }
    EXPECT_EQ(0, WEXITSTATUS(status)) << "first step that went wrong\n" << text;
    for (const char* line :
         {"cannot open /nonexistent/tun: No such file or directory",
          "cannot create the interface: ", "link on /dev/net/tun: name refused", "link already exists"}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    }
}

}  // namespace
