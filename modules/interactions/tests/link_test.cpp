// The connection worker against our own test server: states, sessions, reset, the
// pending hand-over, prompt stops, name lookup failures, high descriptor numbers, and
// that an idle connected client does not wake up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestNameServer.h"
#include "TestServer.h"
#include "ZorvanLink.h"
#include "vesper_testsupport/FdCapture.h"
#include "vesper_testsupport/Loopback.h"
#include "vesper_testsupport/Process.h"
#include "vesper_testsupport/UniqueFd.h"
#include "vesper_testsupport/WaitUntil.h"

using Interactions::WorkerStateName;
using Interactions::ZorvanLink;
using InteractionsTest::TestNameServer;
using InteractionsTest::TestServer;
using VesperTest::FdCapture;
using VesperTest::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the state as a string, so that == compares text and not pointers. Each call takes a new
// status, which lets the waiting loops poll it.
std::string State(ZorvanLink& link)
{
    return WorkerStateName(link.GetStatus().state);
}

// Builds a frame with a valid header and zeros for everything behind it, identifier included. The
// length must be at least 16, as the four header numbers are written without a check.
std::string Frame(uint32_t code, size_t length)
{
    std::string f(length, '\0');
    // Writes the lowest byte first, whatever the byte order of the machine: 0x1A2B3C4F becomes 4F
    // 3C 2B 1A. The first byte on the wire is thus 0x4F.
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            f[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    put(0, 0x1A2B3C4F);
    put(4, code);
    put(8, 1);
    put(12, static_cast<uint32_t>(length));
    return f;
}

// Measured on the steady clock, so a change of the system time during a test cannot distort the
// limits.
long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Captures both standard streams for the life of a test and echoes them afterwards, so
// that failure messages written meanwhile are not lost.
class LinkTest : public ::testing::Test {
protected:
    // The captures start before the test body constructs its link, so the worker's first lines are
    // already in them. Descriptor 1 is standard output, 2 is standard error.
    void SetUp() override
    {
        out = std::make_unique<FdCapture>(1);
        err = std::make_unique<FdCapture>(2);
    }
    void TearDown() override
    {
        // The texts are copied before the captures are dropped, and printed after that, so the
        // echo goes to the real output and not into the capture.
        const std::string o = out->Text();
        const std::string e = err->Text();
        out.reset();
        err.reset();
        if (HasFailure()) {
            fprintf(stdout, "---- captured stdout\n%s---- captured stderr\n%s----\n", o.c_str(), e.c_str());
        }
    }
    std::unique_ptr<FdCapture> out;
    std::unique_ptr<FdCapture> err;
};

// Gives a test access to the session counter, to start close to values that would otherwise take
// billions of connections to reach.
class SessionSetter : public ZorvanLink {
public:
    using ZorvanLink::ZorvanLink;
    void SetSession(int value)
    {
        // The counter is shared with the worker thread, so it is changed only under the link's own
        // lock.
        VESPERLIB::CriticalLock::Scoped guard(m_lock);
        m_session = value;
    }
};

}  // namespace

TEST_F(LinkTest, ConnectsReceivesAndReconnectsWithNewSessions)
{
    TestServer server;
    ASSERT_TRUE(server.Ok());
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    EXPECT_EQ(State(link), "IDLE");
    // Before the first connection there is no session, which reads as -1; the first connection
    // then gets 1.
    EXPECT_EQ(link.GetCurrentSession(), -1);
    link.Start();
    ASSERT_TRUE(server.WaitForAccepted(1, 5000));
    // The server can see the connection before the worker has published its state, so acceptance
    // alone does not allow the session check below.
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
    EXPECT_EQ(link.GetCurrentSession(), 1);

    // Reset reconnects at once.
    const auto before = Clock::now();
    link.Reset();
    // The limit of 2 s is shorter than the 3 s wait after a lost connection, so a reset that went
    // through that wait would fail here.
    ASSERT_TRUE(server.WaitForAccepted(2, 2000));
    EXPECT_LT(ElapsedMs(before), 1000);
    // The new number is polled because the connection may be accepted before the worker has stored
    // it.
    ASSERT_TRUE(WaitUntil([&] { return link.GetCurrentSession() == 2; }, 2000));

    // The server closing the connection: a 3 s wait, then a new connection.
    server.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "RETRYING"; }, 2000));
    EXPECT_STREQ(link.GetStatus().errorKind, "NET");
    EXPECT_STREQ(link.GetStatus().errorText, "Network send/recv error");
    // Taken once the state was seen, a little after the wait began. The lower bound below is
    // therefore 2800 ms and not the full 3000.
    const auto closed = Clock::now();
    ASSERT_TRUE(server.WaitForAccepted(3, 6000));
    EXPECT_GE(ElapsedMs(closed), 2800);
    ASSERT_TRUE(WaitUntil([&] { return link.GetCurrentSession() == 3; }, 2000));
    link.Stop();
    EXPECT_EQ(State(link), "IDLE");
    EXPECT_NE(out->Text().find("(L3) Work task terminated.\n"), std::string::npos);
}

