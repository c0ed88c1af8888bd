#include "Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Settings.h"

namespace Portrelay {

std::string DottedAddress(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string ErrorText(int error)
{
    return std::strerror(error);
}

namespace {
// The kernel quietly cuts SO_RCVBUF and SO_SNDBUF to its system-wide maximum
// (net.core.rmem_max, wmem_max), which on a stock kernel is about 208 KiB, so
// a larger size asked for on the command line would not take effect. A
// privileged relay (the appliance runs it as root) sets the size it was given
// with the FORCE variant; without the privilege the plain option applies and
// the kernel's maximum holds.
void SetBuffer(int fd, int forced, int plain, int bytes)
{
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
}
}  // namespace

void SetReceiveBuffer(int fd, int bytes)
{
    SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
}

void SetSendBuffer(int fd, int bytes)
{
    SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
}

bool SetNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool BindToDevice(int fd, const std::string& name)
{
    char option[32];
    std::memset(option, 0, sizeof option);
    std::memcpy(option, name.data(), name.size() < 16 ? name.size() : 16);
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, option, sizeof option) == 0;
}

size_t WholeSegments(size_t packet, int segment)
{
    if (segment <= 0) {
        return packet;
    }
    const size_t size = static_cast<size_t>(segment);
    return size < packet ? packet - packet % size : packet;
}

size_t WholeSegmentsOf(int fd, size_t packet)
{
    int segment = 0;
    socklen_t length = sizeof segment;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, &length) != 0) {
        return packet;
    }
    return WholeSegments(packet, segment);
}

int NewSocket(int type)
{
    return ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int CreateTargetSocket(int type, const TargetSocketOptions& options, int reserved)
{
    const int fd = reserved >= 0 ? reserved : NewSocket(type);
    if (fd < 0) {
        const int saved = errno;
        std::fprintf(stderr, "Fail to create target socket! (%s)\n", options.mode);
        errno = saved;
        return -1;
    }
    if (HasOutgoingInterface(*options.over) && !BindToDevice(fd, *options.over)) {
        const int saved = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "Fail to bind target socket to interface '%s'\n", options.over->c_str());
        errno = saved;
        std::perror("Error detail");
        ::close(fd);
        errno = saved;
        return -1;
    }
    SetReceiveBuffer(fd, options.recvBuffer);
    std::fprintf(stdout, "Optimized target socket receiver socket buffer to %d (%s)\n", options.recvBuffer,
                 options.mode);
    SetSendBuffer(fd, options.sendBuffer);
    std::fprintf(stdout, "Optimized target socket sender socket buffer to %d (%s)\n", options.sendBuffer,
                 options.mode);
    return fd;
}

}  // namespace Portrelay
