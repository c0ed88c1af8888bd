// The engine over loopback: handshakes, states, traffic, measured records, passwords,
// forged and replayed datagrams, pipes removed under traffic.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "UdpRelay.h"
#include "bonding/bonding.h"
#include "bonding/testing/Hooks.h"
#include "vesper_testsupport/Loopback.h"
#include "vesper_testsupport/UniqueFd.h"
#include "vesper_testsupport/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock so that the result can be compared with the times in a pipe record.
uint64_t SteadyMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The engine has no event to wait on: a condition is polled every 5 ms (some of them send
// as they look), for five seconds unless said otherwise.
bool WaitFor(const std::function<bool()>& condition, int limitMs = 5000)
{
    return VesperTest::WaitUntil(condition, std::chrono::milliseconds(limitMs), std::chrono::milliseconds(5));
}

k_bonding_options_t Options(const char* password, int latency = 1000)
{
    // Only the password and the latency differ between tests; the other options keep their
    // defaults.
    k_bonding_options_t o;
    o.crypto_password = password;
    o.max_net_latency = latency;
    return o;
}

// Sends n numbered datagrams and receives until all came or the time is up.
int Exchange(k_bonding& from, k_bonding& to, int n, std::vector<bool>* seen = nullptr)
{
    std::vector<bool> got(static_cast<size_t>(n), false);
    int received = 0;
    uint8_t out[1300];
    uint8_t in[4096];
    for (int i = 0; i < n; ++i) {
        std::memset(out, i & 0xff, sizeof out);
        std::memcpy(out, &i, sizeof i);
        EXPECT_EQ(1300, from.send(out, sizeof out, 100));
        for (int r; (r = to.recv(in, sizeof in, 0)) > 0;) {
            int k;
            std::memcpy(&k, in, sizeof k);
            if (r == 1300 && k >= 0 && k < n && !got[static_cast<size_t>(k)]) {
                got[static_cast<size_t>(k)] = true;
                ++received;
            }
        }
    }
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (received < n && Clock::now() < end) {
        const int r = to.recv(in, sizeof in, 10);
        if (r == 1300) {
            int k;
            std::memcpy(&k, in, sizeof k);
            if (k >= 0 && k < n && !got[static_cast<size_t>(k)]) {
                got[static_cast<size_t>(k)] = true;
                ++received;
            }
        }
    }
    if (seen != nullptr) {
        *seen = got;
    }
    return received;
}

// The name becomes the suffix of the generated test name, so it may hold only characters that
// gtest allows there.
struct PasswordRow {
    const char* name;
    const char* password;
};

class Handshake : public ::testing::TestWithParam<PasswordRow> {};

TEST_P(Handshake, ConnectsBothSidesAndCarriesDatagrams)
{
    k_bonding server, client;
    const int port = server.add_listener("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    server.start(Options(GetParam().password));
    const int pipe = client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr);
    ASSERT_GT(pipe, 0);
    EXPECT_EQ(0, client.get_pipe_state(pipe)) << "idle until the engine starts";
    client.start(Options(GetParam().password));
    ASSERT_TRUE(WaitFor([&] { return client.get_pipe_state(pipe) == 2; }));
    std::vector<int> serverPipes;
    ASSERT_TRUE(WaitFor([&] {
        serverPipes.clear();
        return server.get_pipes(serverPipes) == 1 && server.get_pipe_state(serverPipes[0]) == 2;
    }));
    std::vector<int> connections;
    EXPECT_EQ(1, client.get_connections(connections));
    EXPECT_EQ(1, server.get_connections(connections = {}));

    EXPECT_EQ(200, Exchange(client, server, 200));
    EXPECT_EQ(50, Exchange(server, client, 50)) << "the listener side sends back over the same pipe";

    auto info = client.get_pipe_info(pipe);
    ASSERT_TRUE(info);
    EXPECT_EQ(2, info->state);
    EXPECT_EQ(200, info->longterm_tx_pkgs);
    EXPECT_EQ(200 * 1300, info->longterm_tx_bytes);
    EXPECT_GT(info->longterm_tx_pkgs_bytes, info->longterm_tx_bytes) << "wire bytes include headers";
    EXPECT_EQ(50, info->longterm_rx_pkgs);
    EXPECT_EQ(50 * 1300, info->longterm_rx_bytes);
    const uint64_t now = SteadyMs();
    EXPECT_LE(info->last_rx_time, now);
    EXPECT_GT(info->last_rx_time + 5000, now) << "steady-clock milliseconds";
    EXPECT_LE(info->last_handshake_time, info->last_handshake_ack_time);
    EXPECT_NE(0u, info->longterm_tx_start_time);
    auto serverInfo = server.get_pipe_info(serverPipes[0]);
    ASSERT_TRUE(serverInfo);
    EXPECT_EQ(200, serverInfo->longterm_rx_pkgs);
    EXPECT_EQ(200 * 1300, serverInfo->longterm_rx_bytes);
    // Each side learns the other's record through the keepalives. A keepalive sent between
    // the two exchanges already carries the 200 received but not yet all 50 sent: wait for
    // a record that has both.
    ASSERT_TRUE(WaitFor([&] {
        auto peer = client.get_peer_pipe_info(pipe);
        return peer && peer->longterm_rx_pkgs == 200 && peer->longterm_tx_pkgs == 50;
    }));
    auto peer = client.get_peer_pipe_info(pipe);
    EXPECT_EQ(50, peer->longterm_tx_pkgs);
    EXPECT_LE(peer->last_rx_time, SteadyMs() + 50) << "peer times are moved onto this host's clock";
    EXPECT_EQ(0, client.get_peer_pipe_info(pipe + 100) ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Passwords, Handshake,
                         ::testing::Values(PasswordRow{"Clear", ""}, PasswordRow{"Encrypted", "s3cret pass"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Engine, ShortTermRatesAndRoundTripsAreMeasured)
{
    k_bonding server, client;
    const int port = server.add_listener("127.0.0.1", 0);
    k_bonding_options_t options = Options("rates");
    // On loopback the measured round trip is tiny, so this lower bound is what the check on rto
    // further down can observe.
    options.min_rto = 30;
    server.start(options);
    const int pipe = client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr);
    client.start(options);
    ASSERT_TRUE(WaitFor([&] { return client.get_pipe_state(pipe) == 2; }));
    // Steady traffic for a little over two one-second windows.
    const auto end = Clock::now() + std::chrono::milliseconds(2300);
    uint8_t out[1300] = {};
    uint8_t in[4096];
    while (Clock::now() < end) {
        client.send(out, sizeof out, 10);
        // The server is emptied after each send and sends no data back, which is why the client's
        // receive rate must be 0 at the end.
        while (server.recv(in, sizeof in, 0) > 0) {}
        // The pause holds the pace to at most about 500 datagrams a second, while the check below
        // asks for only more than 50, leaving room for a slow machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto info = client.get_pipe_info(pipe);
    ASSERT_GT(info->shorterm_tx_pkg_rate, 50);
    // Bit rate divided by packet rate gives the size of one packet: 1300 * 8 = 10400 bits, with 2
    // percent or 208 bits allowed. This shows that the rate counts payload and not headers.
    EXPECT_NEAR(1300.0 * 8, static_cast<double>(info->shorterm_tx_bitrate) / info->shorterm_tx_pkg_rate,
                1300.0 * 8 * 0.02)
        << "bits per packet";
    EXPECT_LE(info->shorterm_tx_pkg_rate, info->longterm_tx_pkgs);
    EXPECT_EQ(0, info->shorterm_rx_pkg_rate) << "nothing came back";
    EXPECT_GE(info->rto, 30) << "at least min_rto";
    EXPECT_LT(info->srtt, 1000) << "loopback";
    EXPECT_GE(info->srtt, 0);
    // The congestion window is expected to equal the configured send window.
    EXPECT_EQ(options.send_window_size, info->cwnd);
    std::vector<int> pipes;
    ASSERT_EQ(1, server.get_pipes(pipes));
    const auto seen = server.get_pipe_info(pipes[0]);
    EXPECT_GT(seen->shorterm_rx_pkg_rate, 50);
    // The allowance is a quarter of the sending rate: at 400 a second the server may report 300 to
    // 500.
    EXPECT_NEAR(static_cast<double>(info->shorterm_tx_pkg_rate),
                static_cast<double>(seen->shorterm_rx_pkg_rate), 0.25 * info->shorterm_tx_pkg_rate)
        << "both ends see about the same rate (their windows differ a little)";
    EXPECT_EQ(0, info->longterm_tx_loss) << "nothing lost on loopback at this pace";
}

TEST(Engine, StartingAgainWithNewOptionsRenegotiatesEveryPipe)
{
    k_bonding server, client;
    const int port = server.add_listener("127.0.0.1", 0);
    server.start(Options("first"));
    const int pipe = client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr);
    client.start(Options("first"));
    ASSERT_TRUE(WaitFor([&] { return client.get_pipe_state(pipe) == 2; }));
    // Shows that traffic flows under the first password, so the later result can be put down to
    // the change.
    ASSERT_EQ(10, Exchange(client, server, 10));
    // Both engines are started again without removing anything; the client goes on using the same
    // pipe number.
    server.start(Options("second"));
    client.start(Options("second"));
    ASSERT_TRUE(WaitFor([&] { return client.get_pipe_state(pipe) == 2; }));
    EXPECT_EQ(10, Exchange(client, server, 10));
    std::vector<int> pipes;
    EXPECT_EQ(1, server.get_pipes(pipes)) << "the old listener-side pipe went with the old key";
    server.start(Options("third"));  // only one side changes: the pipe cannot come back
    // The password now differs on the two sides, so the client has to notice that its connected
    // pipe is gone.
    ASSERT_TRUE(WaitFor([&] { return client.get_pipe_state(pipe) != 2; }));
    uint8_t data[10] = {};
    // A negative result means that no connected pipe turned up within the 300 ms that send may
    // wait.
    EXPECT_LT(client.send(data, sizeof data, 300), 0);
}

TEST(Engine, UnknownAndRemovedPipesHaveTheirStates)
{
    k_bonding engine;
    EXPECT_EQ(-1, engine.get_pipe_state(1));
    EXPECT_FALSE(engine.get_pipe_info(1));
    // The engine is not started in this test, so nothing is sent to this port and the pipe stays
    // idle.
    const int pipe = engine.add_client_pipe(1, "127.0.0.1", 9, nullptr);
    ASSERT_GT(pipe, 0);
    EXPECT_EQ(0, engine.get_pipe_state(pipe));
    EXPECT_TRUE(engine.remove_pipe(pipe));
    // A removed pipe is still remembered as 4, unlike a number that was never given out, which
    // reads -1. It can be removed once only and no longer appears in the list.
    EXPECT_EQ(4, engine.get_pipe_state(pipe));
    EXPECT_FALSE(engine.remove_pipe(pipe));
    std::vector<int> pipes;
    EXPECT_EQ(0, engine.get_pipes(pipes));
    // A missing address, port 0 and an interface that does not exist are each refused with a
    // negative number.
    EXPECT_LT(engine.add_client_pipe(1, nullptr, 9, nullptr), 0);
    EXPECT_LT(engine.add_client_pipe(1, "127.0.0.1", 0, nullptr), 0);
    EXPECT_LT(engine.add_client_pipe(1, "127.0.0.1", 9, "no-such-if0"), 0);
    EXPECT_FALSE(engine.remove_listener(5));
    EXPECT_FALSE(k_bonding_testing::loop_running(engine)) << "no thread before start";
}

TEST(Engine, ListenerNumberIsItsPortAndAPortIsTakenOnce)
{
    k_bonding engine;
    const int port = engine.add_listener(nullptr, 0);
    ASSERT_GT(port, 0);
    k_bonding other;
    // A second engine in the same process meets the same conflict over the port as another program
    // would.
    EXPECT_LT(other.add_listener(nullptr, static_cast<unsigned short>(port)), 0);
    EXPECT_TRUE(engine.remove_listener(port));
    EXPECT_FALSE(engine.remove_listener(port));
    EXPECT_EQ(port, other.add_listener(nullptr, static_cast<unsigned short>(port)))
        << "the port is free again";
}

TEST(Engine, SendWithoutAConnectedPipeGivesUpAfterItsWait)
{
    k_bonding engine;
    engine.start(Options(""));
    uint8_t data[100] = {};
    const auto begin = Clock::now();
    // Send reports the lack of a connected pipe as an error, whereas recv treats an empty wait as
    // normal and returns 0.
    EXPECT_LT(engine.send(data, sizeof data, 50), 0);
    EXPECT_EQ(0, engine.recv(data, sizeof data, 50));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    // The two waits of 50 ms add up to 100; the bound of 90 leaves a little room for timer
    // rounding, and the upper one catches a call that hangs.
    EXPECT_GE(took, 90);
    EXPECT_LT(took, 2000);
    uint8_t big[4096] = {};
    // The wait is 0, so the refusal has to come from the size alone.
    EXPECT_LT(engine.send(big, sizeof big, 0), 0) << "larger than a datagram may be";
}

TEST(Engine, WrongPasswordNeverConnects)
{
    k_bonding server, client;
    const int port = server.add_listener("127.0.0.1", 0);
    server.start(Options("right"));
    const int pipe = client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr);
    client.start(Options("wrong"));
    // Three rejected hellos show that the client kept trying, so the state below is not just the
    // moment before a first answer.
    ASSERT_TRUE(WaitFor([&] { return k_bonding_testing::counters(server).droppedAuth >= 3; }));
    EXPECT_EQ(1, client.get_pipe_state(pipe));
    // Asks for one less than the hellos counted, as the latest may not have been given up yet.
    EXPECT_GE(client.get_pipe_info(pipe)->handshake_loss, 2);
    std::vector<int> pipes;
    EXPECT_EQ(0, server.get_pipes(pipes));
    uint8_t data[64] = {};
    EXPECT_LT(client.send(data, sizeof data, 20), 0);
    // An engine without a password refuses encrypted hellos too.
    k_bonding clear;
    const int clearPort = clear.add_listener("127.0.0.1", 0);
    clear.start(Options(""));
    const int other = client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(clearPort), nullptr);
    // By the layouts in Wire.h a clear hello has 26 + 60 = 86 bytes and an encrypted one 16 more
    // for its tag. Without a password the server sees a wrong length, so the drop counts as
    // malformed and not as failed authentication.
    ASSERT_TRUE(WaitFor([&] { return k_bonding_testing::counters(clear).droppedMalformed >= 2; }));
    EXPECT_NE(2, client.get_pipe_state(other));
}

TEST(Engine, ForgedAndReplayedDatagramsAreDroppedAndCounted)
{
    k_bonding server, client;
    const int port = server.add_listener("127.0.0.1", 0);
    server.start(Options("pw"));
    BondingTest::UdpRelay relay(port);
    const int pipe =
        client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(relay.Port()), nullptr);
    client.start(Options("pw"));
    ASSERT_TRUE(WaitFor([&] { return client.get_pipe_state(pipe) == 2; }));
    ASSERT_EQ(20, Exchange(client, server, 20));
    auto data = relay.Seen(3);
    ASSERT_GE(data.size(), 20u);
    auto hellos = relay.Seen(1);
    ASSERT_FALSE(hellos.empty());
    const auto before = k_bonding_testing::counters(server);

    // Replays: the same datagrams again, a whole handshake again.
    for (int i = 0; i < 5; ++i) {
        relay.Inject(data[static_cast<size_t>(i)]);
    }
    relay.Inject(hellos.front());
    // Forgeries: one byte changed in the payload, in the header, a wrong tag.
    for (size_t at : {data[7].size() / 2, static_cast<size_t>(6), data[7].size() - 1}) {
        auto forged = data[7];
        forged[at] ^= 0x40;
        relay.Inject(forged);
    }
    auto forgedHello = hellos.front();
    forgedHello[30] ^= 1;
    relay.Inject(forgedHello);
    ASSERT_TRUE(WaitFor([&] {
        auto c = k_bonding_testing::counters(server);
        return c.droppedReplay - before.droppedReplay >= 5 && c.droppedAuth - before.droppedAuth >= 4;
    }));
    uint8_t in[4096];
    EXPECT_EQ(0, server.recv(in, sizeof in, 50)) << "nothing replayed or forged reached recv";
    // The replayed hello did not take the pipe over: traffic goes on under the same keys.
    EXPECT_EQ(20, Exchange(client, server, 20));
    std::vector<int> pipes;
    ASSERT_EQ(1, server.get_pipes(pipes));
    auto info = server.get_pipe_info(pipes[0]);
    EXPECT_EQ(5, info->rx_dropped_replay);
    EXPECT_EQ(3, info->rx_dropped_auth);
    // Data datagrams of an encrypted pipe are opened off the loop: the replays and forgeries
    // above went through that door.
    EXPECT_GE(k_bonding_testing::counters(server).openedOffLoop - before.openedOffLoop, 5 + 3 + 20);
}

