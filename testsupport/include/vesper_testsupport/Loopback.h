// Addresses on this machine's loopback interface, and ports to put there.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace VesperTest {

// 127.0.0.1:`port`.
sockaddr_in Loopback(uint16_t port);
// `address` (host order, INADDR_LOOPBACK, INADDR_ANY, ...) with `port`.
sockaddr_in Ipv4Address(uint32_t address, uint16_t port);
// The port a socket is bound to, 0 when unknown.
uint16_t LocalPort(int fd);
// A port of 127.0.0.1 that was free a moment ago for sockets of `type` (SOCK_STREAM or
// SOCK_DGRAM; 0 for a port free for both), 0 when none was found. Taken below the system's
// ephemeral range where there is room: a port there is never handed out by connect() or
// bind(0), so between the check here and the user's own bind no connection of another test
// takes it.
uint16_t FreePort(int type);

}  // namespace VesperTest