TEST_F(LinkTest, FrameArrivingWhilePendingWaitsForClearPending)
{
    TestServer server;
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    link.Start();
    ASSERT_TRUE(server.WaitForAccepted(1, 5000));
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
    const std::string first = Frame(10001, 52);
    const std::string second = Frame(10016, 56);
    // Both frames go out in one call, so the second can arrive together with the first and has to
    // wait inside the link.
    ASSERT_TRUE(server.Send(first + second));
    ASSERT_TRUE(WaitUntil([&] { return link.IsPending(); }, 2000));
    // CopyPendingFrame takes no buffer size, so the caller has to provide room for the longest
    // frame it can meet.
    uint8_t frame[4096];
    // However long the scripts keep it, the pending frame stays the first one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Copying does not take the frame: it stays pending until ClearPending, which is what releases
    // the second one.
    ASSERT_EQ(link.CopyPendingFrame(frame), first.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), first.size()), first);
    const auto cleared = Clock::now();
    link.ClearPending();
    ASSERT_TRUE(WaitUntil([&] { return link.IsPending(); }, 2000));
    EXPECT_LT(ElapsedMs(cleared), 250);  // at once in practice; room for a loaded machine
    ASSERT_EQ(link.CopyPendingFrame(frame), second.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), second.size()), second);
    link.ClearPending();
    // With both frames cleared and no more sent, the returned size 0 means that nothing is
    // pending.
    EXPECT_EQ(link.CopyPendingFrame(frame), 0u);
}

TEST_F(LinkTest, StopDuringRetryWaitIsPrompt)
{
    TestServer server;
    // The port now refuses connections, so the first attempt fails quickly and the worker goes
    // into its wait of 3 s.
    server.Refuse();
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    link.Start();
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "RETRYING"; }, 3000));
    EXPECT_STREQ(link.GetStatus().errorKind, "CONNECT");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the 3 s wait
    const auto before = Clock::now();
    link.Stop();
    // Far less than the rest of the wait, about 2.7 s, so Stop has to wake the worker and cannot
    // just sit the wait out.
    EXPECT_LT(ElapsedMs(before), 150);
    EXPECT_EQ(State(link), "IDLE");
    const std::string text = out->Text();
    const std::string last = "(L3) Work task terminated.\n";
    ASSERT_GE(text.size(), last.size());
    // The message must be the very end of the output: the worker has logged nothing after it by
    // the time Stop returns.
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST_F(LinkTest, StopDuringAHangingConnectIsPrompt)
{
    TestServer server;
    ASSERT_TRUE(server.Stall());
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    link.Start();
    // This log line is the sign that the attempt has begun. The state alone would not do, since
    // CONNECTING is also reported during a name lookup.
    ASSERT_TRUE(WaitUntil(
        [&] { return out->Text().find("Set connection timeout to 15") != std::string::npos; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(State(link), "CONNECTING");  // neither connected nor refused
    const auto before = Clock::now();
    link.Stop();
    // The connection timeout is 15 s, so a Stop that waited for the connect to end would miss this
    // limit by far.
    EXPECT_LT(ElapsedMs(before), 150);
    EXPECT_EQ(State(link), "IDLE");
}

TEST_F(LinkTest, HostThatIsNeitherNameNorAddressIsAFailedConnect)
{
    // The space and the exclamation mark rule it out as a host name, so the attempt must fail at
    // the address, and the port does not matter.
    ZorvanLink link("n", "no such host!", 1, "id");
    link.Start();
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "RETRYING"; }, 3000));
    // One copy is used for both checks, so that kind and text belong to the same moment.
    const ZorvanLink::Status s = link.GetStatus();
    EXPECT_STREQ(s.errorKind, "CONNECT");
    EXPECT_STREQ(s.errorText, "Connect server address fail");
    link.Stop();
    EXPECT_NE(out->Text().find("(L3) Could not resolve 'no such host!', assume it be an IP address.\n"),
              std::string::npos);
    EXPECT_NE(err->Text().find("(ERR) Fail connect to ZORVAN interaction server! (Wait 3 seconds)\n"),
              std::string::npos);
}

