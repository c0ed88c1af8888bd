/*
 * Tests the support helpers against the real system: sockets on loopback, files in /tmp, child
 * processes and /proc. Expected values are either fixed, as for the figures, file bytes and exit
 * codes, or come from a second reading of the same thing. Time limits on the passing side are
 * generous, so that a slow machine does not fail a test. Programs that would sleep for 30 seconds
 * are ended by the helper under test, by Stop, a timeout or the destructor of their ChildGroup.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "vesper_testsupport/Child.h"
#include "vesper_testsupport/Figures.h"
#include "vesper_testsupport/Loopback.h"
#include "vesper_testsupport/Process.h"
#include "vesper_testsupport/ReadFile.h"
#include "vesper_testsupport/UniqueFd.h"
#include "vesper_testsupport/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using VesperTest::UniqueFd;

bool IsOpen(int fd)
{
    // F_GETFD changes nothing and fails on a number that is not open. A closed number can be
    // handed out again, so a check for closing has to come before anything else opens a
    // descriptor.
    return fcntl(fd, F_GETFD) != -1;
}

// ---- median and spread ---------------------------------------------------------------

TEST(Figures, MedianIsTheMiddleRoundOrTheMeanOfTheTwoMiddleOnes)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        std::vector<double> rounds;
        double median, low, high;
        std::size_t count;
    };
    // In the row of four, the rounds sort to 1, 3, 4, 10 and the median is (3 + 4) / 2 = 3.5. In
    // the NaN row 2, 4 and 6 remain, so the median is 4 and the count 3.
    const Row rows[] = {
        {"one round", {7}, 7, 7, 7, 1},
        {"odd count, unsorted", {9, 1, 5}, 5, 1, 9, 3},
        {"even count: mean of the two middle", {4, 1, 3, 10}, 3.5, 1, 10, 4},
        {"two rounds", {2, 3}, 2.5, 2, 3, 2},
        {"a failed round (NaN) is left out", {nan, 6, 2, 4}, 4, 2, 6, 3},
        {"equal rounds", {5, 5, 5, 5}, 5, 5, 5, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VesperTest::Spread s = VesperTest::SpreadOf(row.rounds);
        EXPECT_DOUBLE_EQ(s.median, row.median);
        EXPECT_DOUBLE_EQ(s.low, row.low);
        EXPECT_DOUBLE_EQ(s.high, row.high);
        EXPECT_EQ(s.count, row.count);
        EXPECT_DOUBLE_EQ(VesperTest::Median(row.rounds), row.median);
    }
    // No rounds at all and nothing but failed rounds are the two ways to end up without a middle
    // round.
    EXPECT_EQ(VesperTest::SpreadOf({}).count, 0u);
    EXPECT_EQ(VesperTest::SpreadOf({nan, nan}).count, 0u);
}

// ---- waiting -------------------------------------------------------------------------

TEST(WaitUntil, GivesUpAtTheDeadlineWhenTheConditionNeverHolds)
{
    int looks = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(VesperTest::WaitUntil(
        [&] {
            ++looks;
            return false;
        },
        50));
    const auto waited = Clock::now() - start;
    // WaitUntil sets its deadline after `start` was read from the same clock and gives up only
    // past it, so 50 ms is a firm lower bound.
    EXPECT_GE(waited, milliseconds(50));
    EXPECT_LT(waited, milliseconds(5000));
    // More than one look shows that the condition was polled, not just checked once at the start.
    EXPECT_GT(looks, 1);
}

TEST(WaitUntil, ReturnsOnceAnotherThreadMakesTheConditionTrue)
{
    std::atomic<bool> done{false};
    std::thread raiser([&] {
        std::this_thread::sleep_for(milliseconds(20));
        done = true;
    });
    const auto start = Clock::now();
    EXPECT_TRUE(VesperTest::WaitUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // not the whole timeout
    // The checks before this are EXPECT and not ASSERT, so the join is reached even when they
    // fail. Leaving the test with the thread still joinable would end the whole program.
    raiser.join();
    // The condition is looked at before the clock, so a timeout of 0 still succeeds when it
    // already holds.
    EXPECT_TRUE(VesperTest::WaitUntil([] { return true; }, 0));
}

// ---- descriptors ---------------------------------------------------------------------

TEST(UniqueFd, ClosesWhatItOwnsAndHandsOwnershipOnByMoving)
{
    // Declared outside the block so that the number can still be probed once the owners are gone.
    int fd = -1;
    {
        UniqueFd owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
        fd = owner.get();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(static_cast<bool>(owner));
        UniqueFd next(std::move(owner));
        EXPECT_EQ(next.get(), fd);
        EXPECT_EQ(owner.get(), -1);  // NOLINT: moved from on purpose
        EXPECT_TRUE(IsOpen(fd));
        UniqueFd assigned;
        assigned = std::move(next);
        // Two moves have passed the descriptor on and it must still be open. Only `assigned` owns
        // it now, so the end of the block closes it.
        EXPECT_TRUE(IsOpen(fd));
    }
    EXPECT_FALSE(IsOpen(fd));

    UniqueFd first(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int firstFd = first.get();
    // Opened while the first is still held, so the two numbers differ and reset has an old
    // descriptor to close.
    const int secondFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    first.reset(secondFd);  // closes the first one
    EXPECT_FALSE(IsOpen(firstFd));
    EXPECT_TRUE(IsOpen(secondFd));
    const int released = first.release();  // gives it up unclosed
    EXPECT_EQ(released, secondFd);
    EXPECT_FALSE(static_cast<bool>(first));
    // After release the owner holds -1, so this reset must not touch the descriptor given up.
    first.reset();
    EXPECT_TRUE(IsOpen(released));
    // Nothing owns the released descriptor any more, so the test closes it itself.
    close(released);
}

// ---- loopback ------------------------------------------------------------------------

TEST(Loopback, AddressesAndTheBoundPort)
{
    const sockaddr_in a = VesperTest::Loopback(4242);
    EXPECT_EQ(a.sin_family, AF_INET);
    // The address fields are in network byte order, so they are converted back before comparing.
    EXPECT_EQ(ntohs(a.sin_port), 4242);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
    const sockaddr_in any = VesperTest::Ipv4Address(INADDR_ANY, 7);
    EXPECT_EQ(any.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(any.sin_port), 7);

    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose, and LocalPort must then report the port chosen.
    sockaddr_in zero = VesperTest::Loopback(0);
    ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&zero), sizeof zero), 0);
    EXPECT_NE(VesperTest::LocalPort(s.get()), 0);
    // getsockname fails on -1, which LocalPort turns into 0.
    EXPECT_EQ(VesperTest::LocalPort(-1), 0);
}

bool BindsTo(int type, uint16_t port, bool listen)
{
    UniqueFd s(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a = VesperTest::Loopback(port);
    // The chain stops at the first failure. Listening is asked for stream sockets only, as
    // datagram sockets do not support it.
    return s && bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           VesperTest::LocalPort(s.get()) == port && (!listen || ::listen(s.get(), 1) == 0);
}

TEST(Loopback, AFreePortCanReallyBeBound)
{
    // Ports are picked at random, so one success would say little; twenty rounds try many of them.
    for (int i = 0; i < 20; ++i) {
        const uint16_t tcp = VesperTest::FreePort(SOCK_STREAM);
        ASSERT_NE(tcp, 0);
        EXPECT_TRUE(BindsTo(SOCK_STREAM, tcp, true)) << tcp;
        const uint16_t udp = VesperTest::FreePort(SOCK_DGRAM);
        ASSERT_NE(udp, 0);
        EXPECT_TRUE(BindsTo(SOCK_DGRAM, udp, false)) << udp;
        const uint16_t both = VesperTest::FreePort(0);
        ASSERT_NE(both, 0);
        // Stream and datagram ports are separate spaces, so a port free for both has to be bound
        // once as each.
        EXPECT_TRUE(BindsTo(SOCK_STREAM, both, true)) << both;
        EXPECT_TRUE(BindsTo(SOCK_DGRAM, both, false)) << both;
    }
    // A port held by a listener is not free.
    UniqueFd held(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = VesperTest::Loopback(0);
    ASSERT_EQ(bind(held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Binding alone claims the port, and it stays taken for as long as `held` is open.
    EXPECT_FALSE(BindsTo(SOCK_STREAM, VesperTest::LocalPort(held.get()), false));
}

// ---- files ---------------------------------------------------------------------------

TEST(ReadFile, WholeBytesAndAMissingFileToldFromAnEmptyOne)
{
    // mkstemp writes the final name over the X's, so this must be a writable array; afterwards it
    // holds the path.
    char pattern[] = "/tmp/vesper-readfile-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    // Filled beforehand to show that ReadFile clears the text even when there is nothing to read.
    std::string text = "unchanged";
    EXPECT_TRUE(VesperTest::ReadFile(pattern, text));
    EXPECT_EQ(text, "");
    // The explicit length of 8 keeps the NUL and what follows; built from the literal alone, the
    // string would end after "a".
    const std::string bytes("a\0b\nlast", 8);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before it is read back.
    std::ofstream(pattern, std::ios::binary) << bytes;
    EXPECT_EQ(VesperTest::ReadFile(pattern), bytes);
    unlink(pattern);
    text = "unchanged";
    EXPECT_FALSE(VesperTest::ReadFile(pattern, text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(VesperTest::ReadFile(pattern), "");
}

// ---- children and /proc --------------------------------------------------------------

bool IsChild(pid_t pid)
{
    // Looks the pid up in a list instead of calling waitpid, which could reap the child behind its
    // ChildGroup's back.
    for (pid_t child : VesperTest::ProcChildren(getpid())) {
        if (child == pid) {
            return true;
        }
    }
    return false;
}

TEST(ChildGroup, WaitsForTheExitStatusAndGivesUpOnTimeout)
{
    VesperTest::ChildGroup quick({"/bin/sh", "-c", "exit 3"});
    ASSERT_GT(quick.Pid(), 0);
    int status = 0;
    ASSERT_TRUE(quick.Wait(std::chrono::seconds(20), &status));
    // WEXITSTATUS means something only after a normal exit, so anything else ends the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    VesperTest::ChildGroup slow({"/bin/sleep", "30"});
    ASSERT_GT(slow.Pid(), 0);
    EXPECT_FALSE(slow.Wait(milliseconds(50)));
    // A Wait that times out must leave the program running; the destructor of `slow` ends it
    // afterwards.
    EXPECT_TRUE(IsChild(slow.Pid()));
}

TEST(ChildGroup, StopEndsAndReapsTheWholeGroup)
{
    pid_t leader = -1;
    pid_t member = -1;
    {
        // The shell forks a sleeper of its own that would outlive it.
        VesperTest::ChildGroup group({"/bin/sh", "-c", "sleep 30 & wait"});
        leader = group.Pid();
        ASSERT_GT(leader, 0);
        // The leader's group bears its own pid, so a signal to that group does not reach the test
        // process.
        EXPECT_EQ(getpgid(leader), leader);
        // The shell needs a moment to fork. Without this wait front() could be called on an empty
        // list.
        ASSERT_TRUE(VesperTest::WaitUntil([&] { return !VesperTest::ProcChildren(leader).empty(); }, 20000));
        member = VesperTest::ProcChildren(leader).front();
        EXPECT_EQ(getpgid(member), leader);
        group.Stop();
        // Stop forgets the pid, which is why `leader` was saved beforehand for the checks after
        // the block.
        EXPECT_EQ(group.Pid(), -1);
    }
    EXPECT_FALSE(IsChild(leader));
    EXPECT_EQ(VesperTest::ProcState(leader), '?');  // reaped
    // The member is not ours to reap (its parent was the shell): it has ended, gone or a
    // zombie left to whoever inherited it.
    EXPECT_TRUE(VesperTest::WaitUntil(
        [&] {
            const char state = VesperTest::ProcState(member);
            return state == '?' || state == 'Z';
        },
        20000));
}

TEST(ChildGroup, CaptureOutputReturnsStandardOutputAndStopsAtTheTimeout)
{
    EXPECT_EQ(VesperTest::CaptureOutput({"/bin/echo", "hello"}, std::chrono::seconds(20)), "hello\n");
    const auto start = Clock::now();
    // The shell writes its line and then becomes the sleeper through exec. The timeout cuts the
    // run short, yet the output written until then must still be returned.
    EXPECT_EQ(VesperTest::CaptureOutput({"/bin/sh", "-c", "echo first; exec sleep 30"}, milliseconds(300)),
              "first\n");
    // Ten seconds is well below the sleeper's 30, so passing shows that it was not waited for.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(ProcFigures, StateStatusDescriptorsAndIoOfAProcess)
{
    const pid_t self = getpid();
    EXPECT_GT(VesperTest::ProcStatusNumber(self, "VmRSS"), 0);
    EXPECT_EQ(VesperTest::ProcStatusNumber(self, "NoSuchKey"), -1);
    EXPECT_EQ(VesperTest::ProcStatusNumber(self, "VmRS"), -1);  // a key is matched whole
    // OpenFdCount leaves out the descriptor of its own walk, so the two agree only if ProcOpenFds
    // counts none of its own either.
    EXPECT_EQ(VesperTest::ProcOpenFds(self), VesperTest::OpenFdCount());
    {
        UniqueFd extra(open("/dev/null", O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(VesperTest::ProcOpenFds(self), VesperTest::OpenFdCount());
    }
    EXPECT_GT(VesperTest::ProcPssBytes(self), 0);
    EXPECT_GE(VesperTest::ProcTreePssBytes(self), VesperTest::ProcPssBytes(self));

    const long long written = VesperTest::ProcIoNumber(self, "wchar");
    ASSERT_GE(written, 0);
    {
        UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        char block[4096] = {};
        ASSERT_EQ(write(null.get(), block, sizeof block), static_cast<ssize_t>(sizeof block));
    }
    // A lower bound and not an exact figure, since other writes of this process between the two
    // readings count too.
    EXPECT_GE(VesperTest::ProcIoNumber(self, "wchar") - written, 4096);
    EXPECT_EQ(VesperTest::ProcIoNumber(self, "nosuchkey"), -1);

    VesperTest::ChildGroup sleeper({"/bin/sleep", "30"});
    ASSERT_GT(sleeper.Pid(), 0);
    EXPECT_TRUE(IsChild(sleeper.Pid()));
    ASSERT_EQ(kill(sleeper.Pid(), SIGSTOP), 0);
    // The signal takes effect some time after kill returns, so the state is polled.
    EXPECT_TRUE(VesperTest::WaitUntil([&] { return VesperTest::ProcState(sleeper.Pid()) == 'T'; }, 20000));
    kill(sleeper.Pid(), SIGCONT);
    EXPECT_TRUE(VesperTest::WaitUntil([&] { return VesperTest::ProcState(sleeper.Pid()) != 'T'; }, 20000));
    // The three are standard input, output and error, which ChildGroup gives the program.
    EXPECT_GE(VesperTest::ProcOpenFds(sleeper.Pid()), 3);
    sleeper.Stop();
    EXPECT_EQ(VesperTest::ProcState(sleeper.Pid()), '?');
    EXPECT_EQ(VesperTest::ProcState(-1), '?');
    EXPECT_EQ(VesperTest::ProcCpuSeconds(-1), -1);
    EXPECT_EQ(VesperTest::ProcOpenFds(-1), -1);
}

TEST(ProcFigures, KeyedNumberMatchesTheWholeKey)
{
    char pattern[] = "/tmp/vesper-keyed-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    // "AlphaBeta" stands before "Alpha", so matching by prefix would give 7 for "Alpha" where 12
    // is expected. The values also vary in what surrounds them: spaces, a tab, a unit.
    std::ofstream(pattern) << "AlphaBeta: 7\nAlpha:   12 kB\nBeta:\t99\nGamma 5\n";
    EXPECT_EQ(VesperTest::ProcKeyedNumber(pattern, "Alpha"), 12);
    EXPECT_EQ(VesperTest::ProcKeyedNumber(pattern, "AlphaBeta"), 7);
    EXPECT_EQ(VesperTest::ProcKeyedNumber(pattern, "Beta"), 99);
    EXPECT_EQ(VesperTest::ProcKeyedNumber(pattern, "Alph"), -1);
    EXPECT_EQ(VesperTest::ProcKeyedNumber(pattern, "Gamma"), -1);  // no colon
    unlink(pattern);
    EXPECT_EQ(VesperTest::ProcKeyedNumber(pattern, "Alpha"), -1);
    EXPECT_GT(VesperTest::ProcKeyedNumber("/proc/meminfo", "MemTotal"), 0);
}

TEST(ProcFigures, CpuTimeOfTheTreeCountsAReapedChild)
{
#ifdef VESPER_UNDER_EMULATION
    GTEST_SKIP() << "the emulator's own /proc/<pid>/stat counts no time of reaped children";
#endif
    const pid_t self = getpid();
    const double ownBefore = VesperTest::ProcCpuSeconds(self);
    const double treeBefore = VesperTest::ProcTreeCpuSeconds(self);
    ASSERT_GE(ownBefore, 0);
    ASSERT_GE(treeBefore, ownBefore);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // std::clock counts the CPU time of the calling process, which starts afresh in a forked
        // child. The loop therefore burns CPU time, where a sleep would add almost none.
        while (std::clock() < CLOCKS_PER_SEC / 4) {  // a quarter of a second on the CPU
        }
        // _exit skips the exit handlers and stream buffers copied from the test process, which
        // would otherwise run or be written twice.
        _exit(0);
    }
    int status = 0;
    // The kernel adds a child's CPU time to its parent's account when the child is reaped, so this
    // must come before the second readings.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Takes the test's own share out of the growth: if the tree gained 0.27 s and this process
    // 0.02 s, the child used 0.25 s.
    const double childSeconds =
        (VesperTest::ProcTreeCpuSeconds(self) - treeBefore) - (VesperTest::ProcCpuSeconds(self) - ownBefore);
    // The bound sits below the 0.25 s burnt to leave room for coarse CPU accounting.
    EXPECT_GE(childSeconds, 0.15);
    EXPECT_LT(childSeconds, 5.0);
}

}  // namespace
