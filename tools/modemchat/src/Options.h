// Command line of modemchat: the port options in front of the talk part, and the usage text.
#pragma once

#include <string>

namespace Modemchat {

struct Options {
    std::string device = "/dev/ttyUSB1";
    int baud = 115200;
    int data_bits = 8;
    char parity = 'N';  // 'N' none, 'O' odd, 'E' even; any other letter leaves the port as opened
    int stop_bits = 1;
    int timeout_s = 3;
    bool verbose = false;  // --verbose: say on standard error why the run fails
};

enum class OptionsOutcome { kTalk, kHelp, kVersion, kMissingValue };

// Reads the options from argv[1] on (each with its value in the next argument, in any order)
// and stops at the first argument that is none of them; `*talk_start` is its index. For
// kMissingValue, `*talk_start` is the index of the option that lacks its value.
OptionsOutcome ParseOptions(int argc, char** argv, Options* options, int* talk_start);

// Reads "<baud>[,<data bits>,<parity letter>,<stop bits>]" the way sscanf reads
// "%d,%d,%c,%d": every field up to the first one that does not parse is taken, the rest
// keep their values.
void ParseBaudSetting(const char* text, Options* options);

// Reads a leading decimal integer the way "%d" does (blanks, sign, digits; trailing text
// ignored), saturating at the int range. False when there is no number.
bool ScanDecimal(const char** cursor, int* value);

// The text of --version: the program's name and the project's version.
std::string VersionText();

// The usage text, with `program` (the invocation name) in its second line.
std::string UsageText(const char* program);

}  // namespace Modemchat
