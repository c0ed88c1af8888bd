/*
 * Turns the command line into an Options record and finds where the talk part begins. ParseOptions
 * walks the arguments in order, handing the -s value to ParseBaudSetting and the -t value to
 * ScanDecimal, which ParseBaudSetting also uses for its numbers. Text that does not parse is no
 * error here: the field keeps the value it had. The version and usage texts are only built as
 * strings, and printing them is left to the caller.
 */
#include "Options.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace Modemchat {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// On false neither `*cursor` nor `*value` has been written, so callers keep their position and
// their defaults. A blank after the sign counts as no number.
bool ScanDecimal(const char** cursor, int* value)
{
    const char* p = *cursor;
    while (IsBlank(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        // Stops growing once past INT_MAX + 1, so the largest value reached is 21474836489, well
        // inside int64_t; further digits are only skipped. The + 1 lets "-2147483648" through
        // exactly, while "99999999999" is clamped to 2147483647 below.
        if (magnitude <= int64_t{INT_MAX} + 1) {
            magnitude = magnitude * 10 + (*p - '0');
        }
        ++p;
    }
    int64_t signed_value = negative ? -magnitude : magnitude;
    if (signed_value > INT_MAX) {
        signed_value = INT_MAX;
    }
    if (signed_value < INT_MIN) {
        signed_value = INT_MIN;
    }
    *value = static_cast<int>(signed_value);
    *cursor = p;
    return true;
}

// "9600,7" sets baud 9600 and 7 data bits, and leaves parity and stop bits alone.
void ParseBaudSetting(const char* text, Options* options)
{
    const char* p = text;
    int number = 0;
    if (!ScanDecimal(&p, &number)) {
        return;
    }
    options->baud = number;
    // At the end of the text this steps past the terminator, which is harmless only because the
    // function returns without reading `p` again.
    if (*p++ != ',') {
        return;
    }
    if (!ScanDecimal(&p, &number)) {
        return;
    }
    options->data_bits = number;
    if (*p++ != ',') {
        return;
    }
    // Keeps the terminator from being taken as the parity letter, after which the next read would
    // lie beyond the string.
    if (*p == '\0') {
        return;
    }
    // Blanks are not skipped here, unlike before numbers: "9600,8, N,1" stores a space as parity,
    // then meets 'N' instead of a comma and stops.
    options->parity = *p++;
    if (*p++ != ',') {
        return;
    }
    if (!ScanDecimal(&p, &number)) {
        return;
    }
    options->stop_bits = number;
}

OptionsOutcome ParseOptions(int argc, char** argv, Options* options, int* talk_start)
{
    int i = 1;
    while (i < argc) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0) {
            // Returns at once without setting `*talk_start`; options already read stay applied.
            return OptionsOutcome::kHelp;
        }
        if (std::strcmp(arg, "--version") == 0) {
            return OptionsOutcome::kVersion;
        }
        if (std::strcmp(arg, "--verbose") == 0) {
            options->verbose = true;
            ++i;
            continue;
        }
        const bool is_option =
            std::strcmp(arg, "-p") == 0 || std::strcmp(arg, "-s") == 0 || std::strcmp(arg, "-t") == 0;
        if (!is_option) {
            break;
        }
        if (i + 1 >= argc) {
            *talk_start = i;
            return OptionsOutcome::kMissingValue;
        }
        // The value is taken whatever it looks like, so "-p --help" names a device "--help". When
        // an option is repeated, the later usable value wins.
        const char* value = argv[i + 1];
        // The second character is enough to tell them apart, as `arg` is known to be -p, -s or -t.
        if (arg[1] == 'p') {
            options->device = value;
        } else if (arg[1] == 's') {
            ParseBaudSetting(value, options);
        } else {
            const char* p = value;
            int seconds = 0;
            if (ScanDecimal(&p, &seconds)) {
                options->timeout_s = seconds;
            }
        }
        i += 2;
    }
    *talk_start = i;
    return OptionsOutcome::kTalk;
}

std::string VersionText()
{
    return std::string("modemchat ") + VESPER_VERSION_TEXT + "\n";
}

std::string UsageText(const char* program)
{
    std::string text = "Usage:\n  ";
    text += program;
    text += " [-p <serial-port>] [-s <baud-setting aka 115200,8,N,1>] [-t <timeout>]"
            " [--say <talk string>] [-e <check express> ...] ...\n\n";
    // Backslashes are doubled so that the user sees the escapes as they are typed, such as \r, and
    // not the control characters.
    static const char* const kLines[] = {
        "  serial-port:    The serial port device. Default is /dev/ttyUSB1",
        "  baud-setting:   <Baud rate>[,<data-bits>,<parity-bit>,<stop-bit>], default 115200,8,N,1",
        "  timeout:        The reading timeout in seconds. default is 3 seconds.",
        "  talk string:    The 'AT' talking string, can using \\r,\\n,\\t,\\\\,\\/,\\0oo,\\xXX characters",
        "                  Using '/d' to delay 1 seconds, and /m to delay 100 milliseconds.",
        "  check express:  regular-express/print-message/+|-|.",
        "                  regular-express : Using a standard regular express, including \\r,\\n,\\t, ... ",
        "                  print-message : Your message, which \\0, \\1, \\2, ... is regular matchs item.",
        "                  + : Check next '-e' item not-care current match or not.",
        "                  - : Jump to next '--say' item if current matched.",
        "                  . : Terminate talk if current matched.",
        "",
        "  You can using more --say and -e items.",
        // One line, written in two pieces.
        ("  eg. modemchat --say \"AT+XXX\" -e \"OK[\\r\\n]*(.*)[\\r\\n]*OK/XXX:\\t\\1/-\""
         " -e \"NO CARRIER/XXX:\\tFAIL/-\" --say \"AT+OTHER\""),
    };
    for (const char* line : kLines) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace Modemchat
