// The modemchat program: options, then the talk part walked once from left to right.
#pragma once

#include "serial_port.h"

namespace modemchat {

// Exit status: 0 when the talk part was used up, a check ended the talk, or on --help;
// 1 on any failure (nothing is printed then). The port goes through `system`.
int ModemChatMain(int argc, char** argv, SerialSystem& system);

}  // namespace modemchat
