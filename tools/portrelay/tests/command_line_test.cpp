// The command line and start-up of portrelay, run as a child process: every
// refusal with its exact texts, streams and exit status, and the settings that
// a successful start shows.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "RelayHarness.h"

using namespace PortrelayTest;

namespace {

// Built at run time because the text contains the path the program is started by. The rows compare
// it whole, so spaces and line ends count.
std::string Usage()
{
    return "Usage:\n  " + ProgramPath() +
           " [--tcp|--udp] --listen <listen-addr:port> --to <target-addr:port> [--over "
           "<over-interface-name>]\n"
           "         [--psize <packet-size>] [--rbuf <n,in KB>] [--wbuf <n, in KB>]\n\n";
}

const std::string kResolvedLoopback = "Resolved server host address '127.0.0.1'->'127.0.0.1'\n";
const std::string kVersion = std::string("portrelay ") + EXPECTED_VERSION + "\n";
const std::string kBadTarget = "Bad target address or address resolve failed!\n";
const std::string kServiceFailed = "Service start failed!\n";

// Takes bytes, not the kilobytes of the options: "--rbuf 16" would be passed as 16384. The receive
// line comes before the send line.
std::string ServiceBuffers(int rbuf, int wbuf, const char* mode)
{
    return "Optimized service socket receiver socket buffer to " + std::to_string(rbuf) + " (" + mode +
           ")\n" + "Optimized service socket sender socket buffer to " + std::to_string(wbuf) + " (" + mode +
           ")\n";
}

// One run of the program with its expected outcome. Both streams are compared whole, so an extra
// line fails a row just as a missing one does.
struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// Starts a fresh child for each row, so no row depends on an earlier one. The exit is awaited
// before the texts are compared, as a child still running could add to them. Usable only for
// command lines that end by themselves.
void RunRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Child child(WithArgs(row.args));
        EXPECT_EQ(child.WaitExit(), row.status);
        EXPECT_EQ(child.Stdout(), row.out);
        EXPECT_EQ(child.Stderr(), row.err);
    }
}

TEST(CommandLine, RefusedCommandLinesPrintTheirTextsAndExit)
{
    const std::string u = Usage();
    RunRows({
        {"help prints usage and succeeds", {"--help"}, u, "", 0},
        {"help ends the scan before a later error", {"--help", "--bogus"}, u, "", 0},
        {"version prints the project's version", {"--version"}, kVersion, "", 0},
        {"version ends the scan before a later error", {"--version", "--bogus", "--listen"}, kVersion, "", 0},
        {"version after a complete command line",
         {"--listen", "*:1", "--to", "x:1", "--version"},
         kVersion,
         "",
         0},
        {"unknown option ends the scan before version", {"-x", "--version"}, u, "Unknown option -x\n", 1},
        {"version as the value of an option is a value",
         {"--over", "--version"},
         "",
         "Invalid listen address or target address!\n",
         1},
        {"no arguments at all", {}, "", "Invalid listen address or target address!\n", 1},
        {"unknown option", {"--listen", "*:1", "--bogus"}, u, "Unknown option --bogus\n", 1},
        {"a plain word is an unknown option", {"5000"}, u, "Unknown option 5000\n", 1},
        {"unknown option ends the scan before help", {"-x", "--help"}, u, "Unknown option -x\n", 1},
        {"listen without its value", {"--to", "127.0.0.1:1", "--listen"}, u, "Invalid argument(s).\n\n", 1},
        {"over without its value", {"--over"}, u, "Invalid argument(s).\n\n", 1},
        {"psize without its value", {"--psize"}, u, "Invalid argument(s).\n\n", 1},
        {"rbuf without its value", {"--rbuf"}, u, "Invalid argument(s).\n\n", 1},
        {"wbuf without its value", {"--wbuf"}, u, "Invalid argument(s).\n\n", 1},
        {"to without its value", {"--to"}, u, "Invalid argument(s).\n\n", 1},
        {"target missing", {"--listen", "*:5000"}, "", "Invalid listen address or target address!\n", 1},
        {"listen missing",
         {"--udp", "--to", "127.0.0.1:5000"},
         "",
         "Invalid listen address or target address!\n",
         1},
    });
}