TEST_F(LinkTest, DescriptorsAbove1024Work)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1200) {
        // A process may raise its soft limit up to the hard limit without privileges, so the
        // smaller of the hard limit and 1200 is requested.
        limit.rlim_cur = limit.rlim_max < 1200 ? limit.rlim_max : 1200;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The filler goes up to descriptor 1030. The margin up to 1100 is for the descriptors that the
    // link and the server open afterwards.
    if (limit.rlim_cur < 1100) {
        GTEST_SKIP() << "descriptor limit too low to reach 1024";
    }
    TestServer server;
    std::vector<int> filler;
    // open returns the lowest free number, so once 1030 is reached no lower one is free. The link
    // made below then has to work with higher numbers, which a select() with its fixed set of 1024
    // could not handle.
    while (filler.empty() || filler.back() < 1030) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
    }
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    link.Start();
    ASSERT_TRUE(server.WaitForAccepted(1, 5000));
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
    // Receiving and sending are both tried, since each may wait on the descriptor in its own way.
    ASSERT_TRUE(server.Send(Frame(10003, 52)));
    EXPECT_TRUE(WaitUntil([&] { return link.IsPending(); }, 2000));
    const std::string frame = Frame(10010, 48);
    EXPECT_EQ(link.SendFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), false),
              ZorvanLink::SendResult::Sent);
    EXPECT_TRUE(server.WaitForBytes(48, 2000));
    link.Stop();
    for (int fd : filler) {
        close(fd);
    }
}

TEST_F(LinkTest, SendWritesOnlyWhileConnected)
{
    TestServer server;
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    const std::string frame = Frame(10008, 52);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    // No worker is running yet, and the call has to report this at once instead of waiting for a
    // connection.
    EXPECT_EQ(link.SendFrame(bytes, frame.size(), false), ZorvanLink::SendResult::NotConnected);
    link.Start();
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
    EXPECT_EQ(link.SendFrame(bytes, frame.size(), false), ZorvanLink::SendResult::Sent);
    ASSERT_TRUE(server.WaitForBytes(52, 2000));
    // The frame arrives exactly once. The refused call made before Start must not have been stored
    // and sent later.
    EXPECT_EQ(server.Received(), frame);
    link.Stop();
    EXPECT_EQ(link.SendFrame(bytes, frame.size(), false), ZorvanLink::SendResult::NotConnected);
}

TEST_F(LinkTest, HeartbeatMarkIsMonotonicTime)
{
    TestServer server;
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    // Without a connection there is no mark, and the age reads 0.
    EXPECT_EQ(link.GetTimeToLastHeartbeat(), 0);
    link.Start();
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int aged = link.GetTimeToLastHeartbeat();
    // No heartbeat has been sent yet, so the age counts from the connection itself. The bound is
    // 10 ms below the sleep to allow for rounding.
    EXPECT_GE(aged, 240);
    EXPECT_LT(aged, 2000);
    const std::string frame = Frame(10002, 68);
    // The last argument marks this frame as a heartbeat, which starts the age again: it falls from
    // over 240 ms to under 100.
    EXPECT_EQ(link.SendFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), true),
              ZorvanLink::SendResult::Sent);
    EXPECT_LT(link.GetTimeToLastHeartbeat(), 100);
    link.Stop();
    EXPECT_EQ(link.GetTimeToLastHeartbeat(), 0);
}

TEST_F(LinkTest, SessionNumberWrapsAndNeverBecomesZero)
{
    // The session number stored before the link connects, and the number that the next connection
    // must get.
    struct Row {
        int before;
        int after;
    };
    // INT_MAX has to wrap to INT_MIN, -1 has to skip 0 and become 1, and 41 shows the plain step.
    for (const Row row : {Row{INT_MAX, INT_MIN}, Row{-1, 1}, Row{41, 42}}) {
        SCOPED_TRACE(row.before);
        TestServer server;
        SessionSetter link("n", "127.0.0.1", server.Port(), "id");
        // Set before Start, so that the worker's first connection counts on from this value.
        link.SetSession(row.before);
        link.Start();
        ASSERT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
        EXPECT_EQ(link.GetCurrentSession(), row.after);
        link.Stop();
    }
}

