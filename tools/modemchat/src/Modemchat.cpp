#include "Modemchat.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "Check.h"
#include "Options.h"
#include "Talk.h"
#include "Tokenizer.h"

namespace Modemchat {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

bool Is(const char* arg, const char* name)
{
    return std::strcmp(arg, name) == 0;
}

int SkipToNextSay(int argc, char** argv, int i)
{
    while (i < argc && !Is(argv[i], "--say")) {
        ++i;
    }
    return i;
}

void ApplyLineSettings(SerialPort* port, const Options& options)
{
    // A setting the port refuses is not an error: the port keeps what it had.
    SerialSetBaud(port, options.baud);
    SerialSetDataBits(port, options.data_bits);
    SerialSetStopBits(port, options.stop_bits);
    switch (options.parity) {
    case 'N':
        SerialSetParity(port, kParityNone);
        break;
    case 'O':
        SerialSetParity(port, kParityOdd);
        break;
    case 'E':
        SerialSetParity(port, kParityEven);
        break;
    default:
        break;
    }
}

// A failed write (the reader has gone: EPIPE, SIGPIPE being ignored) is not an error of
// the talk; the message is lost and the talk goes on.
void Print(const std::string& text)
{
    if (text.empty()) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::clearerr(stdout);
}

// Why the run ends with status 1, on standard error, when --verbose asked for it.
class Reasons {
public:
    explicit Reasons(bool verbose) : m_verbose(verbose) {}
    int Fail(const std::string& why) const
    {
        // Written in pieces: nothing here allocates, so it serves when memory ran out too.
        if (m_verbose) {
            std::fputs("modemchat: ", stderr);
            std::fwrite(why.data(), 1, why.size(), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
        return kExitFailure;
    }

private:
    bool m_verbose;
};

// The device's words for a failed open: the port layer's name, and the system's reason
// when there is one.
std::string OpenFailure(int code, int error)
{
    std::string text = SerialErrorText(code);
    if (error != 0) {
        text += std::string(" (") + std::strerror(error) + ")";
    }
    return text;
}

extern "C" void OnTerminatingSignal(int signal_number)
{
    SerialRestoreForExit();
    // The handler was installed with SA_RESETHAND and the signal is blocked while it runs:
    // once it returns, the signal ends the program with its default action.
    raise(signal_number);
}

std::string UnexpectedArgument(const char* arg)
{
    return std::string("unexpected argument '") + arg + "', a talk item starts with --say";
}

// The talk part from argv[i] on.
int Talk(SerialPort* port, int argc, char** argv, int i, const Options& options, const Reasons& reasons)
{
    const int timeout_ms = TimeoutMs(options.timeout_s);
    std::string answer;
    for (;;) {
        if (i >= argc) {
            return kExitOk;
        }
        // A talk item must start here; anything else (a misspelt option, a stray word) is an error.
        if (!Is(argv[i], "--say")) {
            return reasons.Fail(UnexpectedArgument(argv[i]));
        }
        if (i + 1 >= argc) {
            return reasons.Fail("--say needs a value");
        }
        const char* said = argv[i + 1];
        const std::vector<std::string> tokens = SplitTalkText(said);
        i += 2;
        if (tokens.empty()) {
            i = SkipToNextSay(argc, argv, i);
            continue;
        }
        std::string why;
        if (!SendTalkTokens(port, tokens, timeout_ms, &why)) {
            return reasons.Fail(std::string("cannot write '") + said + "' to " + port->device + ": " + why);
        }
        if (!ReadAnswer(port, timeout_ms, &answer)) {
            return reasons.Fail(std::string("no answer to '") + said + "' within " +
                                std::to_string(options.timeout_s) + " s");
        }

        while (i < argc && !Is(argv[i], "--say")) {
            if (!Is(argv[i], "-e")) {
                return reasons.Fail(UnexpectedArgument(argv[i]));
            }
            if (i + 1 >= argc) {
                return reasons.Fail("-e needs a value");
            }
            std::string message;
            const CheckResult result = RunCheck(argv[i + 1], answer, &message, &why);
            Print(message);
            i += 2;
            if (result == CheckResult::kError) {
                return reasons.Fail(why);
            }
            if (result == CheckResult::kEndTalk) {
                return kExitOk;
            }
            if (result == CheckResult::kNextTalk) {
                i = SkipToNextSay(argc, argv, i);
            }
        }
    }
}

}  // namespace

void InstallSignalHandling()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction restore {};
    restore.sa_handler = &OnTerminatingSignal;
    sigemptyset(&restore.sa_mask);
    // One handler at a time: the others wait until the first has put the port back.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&restore.sa_mask, s);
    }
    restore.sa_flags = SA_RESETHAND;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        // A signal the caller had us ignore stays ignored (as a shell's background job expects).
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(s, &restore, nullptr);
    }
}

int ModemChatMain(int argc, char** argv, SerialSystem& system)
{
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "modemchat";
    Options options;
    int talk_start = argc;
    switch (ParseOptions(argc, argv, &options, &talk_start)) {
    case OptionsOutcome::kHelp:
        Print(UsageText(program));
        return kExitOk;
    case OptionsOutcome::kVersion:
        Print(VersionText());
        return kExitOk;
    case OptionsOutcome::kMissingValue:
        return Reasons(options.verbose).Fail(std::string("option ") + argv[talk_start] + " needs a value");
    case OptionsOutcome::kTalk:
        break;
    }
    const Reasons reasons(options.verbose);

    SerialPort* port = SerialCreate(system);
    if (port == nullptr) {
        return reasons.Fail("out of memory");
    }
    SerialSetDevice(port, options.device.c_str());
    errno = 0;
    const int opened = SerialOpen(port);
    if (opened != kSerialOk) {
        const int error = errno;
        const std::string device = port->device;
        SerialRelease(port);
        return reasons.Fail("cannot open " + device + ": " + OpenFailure(opened, error));
    }
    ApplyLineSettings(port, options);
    SerialFlush(port);

    int status = kExitFailure;
    try {
        status = Talk(port, argc, argv, talk_start, options, reasons);
    } catch (const std::exception&) {
        // Out of memory: still a way out that puts the port back.
        status = reasons.Fail("out of memory");
    }
    SerialRelease(port);
    return status;
}

}  // namespace Modemchat