// Standard output stays empty in every row: a refused target ends the start before the resolved
// line. ":80" is refused for its port and not its format, because splitting skips the empty part
// and takes "80" as the host.
TEST(CommandLine, BadTargetAddressesAreRefused)
{
    RunRows({
        {"empty target",
         {"--listen", "*:1", "--to", ""},
         "",
         "Invalid target address format: \n" + kBadTarget,
         1},
        {"only colons",
         {"--listen", "*:1", "--to", ":::"},
         "",
         "Invalid target address format: :::\n" + kBadTarget,
         1},
        {"no port",
         {"--listen", "*:1", "--to", "127.0.0.1"},
         "",
         "Invalid target address port: 127.0.0.1\n" + kBadTarget,
         1},
        {"a leading colon leaves no port",
         {"--listen", "*:1", "--to", ":80"},
         "",
         "Invalid target address port: :80\n" + kBadTarget,
         1},
        {"port above range",
         {"--listen", "*:1", "--to", "127.0.0.1:70000"},
         "",
         "Bad port: 70000\n" + kBadTarget,
         1},
        {"port zero", {"--listen", "*:1", "--to", "127.0.0.1:0"}, "", "Bad port: 0\n" + kBadTarget, 1},
        {"port not a number",
         {"--listen", "*:1", "--to", "127.0.0.1:http"},
         "",
         "Bad port: http\n" + kBadTarget,
         1},
        {"negative port", {"--listen", "*:1", "--to", "127.0.0.1:-5"}, "", "Bad port: -5\n" + kBadTarget, 1},
        {"huge port",
         {"--listen", "*:1", "--to", "127.0.0.1:99999999999999999999"},
         "",
         "Bad port: 99999999999999999999\n" + kBadTarget,
         1},
        {"unknown host that is no dotted address",
         {"--listen", "*:1", "--to", "no-such-host.invalid:80"},
         "",
         kBadTarget,
         1},
    });
}

// The target is valid in every row, so the failure can come only from the service address. In the
// last row the first "--to" is consumed as the value of "--listen" and the second one is the
// option; "--to" then counts as a host without a port.
TEST(CommandLine, BadServiceAddressesAreRefused)
{
    const std::string resolved = kResolvedLoopback;
    RunRows({
        {"port alone is no service address",
         {"--listen", "5000", "--to", "127.0.0.1:9"},
         resolved,
         "Invalid service address port: 5000\n" + kServiceFailed,
         1},
        {"empty service address",
         {"--listen", "", "--to", "127.0.0.1:9"},
         resolved,
         "Invalid service address format: \n" + kServiceFailed,
         1},
        {"service port above range",
         {"--listen", "*:65536", "--to", "127.0.0.1:9"},
         resolved,
         "Bad service port: 65536\n" + kServiceFailed,
         1},
        {"service port zero",
         {"--listen", "*:0", "--to", "127.0.0.1:9"},
         resolved,
         "Bad service port: 0\n" + kServiceFailed,
         1},
        {"a value may start with dashes",
         {"--listen", "--to", "--to", "127.0.0.1:9"},
         resolved,
         "Invalid service address port: --to\n" + kServiceFailed,
         1},
    });
}

TEST(CommandLine, TargetPortsAreReadWithAutomaticBase)
{
    // Hexadecimal and octal ports, trailing text ignored: all name port 80,
    // which the failing service address then shows is accepted.
    for (const char* target : {"127.0.0.1:0x50", "127.0.0.1:0120", "127.0.0.1:80abc"}) {
        SCOPED_TRACE(target);
        // The service address "x" has no port, so the child ends by itself just after the target
        // was accepted, and no relay is left running.
        Child child(WithArgs({"--listen", "x", "--to", target}));
        EXPECT_EQ(child.WaitExit(), 1);
        EXPECT_EQ(child.Stdout(), kResolvedLoopback);
        EXPECT_EQ(child.Stderr(), "Invalid service address port: x\n" + kServiceFailed);
    }
}

// Needs a host where "localhost" resolves to the IPv4 loopback address. The name as typed stands
// left of the arrow and the address found right of it.
TEST(CommandLine, HostNamesAreResolved)
{
    Child child(WithArgs({"--listen", "x", "--to", "localhost:80"}));
    EXPECT_EQ(child.WaitExit(), 1);
    EXPECT_EQ(child.Stdout(), "Resolved server host address 'localhost'->'127.0.0.1'\n");
}