TEST_F(LinkTest, IdleConnectedClientDoesNotWakeUp)
{
    TestServer server;
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    // The threads that exist before Start; whatever is new afterwards belongs to the link.
    const std::vector<int> before = VesperTest::ThreadIds();
    link.Start();
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
    // The worker is the thread that Start added (sanitizer runtimes have threads of
    // their own that wake on timers).
    std::vector<int> worker;
    for (int id : VesperTest::ThreadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) {
            worker.push_back(id);
        }
    }
    // With no thread found the count of switches would be 0 and the test would pass without having
    // measured anything.
    ASSERT_EQ(worker.size(), 1u);
    // A voluntary switch happens when a thread blocks, so each wake-up that ends in a new wait
    // adds one.
    const long switches = VesperTest::VoluntarySwitchesDuring(worker, std::chrono::seconds(1));
    // A worker polling every 10 ms would switch about 100 times.
    EXPECT_LE(switches, 1);
    link.Stop();
}

TEST_F(LinkTest, SocketThatCannotBeCreatedIsRetriedEvery2Seconds)
{
    // Use up every descriptor below a lowered limit, so that socket() fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ZorvanLink link("n", "127.0.0.1", 9, "id");
    rlimit low = saved;
    low.rlim_cur = 256;
    // The limit applies to the whole process, so it must be put back before this test ends, or
    // later tests would run short of descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    // Opens files until the first failure, which is the point where socket() in the worker must
    // fail too.
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        filler.push_back(fd);
    }
    link.Start();
    const std::string line = "(ERR) Fail to create a TCP socket! (Wait 2 seconds)\n";
    // Counts how often the error line has appeared so far, reading the captured text anew on each
    // call.
    auto count = [&] {
        const std::string text = err->Text();
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    // The results are kept in variables and checked only at the end. A fatal check here would
    // leave the test with the descriptors used up and the limit still lowered.
    const bool first = WaitUntil([&] { return count() >= 1; }, 3000);
    const auto firstAt = Clock::now();
    // The state follows the log line.
    WaitUntil([&] { return State(link) == "RETRYING"; }, 1000);
    const ZorvanLink::Status s = link.GetStatus();
    const bool second = WaitUntil([&] { return count() >= 2; }, 4000);
    const long gap = ElapsedMs(firstAt);
    // The link is stopped before the filler is closed, so the worker cannot get a socket and go on
    // to a connection.
    link.Stop();
    for (int fd : filler) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(first);
    EXPECT_STREQ(WorkerStateName(s.state), "RETRYING");
    EXPECT_STREQ(s.errorKind, "SOCKET");
    EXPECT_STREQ(s.errorText, "Create socket fail");
    ASSERT_TRUE(second);
    // The gap is measured from when the first line was noticed, not written, hence the 200 ms
    // below the announced 2 seconds. The upper bound leaves time for a loaded machine.
    EXPECT_GE(gap, 1800);
    EXPECT_LE(gap, 3500);
}

TEST_F(LinkTest, FrameThatFindsTheBuffersFullIsCompletedWhenRoomAppears)
{
    TestServer server;
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    link.Start();
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
    // With the server not reading, the socket buffers on both sides fill up and a send finds no
    // room.
    server.PauseReading(true);
    // Reading resumes from a second thread, because the main thread will by then be held inside
    // SendFrame.
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        server.PauseReading(false);
    });
    constexpr size_t kFrames = 3000;  // about 900 kB: more than the socket buffers hold
    std::string frame = Frame(10005, 308);
    size_t sent = 0;
    auto longest = Clock::duration::zero();
    for (size_t i = 0; i < kFrames; ++i) {
        // The letter at offset 48 changes from frame to frame, so a lost, repeated or swapped
        // neighbour is visible on the other side.
        frame[48] = static_cast<char>('A' + i % 26);
        const auto before = Clock::now();
        if (link.SendFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), false) ==
            ZorvanLink::SendResult::Sent) {
            ++sent;
        }
        // The longest single call shows whether a send really had to wait for room, which is
        // checked below.
        longest = std::max(longest, Clock::now() - before);
    }
    resume.join();
    EXPECT_EQ(sent, kFrames);
    // Reading starts again after 500 ms, so a send caught by full buffers should take a good part
    // of that. If none reached 100 ms, the case under test did not occur.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 100)
        << "the buffers never filled up";
    ASSERT_TRUE(server.WaitForBytes(kFrames * 308, 10000));
    const std::vector<std::string> frames = server.Frames();
    ASSERT_EQ(frames.size(), kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(frames[i].size(), 308u);
        // Each frame has its full size and its own letter, so no partial write broke the stream
        // and the order was kept.
        ASSERT_EQ(frames[i][48], static_cast<char>('A' + i % 26)) << i;
    }
    EXPECT_EQ(State(link), "NORMAL");
    link.Stop();
}