TEST(Engine, AFloodOfHellosMakesABoundedNumberOfPipes)
{
    k_bonding server;
    const int port = server.add_listener("127.0.0.1", 0);
    server.start(Options(""));
    BondingTest::UdpRelay relay(port);  // used only to inject
    // Hellos in the clear, each from a different engine identity.
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> hello(2 + 24 + 60, 0);
        hello[0] = 1;
        hello[1] = 1;
        std::memcpy(&hello[26], &i, sizeof i);
        hello[26 + 6] = 0x40;  // an identity as libuuid makes one
        hello[26 + 8] = 0x80;
        hello[42] = 1;
        relay.Inject(hello);
    }
    std::vector<int> pipes;
    // Beyond 256 the hellos take the places of the oldest that never went further.
    ASSERT_TRUE(WaitFor([&] { return k_bonding_testing::counters(server).evictedEmbryonic >= 44; }));
    EXPECT_EQ(256, server.get_pipes(pipes));
}

TEST(Engine, QuietPeerBreaksThePipeAndItComesBack)
{
    k_bonding server, client;
    const int port = server.add_listener("127.0.0.1", 0);
    server.start(Options("pw", 300));
    BondingTest::UdpRelay relay(port);
    const int pipe =
        client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(relay.Port()), nullptr);
    client.start(Options("pw", 300));
    ASSERT_TRUE(WaitFor([&] { return client.get_pipe_state(pipe) == 2; }));
    relay.SetBlackhole(true);
    ASSERT_TRUE(WaitFor([&] { return client.get_pipe_state(pipe) == 3; }));
    relay.SetBlackhole(false);
    ASSERT_TRUE(WaitFor([&] { return client.get_pipe_state(pipe) == 2; }));
    EXPECT_EQ(10, Exchange(client, server, 10));
}

