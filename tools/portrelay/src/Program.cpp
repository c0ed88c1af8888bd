#include "Program.h"

#include <csignal>
#include <cstdio>

#include "Output.h"
#include "Relay.h"
#include "Settings.h"
#include "Startup.h"

namespace Portrelay {

int RunProgram(int argc, char** argv, const ProgramHooks& hooks)
{
    // A peer that goes away must end its connection, not the program.
    std::signal(SIGPIPE, SIG_IGN);

    Settings settings;
    settings.useSplice = hooks.useSplice;
    switch (ParseCommandLine(argc, argv, settings, stdout, stderr)) {
    case ParseResult::ExitSuccess:
        return 0;
    case ParseResult::ExitFailure:
        return 1;
    case ParseResult::Run:
        break;
    }

    if (HasOutgoingInterface(settings.over)) {
        DisableReversePathFilter(settings.over, hooks.procRoot);
    }

    RelayOptions options;
    if (!ResolveTarget(settings.target, options.target, stdout, stderr)) {
        std::fflush(stdout);
        std::fprintf(stderr, "Bad target address or address resolve failed!\n");
        return 1;
    }
    const int service = OpenServiceSocket(settings.listen, settings, stdout, stderr);
    if (service < 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "Service start failed!\n");
        return 1;
    }
    options.over = HasOutgoingInterface(settings.over) ? settings.over : std::string();
    options.packetSize = settings.packetSize;
    options.recvBuffer = settings.recvBuffer;
    options.sendBuffer = settings.sendBuffer;
    options.useSplice = settings.useSplice;
    options.udpQueueBudget = hooks.udpQueueBudget;
    options.tcpLingerMs = hooks.tcpLingerMs;
    options.udpReportIntervalMs = hooks.udpReportIntervalMs;
    // From here on nothing may wait for a reader of the output.
    DivertUnreadableOutput();
    const int status =
        settings.mode == Mode::Tcp ? RunTcpRelay(service, options) : RunUdpRelay(service, options);
    FlushOutput();
    return status;
}

}  // namespace Portrelay
