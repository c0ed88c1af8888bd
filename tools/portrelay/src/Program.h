// The whole program behind main(), callable in-process by tests.
#pragma once

#include <cstddef>
#include <string>

#include "Relay.h"

namespace Portrelay {

// Settings the command line does not reach, for tests that run the program
// in-process.
struct ProgramHooks {
    std::string procRoot = "/proc/sys/";  // where the reverse-path filter files live
    bool useSplice = true;
    size_t udpQueueBudget = kUdpQueueBudget;
    int tcpLingerMs = kTcpLingerMs;
    int udpReportIntervalMs = kUdpReportIntervalMs;
};

int RunProgram(int argc, char** argv, const ProgramHooks& hooks = ProgramHooks());

}  // namespace Portrelay
