#include "Startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Sockets.h"

namespace Portrelay {

namespace {
constexpr size_t kMaxAddressText = 255;

void WriteZero(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    ssize_t n;
    do {
        n = ::write(fd, "0", 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}
}  // namespace

HostPort SplitHostPort(const std::string& text)
{
    const std::string copy = text.substr(0, kMaxAddressText);
    HostPort result;
    size_t pos = 0;
    int part = 0;
    while (pos < copy.size() && part < 2) {
        const size_t colon = copy.find(':', pos);
        const size_t end = colon == std::string::npos ? copy.size() : colon;
        if (end > pos) {
            if (part == 0) {
                result.hasHost = true;
                result.host = copy.substr(pos, end - pos);
            } else {
                result.hasPort = true;
                result.port = copy.substr(pos, end - pos);
            }
            ++part;
        }
        if (colon == std::string::npos) {
            break;
        }
        pos = colon + 1;
    }
    return result;
}

bool ReadPort(const std::string& text, uint16_t& port)
{
    long long value = 0;
    if (!ReadAutoBaseInteger(text, value) || value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

void DisableReversePathFilter(const std::string& name, const std::string& procRoot)
{
    WriteZero(procRoot + "net/ipv4/conf/all/rp_filter");
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
        return;
    }
    WriteZero(procRoot + "net/ipv4/conf/" + name + "/rp_filter");
}

bool ResolveTarget(const std::string& text, sockaddr_in& address, FILE* out, FILE* err)
{
    const HostPort parts = SplitHostPort(text);
    if (!parts.hasHost) {
        std::fprintf(err, "Invalid target address format: %s\n", text.c_str());
        return false;
    }
    if (!parts.hasPort) {
        std::fprintf(err, "Invalid target address port: %s\n", text.c_str());
        return false;
    }
    uint16_t port = 0;
    if (!ReadPort(parts.port, port)) {
        std::fprintf(err, "Bad port: %s\n", parts.port.c_str());
        return false;
    }
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(parts.host.c_str(), nullptr, &hints, &found) == 0 && found) {
        sockaddr_in first{};
        std::memcpy(&first, found->ai_addr, sizeof first);
        ::freeaddrinfo(found);
        address.sin_addr = first.sin_addr;
        std::fprintf(out, "Resolved server host address '%s'->'%s'\n", parts.host.c_str(),
                     DottedAddress(address.sin_addr).c_str());
        return true;
    }
    if (found) {
        ::freeaddrinfo(found);
    }
    if (::inet_pton(AF_INET, parts.host.c_str(), &address.sin_addr) == 1) {
        std::fprintf(out, "WARNING: Could not resolve server address '%s', assume it be IP address.\n",
                     parts.host.c_str());
        return true;
    }
    return false;
}

int OpenServiceSocket(const std::string& text, const Settings& settings, FILE* out, FILE* err)
{
    // The text is checked in full before a socket exists, so these early returns have no
    // descriptor to close.
    const HostPort parts = SplitHostPort(text);
    if (!parts.hasHost) {
        std::fprintf(err, "Invalid service address format: %s\n", text.c_str());
        return -1;
    }
    if (!parts.hasPort) {
        std::fprintf(err, "Invalid service address port: %s\n", text.c_str());
        return -1;
    }
    uint16_t port = 0;
    if (!ReadPort(parts.port, port)) {
        std::fprintf(err, "Bad service port: %s\n", parts.port.c_str());
        return -1;
    }

    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    std::string shown;  // "*" shows as an empty text
    if (parts.host != "*") {
        shown = parts.host;
        // Takes dotted IPv4 text only; a host name such as "localhost" is not looked up and ends
        // in the warning and a bind to all interfaces.
        if (::inet_pton(AF_INET, parts.host.c_str(), &bound.sin_addr) != 1) {
            std::fprintf(out, "WARNING: Invalid service bound address of '%s', so bind to ANY interfaces.\n",
                         parts.host.c_str());
            bound.sin_addr.s_addr = htonl(INADDR_ANY);
        }
    }

    const char* mode = ModeName(settings.mode);
    const int type = settings.mode == Mode::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(err, "Fail to open service socket! (%s)\n", mode);
        return -1;
    }
    // Sizes are set before the socket listens because accepted TCP connections inherit them.
    SetReceiveBuffer(fd, settings.recvBuffer);
    std::fprintf(out, "Optimized service socket receiver socket buffer to %d (%s)\n", settings.recvBuffer,
                 mode);
    SetSendBuffer(fd, settings.sendBuffer);
    std::fprintf(out, "Optimized service socket sender socket buffer to %d (%s)\n", settings.sendBuffer,
                 mode);
    // Lets a restarted TCP relay bind its port while old connections are still in TIME_WAIT; it
    // has to be set before bind.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    SetNonBlocking(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        std::fflush(out);
        std::fprintf(err, "Fail to bind service socket at '%s:%u' (%s)\n", shown.c_str(),
                     static_cast<unsigned>(port), mode);
        ::close(fd);
        return -1;
    }
    // Bound but not yet listening; the caller now owns the descriptor.
    return fd;
}

}  // namespace Portrelay
