// The two relay loops. Each runs until it can no longer relay (its readiness
// wait or, for TCP, listening fails), then returns the exit status of the
// program: 1, since a relay that stopped is a failure the caller must see.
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