TEST_F(LinkTest, GarbageUntilTheServerClosesIsLoggedInTwoLines)
{
    TestServer server;
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    link.Start();
    ASSERT_TRUE(server.WaitForAccepted(1, 5000));
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
    // 64 kB of bytes without 0x4F: every header is dropped whole.
    ASSERT_TRUE(server.Send(std::string(65536 + 5, '\x33')));
    ASSERT_TRUE(WaitUntil(
        [&] { return err->Text().find("searching the new sync flag") != std::string::npos; }, 5000));
    server.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "RETRYING"; }, 5000));
    link.Stop();
    std::vector<std::string> lines;
    const std::string text = err->Text();
    // Splits the text into lines and keeps what follows the "(ERR) " mark, whose length is the 6
    // added here.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        lines.push_back(line.substr(line.find("(ERR) ") + 6));
        at = end + 1;
    }
    const std::vector<std::string> expected = {
        "Invalid header flag 0x33333333 found (required 0x1A2B3C4F), searching the new sync flag...",
        "Socket read fail!",
        "Connection ended while searching the sync flag, 65536 bytes skipped in all, further invalid headers "
        "not "
        "logged: 4095",
    };
    // Comparing the complete list also fails on any further line, such as one for each invalid
    // header.
    EXPECT_EQ(lines, expected);
}

// ---- name lookups -------------------------------------------------------------------------

// A lookup whose nameserver never answers used to hold Stop (and the destructor, and with it
// the collection of a started client) for the whole of the system's lookup time-outs.
TEST_F(LinkTest, StopAndDestructionDuringAStalledNameLookupArePrompt)
{
    // The destructor has to end the worker just as promptly as Stop does, so both ways are timed
    // against the same stalled lookup.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "Stop");
        TestNameServer dns(TestNameServer::Mode::Silent);
        ASSERT_TRUE(dns.Ok());
        auto link = std::make_unique<ZorvanLink>("n", "zorvan.invalid", 7000, "id");
        // Given before Start, so that the first lookup already goes to the test's nameserver.
        link->UseNameServers(dns.ServerList());
        link->Start();
        // A query received by the nameserver proves that the worker is inside the lookup; stopping
        // earlier would test something else.
        ASSERT_TRUE(dns.WaitForQueries(1, 5000));
        EXPECT_EQ(State(*link), "CONNECTING");
        const auto before = Clock::now();
        if (destroy) {
            link.reset();
        } else {
            link->Stop();
        }
        EXPECT_LT(ElapsedMs(before), 150);
        if (!destroy) {
            EXPECT_EQ(State(*link), "IDLE");
        }
        const std::string text = out->Text();
        // The line for a failed lookup contains this word. The output of both rounds is searched,
        // as it collects over the whole test.
        EXPECT_EQ(text.find("resolve"), std::string::npos) << "the lookup was abandoned, not ended";
        EXPECT_EQ(dns.Names(), std::vector<std::string>{"zorvan.invalid"});
    }
}

TEST_F(LinkTest, ResetDuringAStalledNameLookupStartsTheAttemptOver)
{
    TestNameServer dns(TestNameServer::Mode::Silent);
    ZorvanLink link("n", "zorvan.invalid", 7000, "id");
    link.UseNameServers(dns.ServerList());
    link.Start();
    ASSERT_TRUE(dns.WaitForQueries(1, 5000));
    const auto before = Clock::now();
    link.Reset();
    // The log line shows that the worker has left the lookup and is handling the reset; the time
    // is checked right after it.
    ASSERT_TRUE(WaitUntil(
        [&] { return out->Text().find("(L3) User manual control to reset...\n") != std::string::npos; },
        2000));
    EXPECT_LT(ElapsedMs(before), 150);
    // A new lookup, at once.
    ASSERT_TRUE(dns.WaitForQueries(2, 2000));
    EXPECT_LT(ElapsedMs(before), 1000);
    EXPECT_EQ(State(link), "CONNECTING");
    link.Stop();
}

