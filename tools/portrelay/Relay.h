// The two relay loops. Each runs until its readiness wait fails, then returns
// the exit status of the program.
#pragma once

#include <netinet/in.h>

#include <string>

namespace portrelay {

struct RelayOptions {
  sockaddr_in target{};
  std::string over;  // outgoing interface, or empty / "*" for none
  int packetSize = 65536;
  int recvBuffer = 262144;
  int sendBuffer = 262144;
  bool useSplice = true;  // TCP: move bytes through kernel pipes instead of a user buffer
};

// Both take ownership of the bound service socket.
int RunTcpRelay(int serviceFd, const RelayOptions& options);
int RunUdpRelay(int serviceFd, const RelayOptions& options);

}  // namespace portrelay
