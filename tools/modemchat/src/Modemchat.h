// The modemchat program: options, then the talk part walked once from left to right.
#pragma once

#include "SerialPort.h"

namespace Modemchat {

// Exit status: 0 when the talk part was used up, a check ended the talk, or on --help;
// 1 on any failure (nothing is printed then). The port goes through `system`.
int ModemChatMain(int argc, char** argv, SerialSystem& system);

// The program's signal handling, set up once at the start of main:
// - SIGPIPE is ignored: a reader of standard output that has gone away makes the check
//   messages fail to print, which is not an error of the talk (the exit status stays what
//   the talk decides);
// - SIGTERM, SIGINT and SIGHUP put the port's saved settings back (SerialRestoreForExit)
//   and then end the program by the same signal, as its caller expects.
void InstallSignalHandling();

}  // namespace Modemchat