TEST(Engine, RemovingOneOfTwoPipesKeepsTrafficFlowing)
{
    k_bonding server, client;
    const int port = server.add_listener("127.0.0.1", 0);
    server.start(Options("pw"));
    const int first = client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), "127.0.0.1");
    const int second = client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr);
    client.start(Options("pw"));
    ASSERT_TRUE(
        WaitFor([&] { return client.get_pipe_state(first) == 2 && client.get_pipe_state(second) == 2; }));
    EXPECT_EQ(400, Exchange(client, server, 400));
    EXPECT_NEAR(200.0, static_cast<double>(client.get_pipe_info(first)->longterm_tx_pkgs), 2.0)
        << "spread evenly";
    EXPECT_NEAR(200.0, static_cast<double>(client.get_pipe_info(second)->longterm_tx_pkgs), 2.0);

    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::thread reader([&] {
        uint8_t in[4096];
        while (!stop) {
            if (server.recv(in, sizeof in, 10) > 0) {
                ++received;
            }
        }
    });
    std::atomic<int> sent{0};
    std::thread writer([&] {
        uint8_t out[1300] = {};
        while (!stop) {
            if (client.send(out, sizeof out, 10) >= 0) {
                ++sent;
                if (sent % 64 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        }
    });
    ASSERT_TRUE(WaitFor([&] { return received > 500; }));
    EXPECT_TRUE(client.remove_pipe(first));
    EXPECT_EQ(4, client.get_pipe_state(first));
    const int atRemoval = received;
    ASSERT_TRUE(WaitFor([&] { return received > atRemoval + 2000; }))
        << "traffic goes on over the other pipe";
    stop = true;
    writer.join();
    reader.join();
    // The listener side learnt of the removal.
    std::vector<int> pipes;
    ASSERT_TRUE(WaitFor([&] {
        pipes.clear();
        return server.get_pipes(pipes) == 1;
    }));
}

TEST(Engine, PipeCallsWhileAnotherThreadIsInsideSendAndRecv)
{
    k_bonding server, client;
    const int port = server.add_listener("127.0.0.1", 0);
    server.start(Options(""));
    client.start(Options(""));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        uint8_t out[1300] = {};
        while (!stop) {
            client.send(out, sizeof out, 10);
        }
    });
    std::thread receiver([&] {
        uint8_t in[4096];
        while (!stop) {
            server.recv(in, sizeof in, 10);
        }
    });
    for (int i = 0; i < 30; ++i) {
        const int pipe = client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr);
        const int extra = server.add_listener("127.0.0.1", 0);
        std::vector<int> list;
        client.get_pipes(list);
        client.get_connections(list);
        client.get_pipe_info(pipe);
        if (i % 3 == 0) {
            WaitFor([&] { return client.get_pipe_state(pipe) == 2; }, 1000);
        }
        EXPECT_TRUE(client.remove_pipe(pipe));
        EXPECT_TRUE(server.remove_listener(extra));
    }
    stop = true;
    sender.join();
    receiver.join();
}

