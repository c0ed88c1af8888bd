// The outbox between send() and the socket: datagrams held back while the socket is full
// and none of them lost, refusals reported to the pipe they belong to, an end that does
// not wait for a full socket.
// A datagram socket pair stands in for the UDP socket: its sender is told to wait when the
// reader falls behind, which a loopback UDP socket never is.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <thread>
#include <vector>

#include "Outbox.h"
#include "vesper_testsupport/UniqueFd.h"
#include "vesper_testsupport/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bonding::Outbox;

struct SocketPair {
    VesperTest::UniqueFd out, in;
    SocketPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            out.reset(fds[0]);
            in.reset(fds[1]);
        }
    }
    // The next datagram's number, waiting at most a few seconds; -1 when none came.
    int Read() const
    {
        pollfd ready{in.get(), POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1) {
            return -1;
        }
        uint8_t buffer[4096];
        const ssize_t n = ::recv(in.get(), buffer, sizeof buffer, 0);
        int number = -1;
        if (n >= static_cast<ssize_t>(sizeof number)) {
            std::memcpy(&number, buffer, sizeof number);
        }
        return number;
    }
};

Outbox::Put PushNumber(Outbox& outbox, int number, int pipe, int waitMs)
{
    uint8_t datagram[1300] = {};
    std::memcpy(datagram, &number, sizeof number);
    return outbox.Push(datagram, sizeof datagram, nullptr, pipe,
                       Clock::now() + std::chrono::milliseconds(waitMs));
}

TEST(Outbox, AFullSocketHoldsCallersBackAndLosesNothing)
{
    SocketPair pair;
    ASSERT_GE(pair.out.get(), 0);
    Outbox outbox(pair.out.get());
    // Nobody reads: the socket fills, then the outbox; the caller is then refused in time.
    int taken = 0;
    const auto limit = Clock::now() + std::chrono::seconds(3);
    while (PushNumber(outbox, taken, 1, 50) == Outbox::Put::kTaken) {
        ++taken;
        ASSERT_LT(Clock::now(), limit)
            << "the outbox never filled: it lets datagrams go while the socket is full";
    }
    EXPECT_GE(taken, static_cast<int>(Bonding::kOutboxSlots)) << "the outbox holds its slots' worth";
    // A caller waiting for room goes on as soon as the reader makes some.
    const int last = taken + 199;
    std::vector<int> got;
    std::thread reader([&] {
        for (int n = 0; n != last;) {
            if ((n = pair.Read()) < 0) {
                return;  // nothing for seconds: something was lost
            }
            got.push_back(n);
        }
    });
    for (int n = taken; n <= last; ++n) {
        ASSERT_EQ(Outbox::Put::kTaken, PushNumber(outbox, n, 1, 5000));
    }
    reader.join();
    std::vector<int> expected;
    for (int n = 0; n <= last; ++n) {
        expected.push_back(n);
    }
    EXPECT_EQ(expected, got) << "every datagram taken arrives, in order";
}

TEST(Outbox, ARefusalIsReportedOnceToItsPipe)
{
    SocketPair pair;
    ASSERT_GE(pair.out.get(), 0);
    Outbox outbox(pair.out.get());
    pair.in.reset();  // the peer is gone: every datagram is refused for good
    ASSERT_EQ(Outbox::Put::kTaken, PushNumber(outbox, 0, 7, 100));
    // Polled: the outbox's thread gives no event a test could wait on.
    ASSERT_TRUE(VesperTest::WaitUntil([&] { return outbox.Sent() >= 1; }, 5000));
    EXPECT_EQ(0, outbox.TakeFailure(8)) << "another pipe's datagrams went nowhere";
    const int error = outbox.TakeFailure(7);
    EXPECT_TRUE(error == ECONNREFUSED || error == EPIPE || error == ENOTCONN) << error;
    EXPECT_EQ(0, outbox.TakeFailure(7)) << "reported once";
    // The refused datagram does not block the ones behind it.
    for (int n = 1; n <= 100; ++n) {
        ASSERT_EQ(Outbox::Put::kTaken, PushNumber(outbox, n, 7, 1000));
    }
    ASSERT_TRUE(VesperTest::WaitUntil([&] { return outbox.Sent() >= 101; }, 5000));
}

// A datagram left to the outbox to seal leaves exactly as the caller would have sealed it,
// for bodies of every size the engine sends.
TEST(Outbox, SealsWhatTheCallerLeftToItAsTheCallerWould)
{
    SocketPair pair;
    ASSERT_GE(pair.out.get(), 0);
    Outbox outbox(pair.out.get());
    auto keys = std::make_shared<Bonding::SessionKeys>();
    Bonding::RandomBytes(keys->tx.data(), keys->tx.size());
    for (std::size_t length : {std::size_t(1), std::size_t(1300), Bonding::kMaxPayload}) {
        std::vector<uint8_t> clear(Bonding::kSessionHeader + length);
        clear[0] = Bonding::kData;
        Bonding::Put32(clear.data() + 1, 9);
        Bonding::Put64(clear.data() + 5, 1000 + length);
        for (std::size_t i = 0; i < length; ++i) {
            clear[Bonding::kSessionHeader + i] = static_cast<uint8_t>(i * 7);
        }
        std::vector<uint8_t> expected(clear.size() + Bonding::kTagBytes);
        std::memcpy(expected.data(), clear.data(), Bonding::kSessionHeader);
        Bonding::SealSession(keys->tx, 1000 + length, clear.data(), Bonding::kSessionHeader,
                             clear.data() + Bonding::kSessionHeader, length,
                             expected.data() + Bonding::kSessionHeader);
        ASSERT_EQ(Outbox::Put::kTaken, outbox.Push(clear.data(), clear.size(), nullptr, 1,
                                                   Clock::now() + std::chrono::seconds(1), keys));
        pollfd ready{pair.in.get(), POLLIN, 0};
        ASSERT_EQ(1, poll(&ready, 1, 5000));
        std::vector<uint8_t> got(4096);
        const ssize_t n = ::recv(pair.in.get(), got.data(), got.size(), 0);
        ASSERT_GT(n, 0);
        got.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(expected, got) << length << "-byte body";
    }
}

TEST(Outbox, EndsPromptlyWithDatagramsStuckInAFullSocket)
{
    SocketPair pair;
    ASSERT_GE(pair.out.get(), 0);
    auto outbox = std::make_unique<Outbox>(pair.out.get());
    while (PushNumber(*outbox, 0, 1, 50) == Outbox::Put::kTaken) {}
    const auto before = Clock::now();
    outbox.reset();  // joins its thread, which waits for room only briefly at a time
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(2)) << "the thread waited for room without end";
}

}  // namespace
