// A VPN link between two network namespaces made by the test, over two pipes (two veth
// pairs): each end is lua5.3 running tests/support/link_peer.lua; a ping crosses the TUN
// link, and a link with the wrong password passes nothing. Needs root and /dev/net/tun.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LuaChild.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p) != nullptr) {
        out += buffer;
    }
    const int rc = pclose(p);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

// A lua5.3 child inside a namespace, talked to through its standard streams.
class Peer {
public:
    Peer(const std::string& ns, const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {"ip", "netns", "exec", ns};
        const std::vector<std::string> child = LinkmeshTest::LuaChildCommand(LINKMESH_PEER_SCRIPT, args);
        argv.insert(argv.end(), child.begin(), child.end());
        std::vector<char*> raw = LinkmeshTest::ArgVector(argv);
        if (posix_spawnp(&m_pid, "ip", &actions, nullptr, raw.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Peer()
    {
        Say("quit");
        close(m_in);
        // Bounded: a peer that does not end in time is asked to end (SIGTERM), then, two
        // seconds later, killed.
        for (int i = 0; i < 700 && m_pid > 0; ++i) {
            if (i == 500) {
                kill(m_pid, SIGTERM);
            }
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
            } else {
                usleep(10000);
            }
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
    }
    void Say(const std::string& line)
    {
        const std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) < 0) {}
    }
    // The next line, or "" after the time limit.
    std::string Line(int limitMs = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "";
            }
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[512];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0) {
                return "";
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::vector<std::string> Stats()
    {
        Say("stats");
        std::vector<std::string> lines;
        for (std::string l = Line(); !l.empty() && l != "end"; l = Line()) {
            lines.push_back(l);
        }
        return lines;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

class TwoNamespaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // a peer that ended already must not end the test
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to make network namespaces and TUN interfaces";
        }
        if (access("/dev/net/tun", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no usable /dev/net/tun";
        }
        int status = 0;
        Shell("ip netns list", &status);
        if (status != 0) {
            GTEST_SKIP() << "ip netns does not work here";
        }
        const std::string id = std::to_string(getpid());
        a = "lmA" + id;
        b = "lmB" + id;
        const char* steps[] = {"ip netns add %A",
                               "ip netns add %B",
                               "ip -n %A link set lo up",
                               "ip -n %B link set lo up",
                               "ip link add lv1a%I netns %A type veth peer name lv1b%I netns %B",
                               "ip link add lv2a%I netns %A type veth peer name lv2b%I netns %B",
                               "ip -n %A addr add 10.201.1.1/24 dev lv1a%I",
                               "ip -n %B addr add 10.201.1.2/24 dev lv1b%I",
                               "ip -n %A addr add 10.201.2.1/24 dev lv2a%I",
                               "ip -n %B addr add 10.201.2.2/24 dev lv2b%I",
                               "ip -n %A link set lv1a%I up",
                               "ip -n %B link set lv1b%I up",
                               "ip -n %A link set lv2a%I up",
                               "ip -n %B link set lv2b%I up"};
        made = true;
        for (const char* step : steps) {
            std::string command = step;
            for (auto [key, value] : {std::pair<std::string, std::string>{"%A", a}, {"%B", b}, {"%I", id}}) {
                for (auto at = command.find(key); at != std::string::npos; at = command.find(key)) {
                    command.replace(at, key.size(), value);
                }
            }
            const std::string out = Shell(command, &status);
            ASSERT_EQ(0, status) << command << ": " << out;
        }
    }
    void TearDown() override
    {
        if (made) {
            Shell("ip netns del " + a);  // takes the veth pairs and any interface left with it
            Shell("ip netns del " + b);
        }
    }
    // Waits for "ready <interface>" and gives the interface its address.
    bool Ready(Peer& peer, const std::string& ns, const char* address)
    {
        const std::string line = peer.Line();
        if (line.rfind("ready ", 0) != 0) {
            ADD_FAILURE() << "peer in " << ns << " said: " << line;
            return false;
        }
        int status = 0;
        const std::string out =
            Shell("ip -n " + ns + " addr add " + address + " dev " + line.substr(6), &status);
        EXPECT_EQ(0, status) << out;
        return status == 0;
    }
    int Ping(const std::string& ns, const char* to, int count)
    {
        const std::string out =
            Shell("ip netns exec " + ns + " ping -n -q -c " + std::to_string(count) + " -i 0.05 -W 1 " + to);
        const auto at = out.find(" received");
        if (at == std::string::npos) {
            return -1;
        }
        auto start = out.rfind(' ', at - 1);
        return std::atoi(out.c_str() + start + 1);
    }
    std::string a, b;
    bool made = false;
};

TEST_F(TwoNamespaces, PingCrossesTheLinkOverTwoPipes)
{
    Peer server(a, {"listen", "link pass", "47001"});
    ASSERT_TRUE(Ready(server, a, "10.77.0.1/24"));
    Peer client(b, {"connect", "link pass", "47001", "10.201.1.1", "10.201.2.1"});
    ASSERT_TRUE(Ready(client, b, "10.77.0.2/24"));
    auto before = client.Stats();
    ASSERT_EQ(2u, before.size());
    for (const auto& line : before) {
        EXPECT_NE(std::string::npos, line.find(" CONNECTED ")) << line;
    }

    EXPECT_GE(Ping(b, "10.77.0.1", 20), 18) << "echo requests and replies cross the TUN link";
    const auto after = client.Stats();
    ASSERT_EQ(2u, after.size());
    for (const auto& line : after) {
        int pipe = 0, tx = 0, rx = 0;
        char state[32] = {};
        ASSERT_EQ(4, std::sscanf(line.c_str(), "pipe %d %31s %d %d", &pipe, state, &tx, &rx)) << line;
        EXPECT_GE(tx, 5) << "both pipes carry packets: " << line;
        EXPECT_GE(rx, 5) << line;
    }
    client.Say("quit");
    EXPECT_EQ("removed true", client.Line());
    int status = 0;
    Shell("ip netns exec " + b + " ip link show lm0", &status);
    EXPECT_NE(0, status) << "destroy_link removed the interface";
}

TEST_F(TwoNamespaces, WrongPasswordPassesNothing)
{
    Peer server(a, {"listen", "right", "47001"});
    ASSERT_TRUE(Ready(server, a, "10.77.0.1/24"));
    Peer client(b, {"try", "wrong", "47001", "10.201.1.1", "10.201.2.1"});
    ASSERT_TRUE(Ready(client, b, "10.77.0.2/24"));
    // Exactly 0 and not -1: ping ran and printed its summary, but no reply came back.
    EXPECT_EQ(0, Ping(b, "10.77.0.1", 5));
    const auto stats = client.Stats();
    ASSERT_EQ(2u, stats.size());
    for (const auto& line : stats) {
        // Both counters follow the state in the line, so this one search checks that the pipe is
        // still connecting and has moved nothing either way.
        EXPECT_NE(std::string::npos, line.find(" CONNECTING 0 0")) << line;
    }
    EXPECT_TRUE(server.Stats().empty()) << "the listener side made no pipe";
}

}  // namespace
