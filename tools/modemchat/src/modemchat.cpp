#include "modemchat.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "check.h"
#include "options.h"
#include "talk.h"
#include "tokenizer.h"

namespace modemchat {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

bool Is(const char* arg, const char* name)
{
    return std::strcmp(arg, name) == 0;
}

int SkipToNextSay(int argc, char** argv, int i)
{
    while (i < argc && !Is(argv[i], "--say"))
        ++i;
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
    if (text.empty())
        return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::clearerr(stdout);
}

extern "C" void OnTerminatingSignal(int signal_number)
{
    SerialRestoreForExit();
    // The handler was installed with SA_RESETHAND and the signal is blocked while it runs:
    // once it returns, the signal ends the program with its default action.
    raise(signal_number);
}

// The talk part from argv[i] on.
int Talk(SerialPort* port, int argc, char** argv, int i, int timeout_ms)
{
    std::string answer;
    for (;;) {
        if (i >= argc)
            return kExitOk;
        // A talk item must start here; anything else (a misspelt option, a stray word) is an error.
        if (!Is(argv[i], "--say") || i + 1 >= argc)
            return kExitFailure;
        const std::vector<std::string> tokens = SplitTalkText(argv[i + 1]);
        i += 2;
        if (tokens.empty()) {
            i = SkipToNextSay(argc, argv, i);
            continue;
        }
        if (!SendTalkTokens(port, tokens, timeout_ms))
            return kExitFailure;
        if (!ReadAnswer(port, timeout_ms, &answer))
            return kExitFailure;

        while (i < argc && !Is(argv[i], "--say")) {
            if (!Is(argv[i], "-e") || i + 1 >= argc)
                return kExitFailure;
            std::string message;
            const CheckResult result = RunCheck(argv[i + 1], answer, &message);
            Print(message);
            i += 2;
            if (result == CheckResult::kError)
                return kExitFailure;
            if (result == CheckResult::kEndTalk)
                return kExitOk;
            if (result == CheckResult::kNextTalk)
                i = SkipToNextSay(argc, argv, i);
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
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&restore.sa_mask, s);
    restore.sa_flags = SA_RESETHAND;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        // A signal the caller had us ignore stays ignored (as a shell's background job expects).
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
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
    case OptionsOutcome::kMissingValue:
        return kExitFailure;
    case OptionsOutcome::kTalk:
        break;
    }

    SerialPort* port = SerialCreate(system);
    if (port == nullptr)
        return kExitFailure;
    SerialSetDevice(port, options.device.c_str());
    if (SerialOpen(port) != kSerialOk) {
        SerialRelease(port);
        return kExitFailure;
    }
    ApplyLineSettings(port, options);
    SerialFlush(port);

    int status = kExitFailure;
    try {
        status = Talk(port, argc, argv, talk_start, TimeoutMs(options.timeout_s));
    } catch (const std::exception&) {
        // Out of memory: still a way out that puts the port back.
        status = kExitFailure;
    }
    SerialRelease(port);
    return status;
}

}  // namespace modemchat
