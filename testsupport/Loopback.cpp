/*
 * Builds IPv4 addresses in network byte order and finds ports by really binding sockets to them.
 * FreePort first tries random ports below the kernel's ephemeral range, then falls back to ports
 * the kernel assigns. Either way the probing sockets are closed before the port is returned, so
 * nothing reserves it for the caller.
 */
#include "vesper_testsupport/Loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "vesper_testsupport/ReadFile.h"
#include "vesper_testsupport/UniqueFd.h"

namespace VesperTest {

namespace {

bool Binds(int type, uint16_t port)
{
    UniqueFd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(port);
    return s && ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Free for `type` (0: for both), checked by binding and closing at once.
bool Free(int type, uint16_t port)
{
    if (type == 0) {
        return Binds(SOCK_STREAM, port) && Binds(SOCK_DGRAM, port);
    }
    return Binds(type, port);
}

}  // namespace

sockaddr_in Ipv4Address(uint32_t address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

sockaddr_in Loopback(uint16_t port)
{
    return Ipv4Address(INADDR_LOOPBACK, port);
}

uint16_t LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

uint16_t FreePort(int type)
{
    unsigned low = 0;
    unsigned high = 0;
    // An unreadable file reads as empty text, which leaves `low` at 0 and skips the random search.
    std::istringstream(ReadFile("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
    constexpr unsigned kFirst = 10000;
    if (low > kFirst + 1000) {
        // The pid keeps two processes apart even if random_device gives both the same number.
        static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        for (int attempt = 0; attempt < 200; ++attempt) {
            // With `low` at 32768 the modulus is 22768, so the ports run from 10000 to 32767, just
            // below the range.
            const auto port = static_cast<uint16_t>(kFirst + pick() % (low - kFirst));
            if (Free(type, port)) {
                return port;
            }
        }
    }
    // No room below the range: a port the kernel hands out, free for the other type too.
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueFd s(::socket(AF_INET, (type == 0 ? SOCK_STREAM : type) | SOCK_CLOEXEC, 0));
        sockaddr_in a = Loopback(0);
        if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            continue;
        }
        const uint16_t port = LocalPort(s.get());
        s.reset();
        // For type 0 the kernel chose the port for a stream socket, so the datagram side is still
        // to be checked.
        if (port != 0 && (type != 0 || Free(SOCK_DGRAM, port))) {
            return port;
        }
    }
    return 0;
}

}  // namespace VesperTest
