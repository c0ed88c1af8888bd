// libFuzzer target: portrelay's command line as whoever starts the program writes it, read
// the way the program reads it: the options, the listen and target texts cut into host and
// port, the port numbers, and the outgoing interface's name put into the paths of the
// reverse-path filter (below a scratch folder standing in for /proc/sys/).
//
// Input: the arguments, each ended by a zero byte. Any failed check aborts, so that
// libFuzzer keeps the input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Settings.h"
#include "Startup.h"
#include "vesper_testsupport/FuzzCheck.h"
#include "vesper_testsupport/ReadFile.h"

using namespace Portrelay;
using VesperTest::FuzzCheck;

namespace {

// A stand-in of /proc/sys/ with the files the filter writes, one interface ("eth0"), and a
// file of the same name one and two folders above an interface's, which no name may reach.
struct ProcTree {
    std::string root;
    std::vector<std::string> outside;

    ProcTree()
    {
        root = "/tmp/portrelay_fuzz_" + std::to_string(::getpid()) + "/";
        const std::string conf = root + "net/ipv4/conf/";
        for (const std::string& dir :
             {root, root + "net/", root + "net/ipv4/", conf, conf + "all/", conf + "eth0/"}) {
            ::mkdir(dir.c_str(), 0700);
        }
        outside = {root + "net/ipv4/rp_filter", conf + "rp_filter"};
        Reset();
    }
    ~ProcTree()
    {
        const std::string conf = root + "net/ipv4/conf/";
        for (const std::string& path : outside) {
            std::remove(path.c_str());
        }
        for (const std::string& path : {conf + "all/rp_filter", conf + "eth0/rp_filter", conf + "all",
                                        conf + "eth0", conf, root + "net/ipv4", root + "net", root}) {
            std::remove(path.c_str());
        }
    }
    ProcTree(const ProcTree&) = delete;
    ProcTree& operator=(const ProcTree&) = delete;
    static void Write(const std::string& path, const char* text) { std::ofstream(path) << text; }
    void Reset() const
    {
        for (const std::string& path : outside) {
            Write(path, "1");
        }
        Write(root + "net/ipv4/conf/all/rp_filter", "1");
        Write(root + "net/ipv4/conf/eth0/rp_filter", "1");
    }
};

FILE* Sink()
{
    static FILE* sink = std::fopen("/dev/null", "w");
    return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const ProcTree proc;
    std::vector<std::string> args{"portrelay"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) {
        args.push_back(current);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    Settings settings;
    const ParseResult result =
        ParseCommandLine(static_cast<int>(args.size()), argv.data(), settings, Sink(), Sink());
    if (result != ParseResult::Run) {
        return 0;
    }
    FuzzCheck(settings.hasListen && settings.hasTarget, "a run without both addresses");
    FuzzCheck(settings.packetSize >= 1024 && settings.packetSize <= 128 * 1024, "packet size out of range");
    FuzzCheck(settings.recvBuffer >= 1024 && settings.recvBuffer <= 1024 * 1024,
              "receive buffer out of range");
    FuzzCheck(settings.sendBuffer >= 1024 && settings.sendBuffer <= 1024 * 1024, "send buffer out of range");

    for (const std::string* text : {&settings.listen, &settings.target}) {
        const HostPort parts = SplitHostPort(*text);
        FuzzCheck(parts.hasHost || !parts.hasPort, "a port without a host");
        FuzzCheck(parts.host.find(':') == std::string::npos && parts.port.find(':') == std::string::npos,
                  "a part holds the separator");
        FuzzCheck(parts.host.size() + parts.port.size() <= text->size(),
                  "the parts are longer than the text");
        uint16_t port = 0;
        if (ReadPort(parts.port, port)) {
            FuzzCheck(port >= 1, "port 0 accepted");
        }
    }

    if (HasOutgoingInterface(settings.over)) {
        DisableReversePathFilter(settings.over, proc.root);
        FuzzCheck(VesperTest::ReadFile(proc.root + "net/ipv4/conf/all/rp_filter") == "0",
                  "the filter of all is still on");
        for (const std::string& path : proc.outside) {
            FuzzCheck(VesperTest::ReadFile(path) == "1",
                      "an interface name reached a file outside its folder");
        }
        proc.Reset();
    }
    return 0;
}
