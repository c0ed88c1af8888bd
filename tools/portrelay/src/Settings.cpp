#include "Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Portrelay {

const char* const modeNames[2] = {"TCP", "UDP"};

void PrintUsage(FILE* out, const char* argv0)
{
    std::fprintf(out, "Usage:\n");
    std::fprintf(out,
                 "  %s [--tcp|--udp] --listen <listen-addr:port> --to <target-addr:port> "
                 "[--over <over-interface-name>]\n",
                 argv0);
    std::fprintf(out, "         [--psize <packet-size>] [--rbuf <n,in KB>] [--wbuf <n, in KB>]\n");
    std::fprintf(out, "\n");
}

bool ReadAutoBaseInteger(const std::string& text, long long& value)
{
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno == ERANGE) {
        return false;
    }
    value = v;  // nothing read gives 0, which every caller refuses anyway
    return true;
}

namespace {

// The text stays unparsed until the scan ends, so when an option is repeated only its last value
// is checked. Limits are in KB, the target in bytes.
struct SizeOption {
    const char* name;
    bool given = false;
    std::string text;
    long long minKb;
    long long maxKb;
    int* target;
};

// Applies one size option: n KB within range, else the default stays.
void ApplySize(const SizeOption& opt, FILE* out)
{
    if (!opt.given) {
        return;
    }
    long long kb = 0;
    if (!ReadAutoBaseInteger(opt.text, kb) || kb < opt.minKb || kb > opt.maxKb) {
        std::fprintf(out, "WARNING: Invalid or out of range for '%s'\n", opt.name);
        return;
    }
    *opt.target = static_cast<int>(kb * 1024);
}

}  // namespace

ParseResult ParseCommandLine(int argc, char** argv, Settings& settings, FILE* out, FILE* err)
{
    const char* argv0 = argc > 0 && argv[0] ? argv[0] : "portrelay";
    SizeOption psize{"--psize", false, {}, 1, 128, &settings.packetSize};
    SizeOption rbuf{"--rbuf", false, {}, 1, 1024, &settings.recvBuffer};
    SizeOption wbuf{"--wbuf", false, {}, 1, 1024, &settings.sendBuffer};

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tcp") {
            settings.mode = Mode::Tcp;
            continue;
        }
        if (arg == "--udp") {
            settings.mode = Mode::Udp;
            continue;
        }
        if (arg == "--help") {
            PrintUsage(out, argv0);
            return ParseResult::ExitSuccess;
        }
        if (arg == "--version") {
            std::fprintf(out, "portrelay %s\n", VESPER_VERSION_TEXT);
            return ParseResult::ExitSuccess;
        }
        std::string* value = nullptr;
        bool* given = nullptr;
        if (arg == "--listen") {
            value = &settings.listen;
            given = &settings.hasListen;
        } else if (arg == "--to") {
            value = &settings.target;
            given = &settings.hasTarget;
        } else if (arg == "--over") {
            value = &settings.over;
        } else if (arg == "--psize") {
            value = &psize.text;
            given = &psize.given;
        } else if (arg == "--rbuf") {
            value = &rbuf.text;
            given = &rbuf.given;
        } else if (arg == "--wbuf") {
            value = &wbuf.text;
            given = &wbuf.given;
        } else {
            std::fprintf(err, "Unknown option %s\n", arg.c_str());
            std::fflush(err);
            PrintUsage(out, argv0);
            return ParseResult::ExitFailure;
        }
        if (i + 1 >= argc) {
            std::fprintf(err, "Invalid argument(s).\n\n");
            std::fflush(err);
            PrintUsage(out, argv0);
            return ParseResult::ExitFailure;
        }
        // The next argument is the value, whatever it looks like.
        *value = argv[++i];
        if (given) {
            *given = true;
        }
    }

    if (!settings.hasListen || !settings.hasTarget) {
        std::fprintf(err, "Invalid listen address or target address!\n");
        return ParseResult::ExitFailure;
    }

    ApplySize(psize, out);
    ApplySize(rbuf, out);
    ApplySize(wbuf, out);
    return ParseResult::Run;
}

}  // namespace Portrelay