TEST_F(LinkTest, NameLookupsLogAndConnectAsTheSystemLookupDid)
{
    struct Row {
        const char* name;
        const char* host;
        TestNameServer::Mode dns;
        size_t queries;    // queries the nameserver must see
        const char* line;  // the lookup's line on standard output
        bool connects;
    };
    using Mode = TestNameServer::Mode;
    // The rows with 0 queries use a silent nameserver. If such a host were looked up there after
    // all, the lookup would stall instead of ending quickly by luck.
    const Row rows[] = {
        {"dotted address", "127.0.0.1", Mode::Silent, 0, "(L3) Resolved '127.0.0.1'->'127.0.0.1'\n", true},
        {"short numeric form", "127.1", Mode::Silent, 0, "(L3) Resolved '127.1'->'127.0.0.1'\n", true},
        {"localhost, from /etc/hosts", "localhost", Mode::Silent, 0,
         "(L3) Resolved 'localhost'->'127.0.0.1'\n", true},
        {"a name the nameserver answers", "zorvan.test", Mode::Answer, 1,
         "(L3) Resolved 'zorvan.test'->'127.0.0.1'\n", true},
        {"a name the nameserver does not know", "zorvan.test", Mode::NoSuchName, 1,
         "(L3) Could not resolve 'zorvan.test', assume it be an IP address.\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestServer server;
        TestNameServer dns(row.dns);
        ZorvanLink link("n", row.host, server.Port(), "id");
        link.UseNameServers(dns.ServerList());
        // The output collects over all rows, so the search for this row's line starts behind what
        // earlier rows have written.
        const size_t seen = out->Text().size();
        link.Start();
        ASSERT_TRUE(WaitUntil([&] { return out->Text().find(row.line, seen) != std::string::npos; }, 5000));
        if (row.connects) {
            EXPECT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
            EXPECT_TRUE(server.WaitForAccepted(1, 2000));
        } else {
            EXPECT_TRUE(WaitUntil([&] { return State(link) == "RETRYING"; }, 5000));
            EXPECT_STREQ(link.GetStatus().errorKind, "CONNECT");
        }
        link.Stop();
        // A resolver may repeat a query, so the number is a lower bound. Only for hosts that must
        // be settled locally is it exact, namely 0.
        EXPECT_GE(dns.Queries(), row.queries);
        if (row.queries == 0) {
            EXPECT_EQ(dns.Queries(), 0u);
        }
    }
}

TEST_F(LinkTest, AStalledNameLookupGivesUpAsTheSystemLookupDid)
{
    TestNameServer dns(TestNameServer::Mode::Silent);
    ZorvanLink link("n", "zorvan.invalid", 7000, "id");
    link.UseNameServers(dns.ServerList());
    link.Start();
    ASSERT_TRUE(dns.WaitForQueries(1, 5000));
    const auto asked = Clock::now();
    const std::string line = "(L3) Could not resolve 'zorvan.invalid', assume it be an IP address.\n";
    // The nameserver stays silent, so only the link's own time limit can end this. The 20 s are an
    // outer bound for the wait; the duration itself is checked below.
    ASSERT_TRUE(WaitUntil([&] { return out->Text().find(line) != std::string::npos; }, 20000));
    const long took = ElapsedMs(asked);
    // The usual resolver settings are two tries of 5 s each, about 10 s with one nameserver. The
    // range allows for the moment at which the first query was noticed and for a slow machine.
    EXPECT_GE(took, 9000);
    EXPECT_LE(took, 12000);
    EXPECT_TRUE(WaitUntil([&] { return State(link) == "RETRYING"; }, 2000));
    EXPECT_STREQ(link.GetStatus().errorKind, "CONNECT");
    link.Stop();
}

namespace {

// The worker's thread: the one Start() adds to the process.
std::vector<int> StartAndFindWorker(ZorvanLink& link)
{
    const std::vector<int> before = VesperTest::ThreadIds();
    link.Start();
    std::vector<int> worker;
    if (!WaitUntil([&] { return State(link) == "NORMAL"; }, 5000)) {
        // Without a connection the list stays empty, and the caller's check for exactly one thread
        // fails.
        return worker;
    }
    for (int id : VesperTest::ThreadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) {
            worker.push_back(id);
        }
    }
    return worker;
}

// Frames whose iCMD field (offset 48) numbers them.
std::string NumberedFrames(int count)
{
    std::string all;
    for (int i = 0; i < count; ++i) {
        std::string f = Frame(10016, 56);
        for (int b = 0; b < 4; ++b) {
            // Lowest byte first, as in the header: frame 300 carries 2C 01 00 00.
            f[48 + static_cast<size_t>(b)] = static_cast<char>((static_cast<uint32_t>(i) >> (8 * b)) & 0xFF);
        }
        all += f;
    }
    return all;
}

// The reverse of the numbering above. It starts at the highest byte and shifts: 2C 01 00 00 gives
// 1 * 256 + 44 = 300. The frame must hold at least 52 bytes.
int FrameNumber(const uint8_t* frame)
{
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) {
        v = (v << 8) | frame[48 + b];
    }
    return static_cast<int>(v);
}

}  // namespace

