// The built modemchat program against a simulated modem on a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeTerminal.h"
#include "SimModem.h"

namespace {

using ModemchatTest::AnswerPart;
using ModemchatTest::Exchange;
using ModemchatTest::Pty;
using ModemchatTest::Received;
using ModemchatTest::RunResult;
using ModemchatTest::SimModem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::string_literals;

// Generous, since it is there to end a hang and not to measure speed; tests that care about
// duration compare the start and end times themselves.
const milliseconds kRunLimit{60000};

// The status is the exit code, or the negated signal number when a signal ended the program. argv0
// is separate from args because the usage text repeats the name the program was called by.
RunResult RunTool(const std::vector<std::string>& args, const std::string& argv0 = "modemchat",
                  milliseconds limit = kRunLimit, const ModemchatTest::RunOptions& options = {})
{
    return ModemchatTest::RunProgram(MODEMCHAT_PROGRAM, argv0, args, limit, MODEMCHAT_EMULATOR, options);
}

// The line as the tool finds it in the tests that check it is put back: cooked, 2400 baud,
// two stop bits. Returns the settings as the terminal reports them.
struct termios MakeCooked(Pty& pty)
{
    // Starting from the current settings keeps the fields that are not assigned below, such as the
    // control characters, at values the terminal accepts.
    struct termios found = pty.Settings();
    // These flags differ from what the tool sets, which is IGNPAR for input and zero for output
    // and local flags. A line that was not put back therefore cannot compare equal by chance.
    found.c_iflag = ICRNL | IXON;
    found.c_oflag = OPOST | ONLCR;
    found.c_lflag = ICANON | ISIG;
    found.c_cflag |= CSTOPB;
    cfsetspeed(&found, B2400);
    pty.SetSettings(found);
    // Read back because a terminal may adopt only part of what it is given; a later comparison has
    // to start from what it really holds.
    return pty.Settings();
}

// head is a copy, so the caller's list stays as it was and calls can be nested, as in
// Join(Join(port, {"--verbose"}), talk).
std::vector<std::string> Join(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Cuts fractions off: 999.9 ms counts as 999, so a lower bound of 1000 asks for a full second.
long long Ms(Clock::duration d)
{
    return std::chrono::duration_cast<milliseconds>(d).count();
}

// When the first byte `c` reached the modem.
Clock::time_point ArrivalOf(const std::vector<Received>& log, char c)
{
    // The first entry that holds c decides, so c must be a byte that does not occur earlier in the
    // talk. The time is that of the whole read it came in.
    for (const Received& r : log) {
        if (r.bytes.find(c) != std::string::npos) {
            return r.at;
        }
    }
    ADD_FAILURE() << "the modem never got '" << c << "'";
    // ADD_FAILURE records the failure without leaving the function, so some value still has to be
    // returned.
    return Clock::time_point{};
}

// Each part is a pause in milliseconds and the bytes sent after it. An empty list makes a modem
// that takes the command and stays silent.
Exchange Answer(std::string expect, std::vector<AnswerPart> parts)
{
    return Exchange{std::move(expect), std::move(parts), nullptr, false};
}

// The last flag makes the modem send the chunk over and over, interval_ms apart. An interval of 0
// floods the line, and an empty expect starts the sending without any command.
Exchange Endless(std::string expect, std::string chunk, int interval_ms)
{
    return Exchange{std::move(expect), {{interval_ms, std::move(chunk)}}, nullptr, true};
}

// A pty with a modem that is ready for the tool.
struct Line {
    // Has to stand before modem: members are built in the order of their declaration and modem is
    // built from pty. On destruction the modem goes first, while the terminal still exists.
    Pty pty;
    SimModem modem{pty};
    explicit Line(std::vector<Exchange> script, bool repeat = false)
    {
        // The script is in place before the modem starts, and both happen before a test launches
        // the tool, so the first command already finds its answer.
        modem.Play(std::move(script), repeat);
        modem.Start();
    }
    // The timeout covers the wait for the first bytes of an answer, so a modem that answers
    // promptly does not cost the full second.
    std::vector<std::string> Port(int timeout_s = 1) const
    {
        return {"-p", pty.slave_path(), "-t", std::to_string(timeout_s)};
    }
};

// ---- usage and start-up -------------------------------------------------------------------

std::string ExpectedUsage(const std::string& program)
{
    // Misspellings and spacing belong to the expected bytes, including the space at the end of the
    // "regular-express" line; an editor that strips trailing blanks would break the test. In the
    // raw string \r and \1 are a backslash and a character, as the user is to see them.
    return "Usage:\n"
           "  " +
           program +
           " [-p <serial-port>] [-s <baud-setting aka 115200,8,N,1>] [-t <timeout>] [--say <talk "
           "string>] [-e <check express> ...] ...\n"
           "\n" +
           R"(  serial-port:    The serial port device. Default is /dev/ttyUSB1
  baud-setting:   <Baud rate>[,<data-bits>,<parity-bit>,<stop-bit>], default 115200,8,N,1
  timeout:        The reading timeout in seconds. default is 3 seconds.
  talk string:    The 'AT' talking string, can using \r,\n,\t,\\,\/,\0oo,\xXX characters
                  Using '/d' to delay 1 seconds, and /m to delay 100 milliseconds.
  check express:  regular-express/print-message/+|-|.
                  regular-express : Using a standard regular express, including \r,\n,\t, ... 
                  print-message : Your message, which \0, \1, \2, ... is regular matchs item.
                  + : Check next '-e' item not-care current match or not.
                  - : Jump to next '--say' item if current matched.
                  . : Terminate talk if current matched.

  You can using more --say and -e items.
  eg. modemchat --say "AT+XXX" -e "OK[\r\n]*(.*)[\r\n]*OK/XXX:\t\1/-" -e "NO CARRIER/XXX:\tFAIL/-" --say "AT+OTHER"
)";
}

TEST(Usage, PrintedByteForByteWithTheInvocationName)
{
    struct Row {
        std::string argv0;
        std::vector<std::string> args;
    };
    // The second row names a port that does not exist: help must end the run before a port is
    // opened, or the status would be 1. Its path also has to appear whole in the usage text.
    const Row rows[] = {
        {"modemchat", {"--help"}},
        {"/usr/local/bin/modemchat", {"-p", "/nonexistent/ttyZ9", "-t", "1", "--help"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argv0);
        const RunResult r = RunTool(row.args, row.argv0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, ExpectedUsage(row.argv0));
        EXPECT_EQ(r.err, "");
    }
}

TEST(StartUp, MissingValuesAndPortsThatDoNotOpenEndWithOne)
{
    // The first four rows stop while the options are read, the others when the port is opened.
    // Without --verbose the status is the only sign of either.
    const std::vector<std::vector<std::string>> rows = {
        {"-p"},
        {"-s"},
        {"-t"},
        {"-t", "1", "-s"},
        {"-p", "/nonexistent/ttyZ9"},
        {"-p", "/nonexistent/ttyZ9", "--say", "AT\\r"},
        {"-p", "/dev/null"},  // opens, but is no terminal
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args.back());
        const RunResult r = RunTool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// ---- the talk part ------------------------------------------------------------------------

TEST(TalkPart, ExitStatusOutputAndWhatWasSent)
{
    // sent shows how far the talk came: empty means that it ended before the first write, "AT\r"
    // that the fault was met only after the command had gone out.
    struct Row {
        const char* name;
        std::vector<std::string> talk;
        int status;
        std::string out;
        std::string sent;
    };
    // Arguments are looked at only when the talk reaches them, so a malformed check still lets its
    // command be sent. In "plus goes on, minus jumps" the first check prints a and continues, the
    // second prints b and looks for the next --say; there is none, so the talk ends with 0 and c
    // is not printed.
    const Row rows[] = {
        {"options only: open, close, done", {}, 0, "", ""},
        {"say without its value", {"--say"}, 1, "", ""},
        {"stray word where a talk item must start", {"hello"}, 1, "", ""},
        {"misspelt option", {"-x", "--say", "AT\\r"}, 1, "", ""},
        {"talk item without checks", {"--say", "AT\\r"}, 0, "", "AT\r"},
        {"check without its value", {"--say", "AT\\r", "-e"}, 1, "", "AT\r"},
        {"stray word after a talk item", {"--say", "AT\\r", "--bogus", "-e", "OK/x/."}, 1, "", "AT\r"},
        {"malformed expression", {"--say", "AT\\r", "-e", "(OK/x/."}, 1, "", "AT\r"},
        {"unknown action", {"--say", "AT\\r", "-e", "OK/x\\n/?"}, 1, "x\n", "AT\r"},
        {"end on match", {"--say", "AT\\r", "-e", "OK/ok\\n/."}, 0, "ok\n", "AT\r"},
        {"end without match", {"--say", "AT\\r", "-e", "NOPE/ok\\n/.", "-e", "OK/later/."}, 0, "", "AT\r"},
        {"match without action jumps to the next talk item",
         {"--say", "AT\\r", "-e", "OK/fine\\n", "-e", "OK/never/.", "--say", "AT\\r", "-e", "OK/second\\n/."},
         0,
         "fine\nsecond\n",
         "AT\rAT\r"},
        {"no match without action falls through",
         {"--say", "AT\\r", "-e", "NOPE/x", "-e", "OK/fell through\\n/."},
         0,
         "fell through\n",
         "AT\r"},
        {"plus goes on, minus jumps",
         {"--say", "AT\\r", "-e", "OK/a/+", "-e", "OK/b/-", "-e", "OK/c/."},
         0,
         "ab",
         "AT\r"},
        {"minus without match goes on", {"--say", "AT\\r", "-e", "NOPE/a/-", "-e", "OK/b/."}, 0, "b", "AT\r"},
        {"jumping skips whatever stands before the next talk item",
         {"--say", "AT\\r", "-e", "OK/x/-", "stray", "-e", "OK/y/.", "--say", "AT\\r"},
         0,
         "x",
         "AT\rAT\r"},
        {"empty talk string skips its checks",
         {"--say", "", "-e", "OK/x/.", "--say", "AT\\r", "-e", "OK/y/."},
         0,
         "y",
         "AT\r"},
        {"empty check goes on", {"--say", "AT\\r", "-e", "", "-e", "OK/z/."}, 0, "z", "AT\r"},
        {"usage example",
         {"--say", "ATD1\\r", "-e", "OK[\\r\\n]*(.*)[\\r\\n]*OK/XXX:\\t\\1/-", "-e",
          "NO CARRIER/XXX:\\tFAIL/-", "--say", "AT\\r", "-e", "OK/+ok/."},
         0,
         "XXX:\tFAIL+ok",
         "ATD1\rAT\r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every talk item sends AT (one sends ATD1 first): the modem answers again and again.
        std::vector<Exchange> script;
        // Searching backwards from position 0 can find the text only at the very start, which
        // makes this a prefix test. The dialling exchange has to come first, as the commands
        // arrive in that order.
        if (row.sent.rfind("ATD1\r", 0) == 0) {
            script.push_back(Answer("ATD1\r", {{0, "\r\nNO CARRIER\r\n"}}));
        }
        script.push_back(Answer("AT\r", {{0, "\r\nOK\r\n"}}));
        Line line(script, true);
        const RunResult r = RunTool(Join(line.Port(), row.talk));
        line.modem.Stop();
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
        // Compared as one string, so that a command sent twice, cut short or out of order shows as
        // well.
        EXPECT_EQ(line.modem.AllReceived(), row.sent);
    }
}

TEST(Verbose, EveryEndWithOneSaysWhyOnStandardError)
{
    // Standard output is compared too, because a reason must not end up among the messages: the
    // unknown action first prints x there and then gives its reason on standard error.
    struct Row {
        const char* name;
        std::vector<std::string> talk;  // after the port options and --verbose
        std::string out;
        std::string err;
    };
    // Reasons quote the arguments as typed, so 'ATZ\r' shows a backslash and an r. The text after
    // the bad expression is the C library's own wording and depends on it.
    const Row rows[] = {
        {"say without its value", {"--say"}, "", "modemchat: --say needs a value\n"},
        {"check without its value", {"--say", "AT\\r", "-e"}, "", "modemchat: -e needs a value\n"},
        {"stray word where a talk item must start",
         {"hello"},
         "",
         "modemchat: unexpected argument 'hello', a talk item starts with --say\n"},
        {"stray word after a talk item",
         {"--say", "AT\\r", "--bogus"},
         "",
         "modemchat: unexpected argument '--bogus', a talk item starts with --say\n"},
        {"expression that does not compile",
         {"--say", "AT\\r", "-e", "(OK/x/."},
         "",
         "modemchat: bad regular expression in '(OK/x/.': Unmatched ( or \\(\n"},
        {"unknown action",
         {"--say", "AT\\r", "-e", "OK/x\\n/?"},
         "x\n",
         "modemchat: unknown action '?' in 'OK/x\\n/?'\n"},
        {"no answer within the timeout",
         {"--say", "ATZ\\r", "-e", ".*/x/."},
         "",
         "modemchat: no answer to 'ATZ\\r' within 1 s\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // ATZ followed by a carriage return does not contain the expected "AT\r", so the last row
        // gets no answer and runs into the timeout of one second.
        Line line({Answer("AT\r", {{0, "\r\nOK\r\n"}})}, true);
        const RunResult r = RunTool(Join(Join(line.Port(1), {"--verbose"}), row.talk));
        line.modem.Stop();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

TEST(Verbose, OptionsAndPortsThatDoNotOpen)
{
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    // /dev/null can be opened, but asking it for terminal settings fails, hence the ioctl text. In
    // the last row "/nonexistent/" takes 13 of the 30 characters, which leaves 17 letters, a to q.
    const Row rows[] = {
        {{"--verbose", "-t"}, "modemchat: option -t needs a value\n"},
        {{"-p", "/nonexistent/ttyZ9", "--verbose", "-s"}, "modemchat: option -s needs a value\n"},
        {{"--verbose", "-p", "/nonexistent/ttyZ9"},
         "modemchat: cannot open /nonexistent/ttyZ9: open error (No such file or directory)\n"},
        {{"--verbose", "-p", "/dev/null", "--say", "AT\\r"},
         "modemchat: cannot open /dev/null: get/set settings error (Inappropriate ioctl for device)\n"},
        // The device path is cut to 30 characters, and the message names what was opened.
        {{"--verbose", "-p", "/nonexistent/abcdefghijklmnopqrstuvwxyz"},
         "modemchat: cannot open /nonexistent/abcdefghijklmnopq: open error (No such file or directory)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.back());
        const RunResult r = RunTool(row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
}

// The counterpart of the failures above: the option must stay silent when there is nothing to
// explain, so scripts can leave it on.
TEST(Verbose, ASuccessfulTalkSaysNothingMore)
{
    Line line({Answer("AT\r", {{0, "\r\nOK\r\n"}})}, true);
    const RunResult r = RunTool(Join(line.Port(1), {"--verbose", "--say", "AT\\r", "-e", "OK/ok\\n/."}));
    line.modem.Stop();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.err, "");
}

TEST(Version, PrintsTheProjectVersionAndEndsWithZero)
{
    const std::string expected = std::string("modemchat ") + EXPECTED_VERSION + "\n";
    // The second row has a port that does not exist and a talk item; --version has to end the run
    // before either matters.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--version"},
                                               {"-p", "/nonexistent/ttyZ9", "--version", "--say", "AT"},
                                               {"--verbose", "--version"}}) {
        SCOPED_TRACE(args.front());
        const RunResult r = RunTool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Answers, SignalQualityInSeveralSlowParts)
{
    // Parts 30 ms apart all belong to the answer; the reading goes on while they come.
    Line line({Answer("AT+CSQ\r", {{0, "\r\n+CS"}, {30, "Q: 23,"}, {30, "99\r\n"}, {30, "\r\nOK\r\n"}})});
    // [^O]*OK spans the line ends between the values and the final OK, so the match needs the last
    // part as well. With an answer cut short, the closing dot would end the talk with status 0 but
    // print nothing, which is why the output is what counts here.
    const RunResult r = RunTool(Join(
        line.Port(), {"--say", "AT+CSQ\\r", "-e", "[+]CSQ: ([0-9]+),([0-9]+)[^O]*OK/rssi=\\1 ber=\\2\\n/."}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "rssi=23 ber=99\n");
    EXPECT_EQ(line.modem.AllReceived(), "AT+CSQ\r");
}

TEST(Answers, APauseLongerThanALaterReadEndsTheAnswer)
{
    // 600 ms is below the timeout of one second for the first bytes but above the 100 ms a later
    // read waits.
    Line line({Answer("AT\r", {{0, "\r\nOK\r\n"}, {600, "LATE\r\n"}})});
    // The check for LATE comes first and has no action, so without a match the talk goes on to OK.
    // Had the late bytes been read, "late" would be printed instead.
    const RunResult r =
        RunTool(Join(line.Port(), {"--say", "AT\\r", "-e", "LATE/late", "-e", "OK/only ok/."}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "only ok");
}

TEST(Answers, SilenceEndsWithOneAfterTheTimeout)
{
    Line line({});
    // .* matches even an empty answer, so the empty output shows that the check was not run at
    // all: the missing answer ends the talk before it.
    const RunResult r = RunTool(Join(line.Port(1), {"--say", "AT\\r", "-e", ".*/x/."}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Only a lower bound: the full timeout must have been waited, while a busy machine may add to
    // it.
    EXPECT_GE(Ms(r.ended - r.started), 1000);
    EXPECT_EQ(line.modem.AllReceived(), "AT\r");
}

TEST(Answers, NoCarrier)
{
    // 200 ms would end an answer that had already begun, but here it falls into the wait for the
    // first bytes, for which the timeout of two seconds holds.
    Line line({Answer("ATD5551234;\r", {{200, "\r\nNO CARRIER\r\n"}})});
    const RunResult r = RunTool(Join(
        line.Port(2), {"--say", "ATD5551234;\\r", "-e", "CONNECT/up\\n/-", "-e", "NO CARRIER/down\\n/."}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "down\n");
}

TEST(Answers, ZeroBytesCutTheirReadButLaterReadsGoOn)
{
    // The s suffix keeps the zero bytes, at which a plain literal would end when turned into a
    // string. The first read gives AB, since CD stands behind a zero, the second gives nothing and
    // the third EF, together ABEF. The pauses of 20 ms keep the parts in separate reads.
    Line line({Answer("AT\r", {{0, "AB\0CD"s}, {20, "\0\0"s}, {20, "EF"}})});
    const RunResult r =
        RunTool(Join(line.Port(), {"--say", "AT\\r", "-e", "^ABEF$/clean\\n/.", "-e", ".*/[\\0]/."}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "clean\n");
}

TEST(Answers, OnlyZeroBytesStillCountAsAnAnswer)
{
    // To the checks this answer is an empty string, which ^$ matches. It still differs from
    // silence, which would end the talk with 1 before any check.
    Line line({Answer("AT\r", {{0, "\0\0"s}})});
    const RunResult r = RunTool(Join(line.Port(), {"--say", "AT\\r", "-e", "^$/empty/."}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "empty");
}

// ---- what goes out: escapes and delays ----------------------------------------------------

TEST(Sending, EscapesAreSentAsTheirBytes)
{
    Line line({Answer("\r", {{0, "OK"}})});
    // In the first token \x41 and \101 both give A, \q gives q, and the escaped backslash and
    // slash stand for themselves: ATAAq\/. The bare slash then separates and is not sent. In the
    // second token \x41 is still resolved, but \101 and \8 keep their backslash, as group
    // references would.
    const RunResult r =
        RunTool(Join(line.Port(), {"--say", "AT\\x41\\101\\q\\\\\\//x\\x41\\101\\8\\t\\r", "-e", "OK/ok/."}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok");
    EXPECT_EQ(line.modem.AllReceived(), "ATAAq\\/xA\\101\\8\t\r");
}

TEST(Sending, DelayTokensWaitBetweenWrites)
{
    // A and B are taken without a reply, since the tool reads an answer only after the last token;
    // OK is sent when C has come.
    Line line({Answer("A", {}), Answer("B", {}), Answer("C\r", {{0, "OK"}})});
    const RunResult r = RunTool(Join(line.Port(), {"--say", "A/d/B/m/C\\r", "-e", "OK/ok/."}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok");
    // The tokens d and m are waited for and not sent, and the slashes are gone too.
    EXPECT_EQ(line.modem.AllReceived(), "ABC\r");
    const auto log = line.modem.Log();
    EXPECT_GE(Ms(ArrivalOf(log, 'B') - ArrivalOf(log, 'A')), 800);  // 1 s, with room for a slow machine
    EXPECT_GE(Ms(ArrivalOf(log, 'C') - ArrivalOf(log, 'B')), 60);   // 100 ms
}

TEST(Sending, DelaysAtTheEndComeBeforeTheAnswerIsRead)
{
    // No carriage return is expected, as the talk string has none. The modem answers while the
    // tool is still in its delays, so the bytes must wait at the port and must not be thrown away
    // before the reading starts.
    Line line({Answer("AT", {{0, "OK"}})});
    const RunResult r = RunTool(Join(line.Port(), {"--say", "AT/d/m", "-e", "OK/ok\\n/."}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");
    // 1.1 s of delays, then the answer and one more (empty) read of 100 ms; without the
    // delays the tool would be done about 100 ms after the command.
    EXPECT_GE(Ms(r.ended - ArrivalOf(line.modem.Log(), 'A')), 1000);
}

TEST(Sending, ASingleSlashWritesOneEmptyTokenAndReads)
{
    struct Row {
        const char* talk;
        std::string out;
    };
    // A slash makes one empty token: nothing goes out, but the answer is read and checked. An
    // empty string makes no token at all, so the item is skipped together with its checks and the
    // run ends with 0 and no output.
    const Row rows[] = {{"/", "ring"}, {"", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.talk);
        // The modem has to speak unasked, because no command arrives in either row. Its 150 ms
        // between chunks are longer than a later read waits, so the answer comes to an end.
        Line line({Endless("", "RING\r\n", 150)});
        const RunResult r = RunTool(Join(line.Port(), {"--say", row.talk, "-e", "RING/ring/."}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(line.modem.AllReceived(), "");
    }
}

TEST(Sending, ALongCommandIsSentWholeOverSeveralWrites)
{
    // Far more than the line takes at once: the write comes back short and the rest follows.
    const std::string command = std::string(120000, 'A') + "\r";
    // Waiting for the carriage return alone makes OK come only after the last byte of the command.
    Line line({Answer("\r", {{0, "OK"}})});
    const RunResult r =
        RunTool(Join(line.Port(5), {"--say", std::string(120000, 'A') + "\\r", "-e", "OK/ok/."}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok");
    // Compared inside EXPECT_TRUE so that a failure prints a size and not 120001 bytes twice.
    EXPECT_TRUE(line.modem.AllReceived() == command)
        << "received " << line.modem.AllReceived().size() << " bytes";
}

TEST(Sending, ANegativeTimeoutFailsTheWrite)
{
    Line line({Answer("AT\r", {{0, "OK"}})});
    // The -1 follows -t and is therefore its value, not another option. No check is needed, as the
    // talk has to fail at the write, before a byte reaches the modem.
    const RunResult r = RunTool({"-p", line.pty.slave_path(), "-t", "-1", "--say", "AT\\r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(line.modem.AllReceived(), "");
}

// ---- line settings ------------------------------------------------------------------------

TEST(LineSettings, ReadBackWhileTheToolHoldsThePortAndRestoredAfter)
{
    // Data bits and parity are not among the expectations: a Linux pseudo-terminal stays at eight
    // bits without parity whatever is asked of it.
    struct Row {
        std::string setting;
        speed_t speed;
        bool two_stop_bits;
    };
    // A rate that is unknown (1234) or no number (abc) leaves 115200. In "57600,8,X,2" the parity
    // letter is passed over, yet the stop bits behind it still count. As the line starts with two
    // stop bits, the rows with false also show that the tool clears the flag.
    const Row rows[] = {
        {"9600", B9600, false},        {"9600,7,E,2", B9600, true},   {"1234", B115200, false},
        {"19200,8,N,2", B19200, true}, {"460800", B460800, false},    {"abc", B115200, false},
        {"300,5,O,1", B300, false},    {"57600,8,X,2", B57600, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.setting);
        Pty pty;
        const struct termios found = MakeCooked(pty);

        struct termios held {};
        // Declared after pty and held because its callback uses both: it is destroyed before them.
        SimModem modem(pty);
        Exchange ex = Answer("AT\r", {{0, "OK"}});
        // The arrival of AT shows that the tool has already set up the line, so its settings can
        // be copied at this moment. After the run only the restored ones would be left to see.
        ex.on_match = [&] { held = pty.Settings(); };
        modem.Play({ex});
        modem.Start();
        const RunResult r = RunTool(
            {"-p", pty.slave_path(), "-t", "2", "-s", row.setting, "--say", "AT\\r", "-e", "OK/ok/."});
        // Stopped before held is examined, since the callback that fills it belongs to the modem.
        modem.Stop();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ok");
        // ASSERT and not EXPECT: without a match held would still be all zero, and the comparisons
        // of c_oflag and c_lflag with zero would pass for no reason.
        ASSERT_EQ(modem.Matched(), 1u);

        EXPECT_EQ(cfgetospeed(&held), row.speed);
        EXPECT_EQ(cfgetispeed(&held), row.speed);
        EXPECT_EQ((held.c_cflag & CSTOPB) != 0, row.two_stop_bits);
        // This and the next lines describe a raw line: no translation of line ends, no echo, no
        // line editing and no signal characters, so bytes pass unchanged. CLOCAL ignores the modem
        // control lines and CREAD enables receiving.
        EXPECT_EQ(held.c_iflag, static_cast<tcflag_t>(IGNPAR));
        EXPECT_EQ(held.c_oflag, 0u);
        EXPECT_EQ(held.c_lflag, 0u);
        EXPECT_EQ(held.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_TRUE(ModemchatTest::SameSettings(pty.Settings(), found)) << "old settings put back";
    }
}

// ---- mended faults ------------------------------------------------------------------------

TEST(MendedFaults, ACommandIsNeverLostRightAfterItsWrite)
{
    // The port's queues used to be flushed right after each write, which could throw the
    // command away before the other side took it (and an answer that came quickly with it).
    constexpr int kRuns = 3;
    // Every item is one more chance to lose a command; three runs make 300 writes.
    constexpr int kItems = 100;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        Line line({Answer("AT\r", {{0, "\r\nOK\r\n"}})}, true);
        std::vector<std::string> args = line.Port(2);
        for (int i = 0; i < kItems; ++i) {
            // The minus action moves on to the next --say after a match, so each answered command
            // adds exactly one k. A lost command would run into the timeout and end the program
            // with 1.
            args.insert(args.end(), {"--say", "AT\\r", "-e", "OK/k/-"});
        }
        // Each item also waits out a last empty read of 100 ms, so a run takes ten seconds or more
        // even on a fast machine; hence the larger limit.
        const RunResult r = RunTool(args, "modemchat", milliseconds(300000));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(kItems, 'k'));
        std::string expected;
        for (int i = 0; i < kItems; ++i) {
            expected += "AT\r";
        }
        EXPECT_EQ(line.modem.AllReceived(), expected);
    }
}

TEST(MendedFaults, AModemThatNeverStopsSendingIsCutAtTheAnswerLimit)
{
    std::string chunk;
    for (char c = 'A'; c <= 'Z'; ++c) {
        chunk += c;
    }
    for (char c = '0'; c <= '9'; ++c) {
        chunk += c;  // 36 bytes, so 64 KiB ends mid-chunk
    }
    // With no pause between the chunks the answer cannot end by a silent read, so the size limit
    // has to end it.
    Line line({Endless("AT\r", chunk, 0)});
    // The anchors make the expression match only if the whole answer consists of the modem's
    // characters; \0 then prints all of it for the comparison below.
    const RunResult r = RunTool(Join(line.Port(1), {"--say", "AT\\r", "-e", "^[A-Z0-9]*$/\\0/."}),
                                "modemchat", milliseconds(60000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    std::string expected;
    // 1821 chunks make 65556 bytes, which are cut to 65536. The last chunk therefore ends after
    // its 16th character, P.
    while (expected.size() < 64 * 1024) {
        expected += chunk;
    }
    expected.resize(64 * 1024);
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected) << "the answer is the first 64 KiB the modem sent";
    EXPECT_LT(Ms(r.ended - r.started), 20000);
}

TEST(MendedFaults, AModemThatKeepsTricklingIsCutAtTheReadingTime)
{
    // 20 ms is shorter than a later read waits, so no pause ends the answer. At no more than 50
    // bytes a second the size limit is over twenty minutes away, which leaves the total reading
    // time as the only end.
    Line line({Endless("AT\r", "x", 20)});
    const RunResult r = RunTool(Join(line.Port(1), {"--say", "AT\\r", "-e", "^x+$/done/."}), "modemchat",
                                milliseconds(60000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "done");
    // Reading stops after twice the timeout; generous for a loaded machine.
    EXPECT_GE(Ms(r.ended - r.started), 1000);
    EXPECT_LT(Ms(r.ended - r.started), 15000);
}

TEST(MendedFaults, AReaderOfStandardOutputThatHasGoneDoesNotKillTheTool)
{
    // Printing a check message used to end the tool by SIGPIPE: the caller saw a signal in
    // place of 0 or 1, and the port kept the tool's settings.
    struct Row {
        const char* name;
        std::vector<std::string> talk;
        int status;
    };
    // What is printed is lost, so the rows are told apart by the status. In the second row the 1
    // must come from the malformed check; the failed print before it does not count as an error.
    const Row rows[] = {
        {"messages, then the talk ends", {"--say", "AT\\r", "-e", "OK/ok\\n/+", "-e", "OK/again/."}, 0},
        {"a message, then a malformed check", {"--say", "AT\\r", "-e", "OK/ok/+", "-e", "(OK/x/."}, 1},
        {"a message, then the next talk item",
         {"--say", "AT\\r", "-e", "OK/first/-", "--say", "AT\\r", "-e", "OK/second/."},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pty pty;
        const struct termios found = MakeCooked(pty);
        SimModem modem(pty);
        modem.Play({Answer("AT\r", {{0, "\r\nOK\r\n"}})}, true);
        modem.Start();
        ModemchatTest::RunOptions options;
        options.stdout_reader_gone = true;
        const RunResult r =
            RunTool(Join({"-p", pty.slave_path(), "-t", "2"}, row.talk), "modemchat", kRunLimit, options);
        modem.Stop();
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, "");
        // Only asks that a command came through, as the number of commands differs between the
        // rows.
        EXPECT_NE(modem.AllReceived().find("AT\r"), std::string::npos);
        EXPECT_TRUE(ModemchatTest::SameSettings(pty.Settings(), found)) << "old settings put back";
    }
    // The usage text is printed without opening a port, so it is tried separately; losing it must
    // not change the status 0 either.
    ModemchatTest::RunOptions options;
    options.stdout_reader_gone = true;
    EXPECT_EQ(RunTool({"--help"}, "modemchat", kRunLimit, options).status, 0);
}

TEST(MendedFaults, ATerminatingSignalMidTalkPutsTheLineBack)
{
    struct Row {
        const char* name;
        int signal_number;
        const char* talk;  // the modem never answers; the signal comes when AT arrives
    };
    // The last row has eight delays of a second each behind the command, so the signal arrives
    // while the tool sleeps and not while it waits for bytes.
    const Row rows[] = {
        {"SIGTERM while waiting for the answer", SIGTERM, "AT\\r"},
        {"SIGINT while waiting for the answer", SIGINT, "AT\\r"},
        {"SIGHUP while waiting for the answer", SIGHUP, "AT\\r"},
        {"SIGTERM inside a delay", SIGTERM, "AT\\r/d/d/d/d/d/d/d/d"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pty pty;
        const struct termios found = MakeCooked(pty);
        // Set from outside the modem's callback and read inside it, hence atomic; 0 means that the
        // program has not been started yet.
        std::atomic<int> pid{0};
        struct termios held {};
        SimModem modem(pty);
        Exchange ex = Answer("AT\r", {});
        ex.on_match = [&] {
            // Copied before the signal is sent, because the tool's handler puts the old settings
            // back.
            held = pty.Settings();
            // The tool is running by now; its id is stored right after it started.
            const auto give_up = Clock::now() + std::chrono::seconds(10);
            while (pid.load() == 0 && Clock::now() < give_up) {
                std::this_thread::sleep_for(milliseconds(1));
            }
            // kill with an id of 0 would signal the test's own process group. If the wait ran out
            // no signal is sent, and the status comparison below fails instead.
            if (pid.load() > 0) {
                kill(pid.load(), row.signal_number);
            }
        };
        modem.Play({ex});
        modem.Start();
        ModemchatTest::RunOptions options;
        options.pid = &pid;
        // The 20 s timeout lies above the 15 s allowed below, so a tool that let the talk run out
        // would be noticed by its duration.
        const RunResult r = RunTool({"-p", pty.slave_path(), "-t", "20", "--say", row.talk, "-e", "OK/ok/."},
                                    "modemchat", kRunLimit, options);
        modem.Stop();
        ASSERT_EQ(modem.Matched(), 1u);
        // The handler restores the port and then raises the same signal again with its default
        // action, so the caller sees a death by signal and not an exit code of 1.
        EXPECT_EQ(r.status, -row.signal_number) << "ended by the signal, as its sender expects";
        EXPECT_LT(Ms(r.ended - r.started), 15000) << "did not wait for the talk to end";
        EXPECT_EQ(held.c_lflag, 0u) << "the tool had the line raw";
        EXPECT_TRUE(ModemchatTest::SameSettings(pty.Settings(), found)) << "old settings put back";
    }
}

}  // namespace