TEST(CommandLine, BindFailuresAreRefused)
{
    // A port in use (TCP listener; UDP socket without address reuse) and an
    // address this host does not have.
    const uint16_t tcpPort = FreePort(SOCK_STREAM);
    Fd tcpBlocker(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(tcpPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(tcpBlocker.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(tcpBlocker.get(), 1), 0);
    Fd udpBlocker = BindUdp(0);
    const uint16_t udpPort = LocalPort(udpBlocker.get());
    const std::string tp = std::to_string(tcpPort);
    const std::string up = std::to_string(udpPort);
    RunRows({
        {"TCP port in use",
         {"--listen", "*:" + tp, "--to", "127.0.0.1:9"},
         kResolvedLoopback + ServiceBuffers(262144, 262144, "TCP"),
         "Fail to bind service socket at ':" + tp + "' (TCP)\n" + kServiceFailed,
         1},
        {"UDP port in use",
         {"--udp", "--listen", "127.0.0.1:" + up, "--to", "127.0.0.1:9"},
         kResolvedLoopback + ServiceBuffers(262144, 262144, "UDP"),
         "Fail to bind service socket at '127.0.0.1:" + up + "' (UDP)\n" + kServiceFailed,
         1},
        {"address not on this host",
         {"--listen", "192.0.2.1:4000", "--to", "127.0.0.1:9"},
         kResolvedLoopback + ServiceBuffers(262144, 262144, "TCP"),
         "Fail to bind service socket at '192.0.2.1:4000' (TCP)\n" + kServiceFailed,
         1},
        {"invalid address binds to any, then meets the port in use",
         {"--listen", "example.net:" + tp, "--to", "127.0.0.1:9"},
         kResolvedLoopback +
             "WARNING: Invalid service bound address of 'example.net', so bind to ANY interfaces.\n" +
             ServiceBuffers(262144, 262144, "TCP"),
         "Fail to bind service socket at 'example.net:" + tp + "' (TCP)\n" + kServiceFailed,
         1},
    });
}

// Values are kilobytes read with automatic base: 0x10 is 16, giving 16384 bytes, and 010 is octal
// 8, giving 8192. 1024 is still accepted and 1025 is not. A refused value only warns, and the
// default of 256 KB (262144 bytes) stays.
TEST(CommandLine, SizeOptionsSetKilobytesOrWarnAndKeepTheDefault)
{
    struct SizeRow {
        const char* name;
        std::vector<std::string> sizes;
        std::string warnings;
        int rbuf;
        int wbuf;
    };
    // The last row gives the options in reverse, yet the warnings come as psize, rbuf, wbuf:
    // values are judged after the whole scan and not as they are met. That also fits the row where
    // a repeated option counts once, with its last value. An accepted packet size leaves no trace
    // in the output, so its row shows only that no warning appears.
    const std::vector<SizeRow> rows = {
        {"defaults", {}, "", 262144, 262144},
        {"receive buffer of 1024 KB", {"--rbuf", "1024"}, "", 1048576, 262144},
        {"hexadecimal and octal", {"--rbuf", "0x10", "--wbuf", "010"}, "", 16384, 8192},
        {"trailing text ignored", {"--wbuf", "2k"}, "", 262144, 2048},
        {"later occurrence wins", {"--rbuf", "1", "--rbuf", "3"}, "", 3072, 262144},
        {"zero and out of range",
         {"--rbuf", "0", "--wbuf", "1025"},
         "WARNING: Invalid or out of range for '--rbuf'\nWARNING: Invalid or out of range for '--wbuf'\n",
         262144,
         262144},
        {"not a number",
         {"--rbuf", "lots"},
         "WARNING: Invalid or out of range for '--rbuf'\n",
         262144,
         262144},
        {"negative", {"--wbuf", "-4"}, "WARNING: Invalid or out of range for '--wbuf'\n", 262144, 262144},
        {"packet size of 0x40 is accepted", {"--psize", "0x40"}, "", 262144, 262144},
        {"packet size of 200 is refused",
         {"--psize", "200"},
         "WARNING: Invalid or out of range for '--psize'\n",
         262144,
         262144},
        {"warnings in the order psize, rbuf, wbuf",
         {"--wbuf", "0", "--rbuf", "0", "--psize", "0"},
         "WARNING: Invalid or out of range for '--psize'\nWARNING: Invalid or out of range for '--rbuf'\n"
         "WARNING: Invalid or out of range for '--wbuf'\n",
         262144,
         262144},
    };
    for (const SizeRow& row : rows) {
        SCOPED_TRACE(row.name);
        // An address not on this host ends the start right after the buffer lines.
        std::vector<std::string> args = {"--listen", "192.0.2.1:4000", "--to", "127.0.0.1:9"};
        args.insert(args.end(), row.sizes.begin(), row.sizes.end());
        Child child(WithArgs(args));
        EXPECT_EQ(child.WaitExit(), 1);
        // Warnings are expected ahead of the resolved line, so the sizes are checked before the
        // target is resolved.
        EXPECT_EQ(child.Stdout(),
                  row.warnings + kResolvedLoopback + ServiceBuffers(row.rbuf, row.wbuf, "TCP"));
    }
}

// Covers both orders of the two options, the TCP default and a single option. The mode is read
// from the buffer lines and again from the bind failure, which must agree.
TEST(CommandLine, TheLastModeOptionWins)
{
    struct ModeRow {
        std::vector<std::string> modes;
        const char* shown;
    };
    for (const ModeRow& row : std::vector<ModeRow>{
             {{"--udp", "--tcp"}, "TCP"}, {{"--tcp", "--udp"}, "UDP"}, {{}, "TCP"}, {{"--udp"}, "UDP"}}) {
        SCOPED_TRACE(row.shown);
        std::vector<std::string> args = row.modes;
        // The address is not on this host, so the bind fails in either mode and the child ends
        // without relaying.
        args.insert(args.end(), {"--listen", "192.0.2.1:4000", "--to", "127.0.0.1:9"});
        Child child(WithArgs(args));
        EXPECT_EQ(child.WaitExit(), 1);
        EXPECT_EQ(child.Stdout(), kResolvedLoopback + ServiceBuffers(262144, 262144, row.shown));
        EXPECT_EQ(child.Stderr(), "Fail to bind service socket at '192.0.2.1:4000' (" +
                                      std::string(row.shown) + ")\n" + kServiceFailed);
    }
}

TEST(CommandLine, AsteriskListensOnAnyAddress)
{
    // "*:<port>" binds the any-address: reachable on loopback. Any local address
    // would do; 127.0.0.1 is the one every host has.
    EchoServer echo;
    const uint16_t port = FreePort(SOCK_STREAM);
    Child child(WithArgs(
        {"--listen", "*:" + std::to_string(port), "--to", "127.0.0.1:" + std::to_string(echo.Port())}));
    Fd c = ConnectTcp(port);
    ASSERT_GE(c.get(), 0);
    std::string got;
    ASSERT_TRUE(WriteAll(c.get(), "ping"));
    ASSERT_TRUE(ReadExactly(c.get(), got, 4));
    EXPECT_EQ(got, "ping");
    EXPECT_TRUE(child.Running());
}

TEST(CommandLine, InvalidListenAddressWarnsAndBindsToAny)
{
    EchoServer echo;
    const uint16_t port = FreePort(SOCK_STREAM);
    Child child(WithArgs({"--listen", "localhost:" + std::to_string(port), "--to",
                          "127.0.0.1:" + std::to_string(echo.Port())}));
    Fd c = ConnectTcp(port);
    ASSERT_GE(c.get(), 0);
    EXPECT_TRUE(child.WaitStdout("(TCP) Target connection established"));
    EXPECT_EQ(
        child.Stdout().rfind(kResolvedLoopback +
                                 "WARNING: Invalid service bound address of 'localhost', so bind to ANY "
                                 "interfaces.\n" +
                                 ServiceBuffers(262144, 262144, "TCP"),
                             0),
        0u);
}

TEST(CommandLine, ServiceSocketThatCannotBeCreatedIsReported)
{
    // Only the three standard descriptors are allowed: the service socket is the
    // first descriptor the start needs. Run in-process so that no program loader
    // needs a descriptor first.
    for (const char* mode : {"--tcp", "--udp"}) {
        SCOPED_TRACE(mode);
        // The 3 is the descriptor limit, which leaves numbers 0 to 2 usable. The target is a
        // dotted address, and its resolved line still appears under that limit.
        ChildOptions options{{mode, "--listen", "*:4000", "--to", "127.0.0.1:9"}, "", 3, true, {}};
        Child child(options);
        EXPECT_EQ(child.WaitExit(), 1);
        // No buffer lines here: they concern the service socket, which was never created.
        EXPECT_EQ(child.Stdout(), kResolvedLoopback);
        // Index 2 is the first letter after the two dashes, so 't' tells "--tcp" from "--udp".
        EXPECT_EQ(child.Stderr(), std::string("Fail to open service socket! (") +
                                      (mode[2] == 't' ? "TCP" : "UDP") + ")\n" + kServiceFailed);
    }
}

TEST(CommandLine, RelayLoopThatCannotWaitExitsWithFailure)
{
    // Standard descriptors and the service socket only: the readiness wait that
    // the loop needs next cannot be made. The relay never ran, so the program
    // must not report success.
    for (const char* mode : {"--tcp", "--udp"}) {
        SCOPED_TRACE(mode);
        const uint16_t port = mode[2] == 't' ? FreePort(SOCK_STREAM) : FreePort(SOCK_DGRAM);
        ChildOptions options{
            {mode, "--listen", "127.0.0.1:" + std::to_string(port), "--to", "127.0.0.1:9"}, "", 4, true, {}};
        Child child(options);
        EXPECT_EQ(child.WaitExit(), 1);
        EXPECT_EQ(child.Stderr(), std::string("(") + (mode[2] == 't' ? "TCP" : "UDP") +
                                      ") Select error: Too many open files\n");
    }
}

}  // namespace
