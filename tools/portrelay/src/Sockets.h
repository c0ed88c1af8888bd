// Small socket helpers shared by start-up and the relay loops.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace Portrelay {

std::string DottedAddress(in_addr address);
std::string ErrorText(int error);

// SO_RCVBUF and SO_SNDBUF of the given size, above the kernel's system-wide
// maximum too when the process has the privilege for it. Results are not
// checked: a size that cannot be set leaves the socket as it was.
void SetReceiveBuffer(int fd, int bytes);
void SetSendBuffer(int fd, int bytes);
bool SetNonBlocking(int fd);

// Binds a socket to a network device: a 32-byte zero-filled option holding at
// most the first 16 characters of the name. Returns false with errno set.
bool BindToDevice(int fd, const std::string& name);

// Creates a non-blocking target socket of the given type with the configured
// buffer sizes, bound to `over` when it names an interface. Prints the
// messages of each step; returns -1 after a failure (errno kept). `reserved`,
// when not -1, is a socket of that type created beforehand and used instead.
struct TargetSocketOptions {
    const char* mode;
    const std::string* over;
    int recvBuffer;
    int sendBuffer;
};
int CreateTargetSocket(int type, const TargetSocketOptions& options, int reserved = -1);

// A bare non-blocking socket of the type, or -1 (errno set).
int NewSocket(int type);

// The largest multiple of `segment` (a connection's segment size) that is not
// above `packet`; `packet` itself when a segment is larger or its size unknown
// (0 or less).
size_t WholeSegments(size_t packet, int segment);

// WholeSegments for the TCP connection of `fd` (its current segment size).
size_t WholeSegmentsOf(int fd, size_t packet);

}  // namespace Portrelay