// Requests that arrive together (more than the queue of received frames holds, so that the
// worker also waits for room) are handed over one by one, in order, whole; the worker
// neither wakes for each ClearPending nor reads one header and one body at a time.
TEST_F(LinkTest, PipelinedFramesAreHandedOverInOrderWithoutAWakeUpEach)
{
    constexpr int kFrames = 3000;  // 168 kB: more than the queue's 64 kB
    TestServer server;
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    const std::vector<int> worker = StartAndFindWorker(link);
    ASSERT_EQ(worker.size(), 1u);
    const long before = VesperTest::VoluntarySwitches(worker);
    // The sending runs in its own thread, since it may be held up once the queue and the socket
    // buffers are full, and they are emptied only by the loop below.
    std::thread sender([&] { server.Send(NumberedFrames(kFrames)); });
    uint8_t frame[4096];
    int next = 0;
    for (; next < kFrames; ++next) {
        // A failure ends the loop and does not return from the test: leaving with the sender
        // thread not yet joined would terminate the whole process.
        if (!WaitUntil([&] { return link.IsPending(); }, 5000)) {
            break;
        }
        if (link.CopyPendingFrame(frame) != 56 || FrameNumber(frame) != next) {
            break;
        }
        link.ClearPending();
    }
    // Read before Stop, so that the thread still exists and the switches caused by stopping are
    // not counted.
    const long switches = VesperTest::VoluntarySwitches(worker) - before;
    EXPECT_EQ(next, kFrames);
    // After an early end of the loop the sender may still be waiting for room. Ending the
    // connection first keeps join from waiting on a client that takes nothing more.
    link.Stop();
    sender.join();
    // One wake-up per frame handed over would be 3000; the worker sleeps only when the
    // socket is empty or the queue full, and is woken once half the queue is free.
    EXPECT_LT(switches, kFrames / 10);
    EXPECT_EQ(out->Text().find("Too large"), std::string::npos);
    EXPECT_EQ(err->Text().find("Invalid"), std::string::npos);
}

// A server that sends frames and closes: every frame sent before the end reaches the
// scripts, the connection stays "NORMAL" until the last is taken, and only then is the
// end reported.
TEST_F(LinkTest, FramesBeforeTheServerClosesAreAllHandedOverFirst)
{
    constexpr int kFrames = 50;
    TestServer server;
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    link.Start();
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "NORMAL"; }, 5000));
    ASSERT_TRUE(server.Send(NumberedFrames(kFrames)));
    // Closed right behind the data, so the end of the connection can reach the worker while most
    // of the 50 frames are still to be handed over.
    server.CloseClient();
    uint8_t frame[4096];
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return link.IsPending(); }, 5000)) << i;
        if (i == kFrames - 1) {
            // Time for the worker to have seen the end: it still waits for this frame.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(State(link), "NORMAL");
        ASSERT_EQ(link.CopyPendingFrame(frame), 56u);
        EXPECT_EQ(FrameNumber(frame), i);
        // The error must not be logged while this frame is pending, not even for the last one,
        // where the pause gives the worker time to notice the end.
        EXPECT_EQ(err->Text().find("Socket read fail!"), std::string::npos) << i;
        link.ClearPending();
    }
    // Clearing the last frame is what lets the worker report the end, so the state changes only
    // now.
    ASSERT_TRUE(WaitUntil([&] { return State(link) == "RETRYING"; }, 2000));
    EXPECT_STREQ(link.GetStatus().errorKind, "NET");
    EXPECT_NE(err->Text().find("(ERR) Socket read fail!\n"), std::string::npos);
    link.Stop();
}

