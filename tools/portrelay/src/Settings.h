// Command line of portrelay: the settings it selects and the start-up texts it prints.
#pragma once

#include <cstdio>
#include <string>

namespace Portrelay {

enum class Mode { Tcp = 0, Udp = 1 };

// Mode names as they appear in log lines, indexed by the mode.
extern const char* const modeNames[2];

inline const char* ModeName(Mode mode)
{
    return modeNames[static_cast<int>(mode)];
}

struct Settings {
    Mode mode = Mode::Tcp;
    bool hasListen = false;
    std::string listen;  // "<addr|*>:<port>"
    bool hasTarget = false;
    std::string target;  // "<host|addr>:<port>"
    std::string over;    // outgoing interface; empty when none
    int packetSize = 65536;
    int recvBuffer = 262144;
    int sendBuffer = 262144;
    // Not reachable from the command line: lets tests run the plain copy path.
    bool useSplice = true;
};

enum class ParseResult { Run, ExitSuccess, ExitFailure };

// Scans argv, fills `settings` and prints the texts of a refused command line
// (usage on `out`, errors on `err`). Size warnings go to `out`.
ParseResult ParseCommandLine(int argc, char** argv, Settings& settings, FILE* out, FILE* err);

void PrintUsage(FILE* out, const char* argv0);

// Reads an integer the way the command line does: automatic base (0x.. hex,
// leading 0 octal, else decimal), trailing text ignored. Returns false only when
// nothing could be read or the value does not fit a long long.
bool ReadAutoBaseInteger(const std::string& text, long long& value);

// The outgoing interface as named on the command line, or empty for none.
inline bool HasOutgoingInterface(const std::string& over)
{
    return !over.empty() && over != "*";
}

}  // namespace Portrelay
