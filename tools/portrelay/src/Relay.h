// The two relay loops. Each runs until it can no longer relay (its readiness
// wait or, for TCP, listening fails), then returns the exit status of the
// program: 1, since a relay that stopped is a failure the caller must see.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

namespace Portrelay {

// Datagrams waiting for room in a send buffer, over all UDP clients and the
// answers together, take at most this many bytes; further ones are dropped.
constexpr size_t kUdpQueueBudget = 4 * 1024 * 1024;
// A TCP pair of which one direction has ended is closed when neither direction
// has moved a byte for this long (the time the kernel gives a half-closed
// connection whose owner has gone, tcp_fin_timeout).
constexpr int kTcpLingerMs = 60 * 1000;
// Lines about datagrams from other senders than the target come at most once
// in this time, however those datagrams and the target's answers alternate.
constexpr int kUdpReportIntervalMs = 10 * 1000;

struct RelayOptions {
    sockaddr_in target{};
    std::string over;  // outgoing interface, or empty / "*" for none
    int packetSize = 65536;
    int recvBuffer = 262144;
    int sendBuffer = 262144;
    bool useSplice = true;  // TCP: move bytes through kernel pipes instead of a user buffer
    size_t udpQueueBudget = kUdpQueueBudget;
    int tcpLingerMs = kTcpLingerMs;
    int udpReportIntervalMs = kUdpReportIntervalMs;
};

// Both take ownership of the bound service socket.
int RunTcpRelay(int serviceFd, const RelayOptions& options);
int RunUdpRelay(int serviceFd, const RelayOptions& options);

}  // namespace Portrelay
