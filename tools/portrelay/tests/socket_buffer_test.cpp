// Socket buffer sizes: what --rbuf and --wbuf ask for is what the sockets get,
// above the kernel's system-wide maximum too when the relay is privileged.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "RelayHarness.h"
#include "Sockets.h"

using namespace PortrelayTest;

namespace {

// Returns -1 when the file cannot be opened, which the first test below treats as unknown.
long SystemMaximum(const char* name)
{
    std::ifstream in(std::string("/proc/sys/net/core/") + name);
    long value = -1;
    in >> value;
    return value;
}

// -1 stands for "not known" and matches no size that the kernel reports.
struct Sizes {
    int receive = -1;
    int send = -1;
};

Sizes SizesOf(int fd)
{
    Sizes s;
    // getsockopt overwrites the length, so it is set again before the second call.
    socklen_t length = sizeof s.receive;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s.receive, &length);
    length = sizeof s.send;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s.send, &length);
    return s;
}

// A datagram socket given `bytes` both ways by the relay's own helpers, in a
// child that runs as nobody when `unprivileged`.
Sizes SizesSetInChild(int bytes, bool unprivileged)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (unprivileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        Portrelay::SetReceiveBuffer(fd, bytes);
        Portrelay::SetSendBuffer(fd, bytes);
        const Sizes s = SizesOf(fd);
        const bool written = ::write(fds[1], &s, sizeof s) == static_cast<ssize_t>(sizeof s);
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    Sizes s;
    if (pid < 0 || ::read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) {
        s = Sizes{};
    }
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) {
        ::waitpid(pid, &status, 0);
    }
    return s;
}

TEST(SocketBuffers, AboveTheSystemMaximumWhenPrivileged)
{
    const long receiveMax = SystemMaximum("rmem_max");
    const long sendMax = SystemMaximum("wmem_max");
    if (receiveMax <= 0 || sendMax <= 0 || receiveMax > (64L << 20) || sendMax > (64L << 20)) {
        GTEST_SKIP() << "the system's buffer maximums are unknown or too large to go beyond";
    }
    const long larger = std::max(receiveMax, sendMax) + (256 << 10);
    const int asked = static_cast<int>(larger);

    // The kernel reports twice the size it keeps for a socket's bookkeeping.
    const Sizes unprivileged = IsRoot() ? SizesSetInChild(asked, true) : SizesSetInChild(asked, false);
    EXPECT_EQ(unprivileged.receive, 2 * receiveMax) << "cut to the system's maximum without the privilege";
    EXPECT_EQ(unprivileged.send, 2 * sendMax);
    if (!IsRoot()) {
        GTEST_SKIP() << "not root: the privileged case cannot be shown";
    }
    const Sizes privileged = SizesSetInChild(asked, false);
    EXPECT_EQ(privileged.receive, 2 * asked);
    EXPECT_EQ(privileged.send, 2 * asked);
}

// Called by number because not every C library has a wrapper for it.
int PidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The copy refers to the same open socket, so its options are those the relay set. The kernel
// refuses with -1 when this process may not inspect the other one.
int PidfdGetfd(int pidfd, int fd)
{
    return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

// Every socket the running relay holds, copied into this process.
std::vector<Fd> SocketsOf(pid_t pid)
{
    std::vector<Fd> sockets;
    Fd pidfd(PidfdOpen(pid));
    if (pidfd.get() < 0) {
        return sockets;
    }
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        return sockets;
    }
    while (const dirent* e = ::readdir(d)) {
        char target[64] = {0};
        const std::string path = dir + "/" + e->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) <= 0 ||
            std::string(target).rfind("socket:", 0) != 0) {
            continue;
        }
        Fd copy(PidfdGetfd(pidfd.get(), std::atoi(e->d_name)));
        if (copy.get() >= 0) {
            sockets.push_back(std::move(copy));
        }
    }
    ::closedir(d);
    return sockets;
}

// Through the command line: the service socket and a client's target socket
// both get the sizes of --rbuf 1024 --wbuf 1024.
TEST(SocketBuffers, CommandLineSizesReachEverySocket)
{
    if (!IsRoot() && (SystemMaximum("rmem_max") < (1L << 20) || SystemMaximum("wmem_max") < (1L << 20))) {
        GTEST_SKIP() << "not root, and the system's maximum is below 1 MiB";
    }
    Fd target = BindUdp();
    const uint16_t listen = FreePort(SOCK_DGRAM);
    ChildOptions options = RelayOptions(listen, LocalPort(target.get()), true);
    options.args.insert(options.args.end(), {"--rbuf", "1024", "--wbuf", "1024"});
    Child relay(options);
    ASSERT_TRUE(relay.WaitStdout("Optimized service socket sender socket buffer to 1048576 (UDP)\n"));
    Fd client = BindUdp();
    std::string got;
    for (int attempt = 0; attempt < 50 && got.empty(); ++attempt) {
        ASSERT_TRUE(SendDatagram(client.get(), listen, "hello"));
        ReceiveDatagram(target.get(), got, milliseconds(100));
    }
    ASSERT_EQ(got, "hello");

    if (relay.Emulated()) {
        GTEST_SKIP() << "under an emulator the relay's descriptors are mixed with the emulator's";
    }
    std::vector<Fd> sockets = SocketsOf(relay.Pid());
    if (sockets.empty()) {
        GTEST_SKIP() << "the relay's sockets cannot be reached from here (pidfd_getfd)";
    }
    ASSERT_EQ(sockets.size(), 2u) << "the service socket and one target socket";
    for (const Fd& s : sockets) {
        const Sizes sizes = SizesOf(s.get());
        EXPECT_EQ(sizes.receive, 2 * 1048576);
        EXPECT_EQ(sizes.send, 2 * 1048576);
    }
}

}  // namespace