// Three failed attempts in a row make the link broken: the third attempt still reports the
// second failure ("RETRYING"), and only the fourth reports "ERROR". Each of the two
// attempts is made to hang in its connect, so that its state can be read.
TEST_F(LinkTest, OnlyTheFourthAttemptInARowReportsBroken)
{
    // Counts the places where a line occurs, going on behind each match.
    auto count = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) {
            ++n;
        }
        return n;
    };
    // The timeout line appears once in each attempt, ahead of its connect. The number of lines is
    // thus the number of the current attempt, even while it hangs.
    auto attempts = [&] { return count(out->Text(), "Set connection timeout to 15\n"); };
    auto failures = [&] { return count(err->Text(), "Fail connect to ZORVAN interaction server!"); };

    TestServer server;
    server.Refuse();
    ZorvanLink link("n", "127.0.0.1", server.Port(), "id");
    link.Start();
    // The first attempt fails at once and the second after the 3 s wait, so 8 s leave ample time
    // for both.
    ASSERT_TRUE(WaitUntil([&] { return failures() == 2; }, 8000));
    ASSERT_TRUE(server.Stall());  // within the 3 s wait before the third attempt
    // The third attempt now hangs in its connect, which holds the status still while it is read.
    ASSERT_TRUE(WaitUntil([&] { return attempts() == 3; }, 5000));
    ZorvanLink::Status s = link.GetStatus();
    EXPECT_STREQ(WorkerStateName(s.state), "RETRYING");
    EXPECT_STREQ(s.errorKind, "CONNECT");
    EXPECT_STREQ(s.errorText, "Connect server address fail");
    EXPECT_EQ(link.GetCurrentSession(), -1);

    server.Refuse();  // the hanging attempt fails at its next SYN
    ASSERT_TRUE(WaitUntil([&] { return failures() == 3; }, 8000));
    // Again inside the 3 s wait, now before the fourth attempt, so that this one hangs as well.
    ASSERT_TRUE(server.Stall());
    ASSERT_TRUE(WaitUntil([&] { return attempts() == 4; }, 5000));
    s = link.GetStatus();
    // After three failures the same point in the attempt reports the broken link instead of the
    // last connect error.
    EXPECT_STREQ(WorkerStateName(s.state), "ERROR");
    EXPECT_STREQ(s.errorKind, "BROKEN");
    EXPECT_STREQ(s.errorText, "Connection broken");
    EXPECT_EQ(link.GetCurrentSession(), -1);
    link.Stop();
    EXPECT_EQ(State(link), "IDLE");
}

// The test server's refusal keeps its port: while it refuses, no other socket of the machine
// (another test's server that asks the kernel for any port) can take it and answer the
// client's attempts in its place; listening again takes it back.
TEST(TestServerPort, RefusingKeepsThePortFromOtherSockets)
{
    TestServer server;
    ASSERT_TRUE(server.Ok());
    server.Refuse();
    const sockaddr_in address = VesperTest::Loopback(server.Port());
    const VesperTest::UniqueFd other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(other.get(), 0);
    // A port that was simply closed would be free for this bind, so the failure shows that the
    // refusing server still holds it.
    EXPECT_NE(0, bind(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address))
        << "another socket took the port of a refusing server";
    const VesperTest::UniqueFd attempt(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(attempt.get(), 0);
    EXPECT_NE(0, connect(attempt.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
    // Holding the port must not look like a server that does not answer: the attempt has to be
    // refused at once. errno is read directly after the connect, before another call can change
    // it.
    EXPECT_EQ(ECONNREFUSED, errno);
    ASSERT_TRUE(server.Listen());
    const VesperTest::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client.get(), 0);
    // The same port accepts again, and a new socket is used because the state of one whose connect
    // failed is unspecified.
    EXPECT_EQ(0, connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
    EXPECT_TRUE(server.WaitForAccepted(1, 5000));
}