// A connected pair whose pipe runs through a relay, so that datagrams can be seen and
// injected on either side.
struct RelayedPair {
    k_bonding server, client;
    std::unique_ptr<BondingTest::UdpRelay> relay;
    int port = 0;
    int pipe = 0;
    int serverPipe = 0;
    explicit RelayedPair(const k_bonding_options_t& options)
    {
        port = server.add_listener("127.0.0.1", 0);
        server.start(options);
        relay.reset(new BondingTest::UdpRelay(port));
        pipe = client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(relay->Port()), nullptr);
        client.start(options);
        std::vector<int> pipes;
        connected = WaitFor([&] {
            pipes.clear();
            return client.get_pipe_state(pipe) == 2 && server.get_pipes(pipes) == 1 &&
                   server.get_pipe_state(pipes[0]) == 2;
        });
        if (connected) {
            serverPipe = pipes[0];
        }
    }
    bool connected = false;
};

// A session datagram as the wire has it: type, receiver's pipe, sequence, body (clear).
std::vector<uint8_t> SessionDatagram(uint8_t type, int pipe, uint64_t sequence,
                                     const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> d(13 + body.size());
    d[0] = type;
    for (int i = 0; i < 4; ++i) {
        d[1 + i] = static_cast<uint8_t>(static_cast<uint32_t>(pipe) >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        d[5 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    }
    std::copy(body.begin(), body.end(), d.begin() + 13);
    return d;
}

void Put64(std::vector<uint8_t>& body, std::size_t at, uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        body[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A keepalive (or its answer) body: echoed time, sender's clock, 35 record numbers.
constexpr std::size_t kReportBody = 16 + 35 * 8;
constexpr std::size_t kRxMissingField = 34;

struct OversizeRow {
    std::size_t payload;
    bool delivered;
};

TEST(Engine, DataLongerThanASlotIsDroppedWholeNeverCopied)
{
    RelayedPair pair(Options(""));
    ASSERT_TRUE(pair.connected);
    // From the pipe's own address (the relay): only the length decides.
    const OversizeRow rows[] = {{2048, true}, {2049, false}, {2300, false}, {2344, false}, {2345, false}};
    uint64_t sequence = 1000;
    for (const OversizeRow& row : rows) {
        SCOPED_TRACE(row.payload);
        const auto before = k_bonding_testing::counters(pair.server);
        pair.relay->Inject(
            SessionDatagram(3, pair.serverPipe, sequence++, std::vector<uint8_t>(row.payload, 0x5a)));
        uint8_t in[4096];
        if (row.delivered) {
            EXPECT_EQ(static_cast<int>(row.payload), pair.server.recv(in, sizeof in, 2000));
        } else {
            ASSERT_TRUE(WaitFor([&] {
                return k_bonding_testing::counters(pair.server).droppedMalformed > before.droppedMalformed;
            }));
            EXPECT_EQ(0, pair.server.recv(in, sizeof in, 0)) << "nothing of it reached recv";
        }
    }
}

TEST(Engine, ClearPipeIsNotTakenOverByAThirdPartysDatagrams)
{
    RelayedPair pair(Options(""));
    ASSERT_TRUE(pair.connected);
    ASSERT_EQ(10, Exchange(pair.client, pair.server, 10));
    // A third party who knows the listener's port and guesses the pipe number.
    const int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = VesperTest::Loopback(static_cast<uint16_t>(pair.port));
    std::vector<uint8_t> report(kReportBody, 0);
    Put64(report, 16 + 8 * kRxMissingField, 777777);
    const auto before = k_bonding_testing::counters(pair.server);
    for (const auto& forged :
         {SessionDatagram(3, pair.serverPipe, uint64_t(1) << 40, std::vector<uint8_t>(100, 1)),
          SessionDatagram(4, pair.serverPipe, (uint64_t(1) << 40) + 1, report)}) {
        sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ASSERT_TRUE(WaitFor([&] {
        return k_bonding_testing::counters(pair.server).droppedMalformed >= before.droppedMalformed + 2;
    }));
    EXPECT_EQ(10, Exchange(pair.server, pair.client, 10)) << "the listener still sends to the real peer";
    EXPECT_EQ(10, Exchange(pair.client, pair.server, 10)) << "the real peer is not taken for a replay";
    pollfd got{stranger, POLLIN, 0};
    EXPECT_EQ(0, poll(&got, 1, 100)) << "the third party received nothing";
    auto peer = pair.server.get_peer_pipe_info(pair.serverPipe);
    ASSERT_TRUE(peer);
    EXPECT_NE(777777, peer->rx_missing) << "a forged keepalive does not set the peer's record";
    close(stranger);
}

class PeerMoves : public ::testing::TestWithParam<PasswordRow> {};

TEST_P(PeerMoves, ThePipeFollowsOnlyWhatProvesItIsThePeer)
{
    RelayedPair pair(Options(GetParam().password, 300));
    ASSERT_TRUE(pair.connected);
    ASSERT_EQ(10, Exchange(pair.client, pair.server, 10));
    const auto before = k_bonding_testing::counters(pair.server);
    pair.relay->Rebind();  // the client's datagrams now come from another port
    // With a password the first authenticated datagram moves the pipe; in the clear the
    // datagrams from the new port are refused until a fresh handshake comes from it.
    std::vector<bool> seen;
    ASSERT_TRUE(WaitFor([&] { return Exchange(pair.client, pair.server, 5) == 5; }, 10000));
    ASSERT_TRUE(WaitFor([&] { return Exchange(pair.server, pair.client, 5) == 5; }, 10000));
    EXPECT_EQ(20, Exchange(pair.server, pair.client, 20));
    std::vector<int> pipes;
    EXPECT_EQ(1, pair.server.get_pipes(pipes)) << "the same pipe, moved";
    const auto after = k_bonding_testing::counters(pair.server);
    if (*GetParam().password == '\0') {
        EXPECT_GT(after.droppedMalformed, before.droppedMalformed) << "refused until the handshake";
    } else {
        EXPECT_EQ(after.droppedMalformed, before.droppedMalformed) << "followed at once";
    }
}

INSTANTIATE_TEST_SUITE_P(Passwords, PeerMoves,
                         ::testing::Values(PasswordRow{"Clear", ""}, PasswordRow{"Encrypted", "s3cret pass"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Engine, WireNumbersAtTheirExtremesGiveDefinedSaturatedFigures)
{
    RelayedPair pair(Options(""));
    ASSERT_TRUE(pair.connected);
    ASSERT_EQ(5, Exchange(pair.server, pair.client, 5));  // the listener side has sent something
    // From the peer's address: an answer echoing a time long past, a clock far off and a
    // record claiming every datagram lost; then the largest sequence number there is.
    std::vector<uint8_t> report(kReportBody, 0);
    Put64(report, 0, 1);
    Put64(report, 8, uint64_t(1) << 63);
    for (std::size_t field = 0; field < 35; ++field) {
        Put64(report, 16 + 8 * field, uint64_t(INT64_MAX));
    }
    pair.relay->Inject(SessionDatagram(5, pair.serverPipe, 1u << 20, report));
    pair.relay->Inject(SessionDatagram(3, pair.serverPipe, UINT64_MAX, std::vector<uint8_t>(10, 1)));
    uint8_t in[4096];
    ASSERT_EQ(10, pair.server.recv(in, sizeof in, 2000));
    auto info = pair.server.get_pipe_info(pair.serverPipe);
    ASSERT_TRUE(info);
    EXPECT_EQ(INT64_MAX, info->longterm_tx_loss);
    EXPECT_EQ(INT64_MAX, info->longterm_tx_loss_bytes) << "loss x mean size saturates";
    EXPECT_EQ(INT64_MAX, info->rx_missing) << "the gaps below the largest sequence saturate";
    EXPECT_GE(info->exact_rtt, 0);
    EXPECT_GE(info->srtt, 0);
    EXPECT_GE(info->rto, 50);
}

TEST(Engine, LargestMaxNetLatencyNeverBreaksAQuietPipe)
{
    RelayedPair pair(Options("pw", INT_MAX));
    ASSERT_TRUE(pair.connected);
    pair.relay->SetBlackhole(true);
    // 2 x max_net_latency is about 50 days: the pipe stays connected (it broke after the
    // 600 ms floor when the doubling overflowed).
    EXPECT_FALSE(WaitFor([&] { return pair.client.get_pipe_state(pair.pipe) == 3; }, 1500));
}

TEST(Engine, RecvTakesADatagramIntoABufferOfExactlyItsSize)
{
    RelayedPair pair(Options(""));
    ASSERT_TRUE(pair.connected);
    uint8_t out[700];
    for (int i = 0; i < 3; ++i) {
        std::memset(out, 'a' + i, sizeof out);
        ASSERT_EQ(700, pair.client.send(out, sizeof out, 100));
    }
    std::vector<uint8_t> in(700);
    ASSERT_EQ(700, pair.server.recv(in.data(), 700, 2000)) << "exactly its size";
    EXPECT_EQ(std::vector<uint8_t>(700, 'a'), in);
    EXPECT_EQ(-2, pair.server.recv(in.data(), 699, 2000)) << "one byte short refuses (and drops it)";
    ASSERT_EQ(700, pair.server.recv(in.data(), 700, 2000));
    EXPECT_EQ(std::vector<uint8_t>(700, 'c'), in);
}

TEST(Engine, OldHelloAckAfterARestartIsAReplayAndTrafficGoesOn)
{
    RelayedPair pair(Options("pw"));
    ASSERT_TRUE(pair.connected);
    const auto acks = pair.relay->SeenBack(2);
    ASSERT_FALSE(acks.empty());
    pair.client.start(Options("pw"));  // renegotiates under the same key
    ASSERT_TRUE(WaitFor([&] {
        return pair.client.get_pipe_state(pair.pipe) == 2 && pair.relay->SeenBack(2).size() > acks.size();
    }));
    ASSERT_EQ(5, Exchange(pair.client, pair.server, 5));
    const auto before = k_bonding_testing::counters(pair.client);
    pair.relay->InjectBack(acks.front());
    ASSERT_TRUE(WaitFor(
        [&] { return k_bonding_testing::counters(pair.client).droppedReplay > before.droppedReplay; }));
    EXPECT_EQ(before.droppedAuth, k_bonding_testing::counters(pair.client).droppedAuth);
    EXPECT_EQ(1, pair.client.get_pipe_info(pair.pipe)->rx_dropped_replay);
    EXPECT_EQ(2, pair.client.get_pipe_state(pair.pipe));
    EXPECT_EQ(20, Exchange(pair.client, pair.server, 20));
    EXPECT_EQ(20, Exchange(pair.server, pair.client, 20));
}

// Datagrams leave through the pipe's outbox after send() returned: a refusal by the
// socket still reaches the pipe's record (whichever of the outbox and the loop meets it
// first), and a refusal the outbox met is the pipe's next send's result.
TEST(Engine, ASocketRefusalReachesThePipesRecord)
{
    RelayedPair pair(Options(""));
    ASSERT_TRUE(pair.connected);
    pair.relay.reset();  // the pipe's far end is gone: the kernel answers "port unreachable"
    uint8_t out[200] = {};
    bool onlyTakenOrRefused = true;
    EXPECT_TRUE(WaitFor([&] {
        const int result = pair.client.send(out, sizeof out, 10);
        onlyTakenOrRefused = onlyTakenOrRefused && (result == 200 || result == -4 || result == -3);
        return pair.client.get_pipe_info(pair.pipe)->error_code == ECONNREFUSED;
    })) << "error_code "
        << pair.client.get_pipe_info(pair.pipe)->error_code;
    EXPECT_TRUE(onlyTakenOrRefused);
}

// The loop wakes a caller asleep in recv once per batch it read: the datagram, not the
// end of the wait, ends the call.
TEST(Engine, ACallerAsleepInRecvIsWokenByTheDatagram)
{
    RelayedPair pair(Options("pw"));
    ASSERT_TRUE(pair.connected);
    std::atomic<bool> waiting{false};
    int got = 0;
    Clock::duration took{};
    std::thread receiver([&] {
        uint8_t in[4096];
        waiting = true;
        const auto start = Clock::now();
        got = pair.server.recv(in, sizeof in, 30000);
        took = Clock::now() - start;
    });
    ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
    uint8_t out[500] = {};
    ASSERT_EQ(500, pair.client.send(out, sizeof out, 100));
    receiver.join();
    EXPECT_EQ(500, got);
    EXPECT_LT(took, std::chrono::seconds(15)) << "woken by its wait running out, not by the datagram";
}

// At full speed an encrypted pipe's datagrams are opened off the loop, on the pipe's own
// opener: they reach recv in the order they were sent, none is taken for a replay or a
// forgery (loopback may still lose some when a socket's buffer overflows).
TEST(Engine, AFastEncryptedPipeDeliversInOrderWithoutFalseReplays)
{
    RelayedPair pair(Options("pw"));
    ASSERT_TRUE(pair.connected);
    constexpr int kCount = 5000;
    std::atomic<bool> sent{false};
    std::vector<int> got;
    std::thread reader([&] {
        uint8_t in[4096];
        for (;;) {
            const int n = pair.server.recv(in, sizeof in, 200);
            if (n == 1300) {
                int k;
                std::memcpy(&k, in, sizeof k);
                got.push_back(k);
                if (k == kCount - 1) {
                    return;
                }
            } else if (n == 0 && sent) {
                return;  // quiet after the last send: the rest was lost
            }
        }
    });
    uint8_t out[1300] = {};
    for (int i = 0; i < kCount; ++i) {
        std::memcpy(out, &i, sizeof i);
        ASSERT_EQ(1300, pair.client.send(out, sizeof out, 1000));
    }
    sent = true;
    reader.join();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) &&
                std::adjacent_find(got.begin(), got.end()) == got.end())
        << "in the order sent, each once";
    auto info = pair.server.get_pipe_info(pair.serverPipe);
    EXPECT_EQ(0, info->rx_dropped_replay);
    EXPECT_EQ(0, info->rx_dropped_auth);
}

// Someone with a socket of its own who speaks the protocol in the clear: a hello from a
// fresh engine identity, the keepalive that confirms it, data.
class Stranger {
public:
    explicit Stranger(int port)
    {
        m_fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        m_to = VesperTest::Loopback(static_cast<uint16_t>(port));
    }
    // A well-formed hello: version 1, a nonce of zeroes, an identity as libuuid makes one.
    static std::vector<uint8_t> Hello(int identity, int pipe)
    {
        std::vector<uint8_t> hello(2 + 24 + 60, 0);
        hello[0] = 1;
        hello[1] = 1;
        std::memcpy(&hello[26], &identity, sizeof identity);
        hello[26 + 6] = 0x4e;  // version 4
        hello[26 + 8] = 0xa1;  // the DCE variant
        for (int i = 0; i < 4; ++i) {
            hello[42 + i] = static_cast<uint8_t>(static_cast<uint32_t>(pipe) >> (8 * i));
        }
        return hello;
    }
    void Send(const std::vector<uint8_t>& datagram)
    {
        sendto(m_fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&m_to),
               sizeof m_to);
    }
    // Hello, its answer, the confirming keepalive: the listener's pipe number, or 0.
    int Connect(int identity)
    {
        Send(Hello(identity, 7));
        uint8_t answer[4096];
        pollfd ready{m_fd.get(), POLLIN, 0};
        for (;;) {
            if (poll(&ready, 1, 2000) != 1) {
                return 0;
            }
            const ssize_t n = recv(m_fd.get(), answer, sizeof answer, 0);
            if (n == 26 + 96 && answer[0] == 2) {
                break;
            }
        }
        std::memcpy(&m_pipe, answer + 26 + 16, sizeof m_pipe);
        Send(SessionDatagram(4, m_pipe, m_sequence++, std::vector<uint8_t>(kReportBody, 0)));
        return m_pipe;
    }
    void SendData(const std::vector<uint8_t>& payload)
    {
        Send(SessionDatagram(3, m_pipe, m_sequence++, payload));
    }
    // Data datagrams waiting in the socket (keepalives and their answers aside).
    int DataWaiting()
    {
        int data = 0;
        uint8_t in[4096];
        for (ssize_t n; (n = recv(m_fd.get(), in, sizeof in, MSG_DONTWAIT)) > 0;) {
            data += in[0] == 3 ? 1 : 0;
        }
        return data;
    }

private:
    VesperTest::UniqueFd m_fd;
    sockaddr_in m_to{};
    int m_pipe = 0;
    uint64_t m_sequence = 0;
};

// A listener with its real peer connected and a stranger's engine connected after it.
struct ListenerWithStranger {
    k_bonding server, client;
    int port = 0;
    int pipe = 0;
    int peerPipe = 0;  // the listener's side of `pipe`
    std::unique_ptr<Stranger> stranger;
    int strangerPipe = 0;
    bool connected = false;
    explicit ListenerWithStranger(const std::function<void(k_bonding&)>& beforeStart = nullptr)
    {
        port = server.add_listener("127.0.0.1", 0);
        if (beforeStart) {
            beforeStart(server);
        }
        server.start(Options(""));
        client.start(Options(""));
        pipe = client.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr);
        std::vector<int> pipes;
        if (!WaitFor([&] { return client.get_pipe_state(pipe) == 2; }) || server.get_pipes(pipes) != 1) {
            return;
        }
        peerPipe = pipes[0];
        stranger.reset(new Stranger(port));
        strangerPipe = stranger->Connect(0x5eed);
        connected = strangerPipe > 0 && WaitFor([&] { return server.get_pipe_state(strangerPipe) == 2; });
    }
};

// Without a password anyone who knows the port can make a pipe of its own: the listener
// still sends what is meant for its peer to its peer alone, and delivers only its data.
TEST(Engine, AStrangersPipeGetsNothingMeantForThePeerAndDeliversNothing)
{
    ListenerWithStranger world;
    ASSERT_TRUE(world.connected);
    std::vector<int> connections;
    EXPECT_EQ(2, world.server.get_connections(connections)) << "two engines have a pipe to the listener";
    EXPECT_EQ(40, Exchange(world.server, world.client, 40)) << "every datagram to the peer";
    EXPECT_EQ(0, world.stranger->DataWaiting()) << "none to the stranger";

    // The stranger's data comes in first on the listener's socket, the peer's after it.
    world.stranger->SendData(std::vector<uint8_t>(100, 'x'));
    const std::vector<uint8_t> mine(300, 'p');
    ASSERT_EQ(300, world.client.send(mine.data(), 300, 100));
    uint8_t in[4096];
    EXPECT_EQ(300, world.server.recv(in, sizeof in, 2000)) << "the peer's datagram, not the stranger's";
    EXPECT_EQ(0, std::memcmp(in, mine.data(), 300));
    EXPECT_EQ(20, Exchange(world.client, world.server, 20));
}

// The same through the link's device: packets read from it leave towards the peer only,
// and only the peer's data is written to it.
TEST(Engine, AStrangersPipeGetsNoPacketOfTheLinkAndWritesNoneToIt)
{
    int device[2] = {-1, -1};
    // Non-blocking, as the engine opens its TUN device.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, device));
    ListenerWithStranger world(
        [&](k_bonding& server) { k_bonding_testing::attach_device(server, device[0]); });
    ASSERT_TRUE(world.connected);
    uint8_t packet[600];
    for (int i = 0; i < 20; ++i) {  // fewer than an outbox holds: a full one loses packets
        std::memset(packet, i, sizeof packet);
        ASSERT_EQ(static_cast<ssize_t>(sizeof packet), write(device[1], packet, sizeof packet));
    }
    int got = 0;
    uint8_t in[4096];
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (got < 20 && Clock::now() < end) {
        got += world.client.recv(in, sizeof in, 10) == 600 ? 1 : 0;
    }
    EXPECT_EQ(20, got) << "every packet reached the peer";
    EXPECT_EQ(0, world.stranger->DataWaiting()) << "none the stranger";

    world.stranger->SendData(std::vector<uint8_t>(100, 'x'));
    const std::vector<uint8_t> mine(300, 'p');
    ASSERT_EQ(300, world.client.send(mine.data(), 300, 100));
    pollfd readable{device[1], POLLIN, 0};
    ASSERT_EQ(1, poll(&readable, 1, 2000));
    EXPECT_EQ(300, read(device[1], in, sizeof in)) << "the peer's packet, not the stranger's";
    close(device[1]);
}

// A peer whose pipes all went (it restarted under a new identity) is followed by the one
// that connects next.
TEST(Engine, TheNextPeerTakesOverWhenThePeersPipesAreGone)
{
    ListenerWithStranger world;
    ASSERT_TRUE(world.connected);
    ASSERT_TRUE(world.client.remove_pipe(world.pipe));  // the peer says goodbye
    ASSERT_TRUE(WaitFor([&] { return world.server.get_pipe_state(world.peerPipe) == 4; }));
    EXPECT_EQ(0, world.stranger->DataWaiting());
    const std::vector<uint8_t> out(200, 's');
    ASSERT_EQ(200, world.server.send(out.data(), 200, 100));
    EXPECT_TRUE(WaitFor([&] { return world.stranger->DataWaiting() == 1; }, 2000))
        << "the engine that is left is the peer now";
}

struct FloodRow {
    const char* name;
    const char* password;
    int slotsTaken;  // pipes the flood leaves on the listener
};

class HelloFlood : public ::testing::TestWithParam<FloodRow> {};

// 300 hellos from fresh identities, from a socket that never answers: a pipe connected
// before stays, a peer that comes after connects at once, and the flood's pipes (in the
// clear; with a password they are refused) are soon forgotten.
TEST_P(HelloFlood, NeitherLocksOutANewPeerNorTouchesAnEstablishedPipe)
{
    const FloodRow& row = GetParam();
    k_bonding server, first, late;
    const int port = server.add_listener("127.0.0.1", 0);
    server.start(Options(row.password));
    first.start(Options(row.password));
    const int firstPipe = first.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr);
    ASSERT_TRUE(WaitFor([&] { return first.get_pipe_state(firstPipe) == 2; }));
    std::vector<int> pipes;
    ASSERT_EQ(1, server.get_pipes(pipes));
    const int established = pipes[0];
    ASSERT_TRUE(WaitFor([&] { return server.get_pipe_state(established) == 2; }));

    const auto before = k_bonding_testing::counters(server);
    Stranger flood(port);
    for (int i = 0; i < 300; ++i) {
        flood.Send(Stranger::Hello(1000 + i, 1));
    }
    ASSERT_TRUE(WaitFor([&] {
        const auto now = k_bonding_testing::counters(server);
        pipes.clear();
        // In the clear the table fills; with a password every hello is refused.
        return row.slotsTaken > 0 ? server.get_pipes(pipes) == 1 + row.slotsTaken
                                  : now.droppedAuth - before.droppedAuth >= 300;
    }));
    pipes.clear();
    EXPECT_EQ(1 + row.slotsTaken, server.get_pipes(pipes));
    const auto start = Clock::now();
    late.start(Options(row.password));
    const int latePipe = late.add_client_pipe(1, "127.0.0.1", static_cast<unsigned short>(port), nullptr);
    EXPECT_TRUE(WaitFor([&] { return late.get_pipe_state(latePipe) == 2; }, 1500))
        << "a new peer connects within a few hellos";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(2, server.get_pipe_state(established));
    EXPECT_EQ(20, Exchange(first, server, 20)) << "the established pipe carries on";
    pipes.clear();
    EXPECT_LE(server.get_pipes(pipes), 256);
    // What only said hello is forgotten within seconds, not ten.
    EXPECT_TRUE(WaitFor(
        [&] {
            pipes.clear();
            return server.get_pipes(pipes) == 2;
        },
        4000))
        << pipes.size() << " pipes left";
    EXPECT_EQ(2, server.get_pipe_state(established));
}

INSTANTIATE_TEST_SUITE_P(Passwords, HelloFlood,
                         ::testing::Values(FloodRow{"Clear", "", 255}, FloodRow{"Encrypted", "pw", 0}),
                         [](const auto& row) { return std::string(row.param.name); });

// Bytes that begin like a hello but are not one in every field make nothing.
TEST(Engine, OnlyAWellFormedHelloMakesAPipe)
{
    k_bonding server;
    const int port = server.add_listener("127.0.0.1", 0);
    server.start(Options(""));
    Stranger sender(port);
    struct Row {
        const char* what;
        std::size_t at;
        uint8_t value;
    };
    const Row rows[] = {{"version", 1, 2},
                        {"nonce", 2 + 23, 1},
                        {"identity variant", 26 + 8, 0x21},
                        {"identity version", 26 + 6, 0x0e},
                        {"pipe 0", 42, 0},
                        {"pipe beyond int", 45, 0x80}};
    for (const Row& row : rows) {
        auto hello = Stranger::Hello(77, 1);
        hello[row.at] = row.value;
        sender.Send(hello);
    }
    auto longer = Stranger::Hello(78, 1);
    longer.push_back(0);
    sender.Send(longer);
    ASSERT_TRUE(WaitFor([&] { return k_bonding_testing::counters(server).droppedMalformed >= 7; }));
    std::vector<int> pipes;
    EXPECT_EQ(0, server.get_pipes(pipes));
    sender.Send(Stranger::Hello(79, 1));  // the same, well-formed
    EXPECT_TRUE(WaitFor([&] {
        pipes.clear();
        return server.get_pipes(pipes) == 1;
    }));
}

}  // namespace
