#include "NameLookup.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "Descriptors.h"

namespace Interactions {

namespace {

// Once per process, before the first channel; never undone (the library may be in use
// by several clients' workers at once, and on Linux it holds nothing to give back).
bool LibraryReady()
{
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

// A numeric host, read exactly as the system's lookup reads one, without any query.
bool NumericAddress(const std::string& host, in_addr* address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    bool found = false;
    if (result->ai_family == AF_INET && result->ai_addr != nullptr &&
        result->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        memcpy(&in, result->ai_addr, sizeof in);
        *address = in.sin_addr;
        found = true;
    }
    freeaddrinfo(result);
    return found;
}

// The lookup's sockets are made here rather than by c-ares, so that they are numbered
// above the standard streams like every descriptor of the module (c-ares leaves the
// options of sockets made for it alone: non-blocking and close-on-exec are set here).
ares_socket_t OpenSocket(int domain, int type, int protocol, void* /*user*/)
{
    const int fd =
        Descriptors::Create([&] { return socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol); });
    if (fd >= 0 && type == SOCK_STREAM) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd < 0 ? ARES_SOCKET_BAD : fd;
}

int CloseSocket(ares_socket_t fd, void* /*user*/)
{
    return close(fd);
}

int ConnectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void* /*user*/)
{
    return connect(fd, address, length);
}

ares_ssize_t ReceiveFrom(ares_socket_t fd, void* data, size_t size, int flags, sockaddr* from,
                         ares_socklen_t* fromLength, void* /*user*/)
{
    return recvfrom(fd, data, size, flags, from, fromLength);
}

ares_ssize_t SendVector(ares_socket_t fd, const iovec* parts, int count, void* /*user*/)
{
    // MSG_NOSIGNAL: a nameserver that closed its TCP end must not kill the host with SIGPIPE.
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    return sendmsg(fd, &message, MSG_NOSIGNAL);
}

const ares_socket_functions kSocketFunctions = {OpenSocket, CloseSocket, ConnectSocket, ReceiveFrom,
                                                SendVector};

}  // namespace

NameLookup::NameLookup(const std::string& host, const std::string& servers)
{
    in_addr numeric{};
    if (NumericAddress(host, &numeric)) {
        Finish(true, numeric);
        return;
    }
    if (!LibraryReady() || ares_init(&m_channel) != ARES_SUCCESS) {
        m_channel = nullptr;
        Finish(false, in_addr{});
        return;
    }
    ares_set_socket_functions(m_channel, &kSocketFunctions, nullptr);
    if (!servers.empty() && ares_set_servers_ports_csv(m_channel, servers.c_str()) != ARES_SUCCESS) {
        Finish(false, in_addr{});
        return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // The callback may run at once (a name from /etc/hosts, a malformed name).
    ares_getaddrinfo(m_channel, host.c_str(), nullptr, &hints, &NameLookup::OnResult, this);
}

NameLookup::~NameLookup()
{
    if (m_channel != nullptr) {
        // Ends every query still under way (its callback sees ARES_EDESTRUCTION) and
        // closes the lookup's sockets.
        ares_destroy(m_channel);
    }
}

bool NameLookup::Found(in_addr* address) const
{
    if (!m_done || !m_found) {
        return false;
    }
    *address = m_address;
    return true;
}

void NameLookup::Finish(bool found, const in_addr& address)
{
    m_done = true;
    m_found = found;
    m_address = address;
}

void NameLookup::OnResult(void* self, int status, int /*timeouts*/, ares_addrinfo* result)
{
    NameLookup* lookup = static_cast<NameLookup*>(self);
    in_addr address{};
    bool found = false;
    if (status == ARES_SUCCESS && result != nullptr) {
        for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
            if (node->ai_family == AF_INET && node->ai_addr != nullptr &&
                node->ai_addrlen >= static_cast<ares_socklen_t>(sizeof(sockaddr_in))) {
                sockaddr_in in{};
                memcpy(&in, node->ai_addr, sizeof in);
                address = in.sin_addr;
                found = true;
                break;
            }
        }
    }
    if (result != nullptr) {
        ares_freeaddrinfo(result);
    }
    lookup->Finish(found, address);
}

Net::Wait NameLookup::Wait(int wakeFd, int64_t deadlineMs, int sliceMs)
{
    if (m_done) {
        return Net::Wait::Ready;
    }
    const int64_t left = deadlineMs - Net::NowMs();
    if (left <= 0) {
        return Net::Wait::TimedOut;
    }
    // The longest wait: c-ares's next time-out, cut to the deadline (and to a slice
    // when there is no wake descriptor to end it).
    timeval most{};
    most.tv_sec = static_cast<time_t>(left / 1000);
    most.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    timeval next{};
    const timeval* wait = ares_timeout(m_channel, &most, &next);
    int64_t waitMs = static_cast<int64_t>(wait->tv_sec) * 1000 + (wait->tv_usec + 999) / 1000;
    if (wakeFd < 0 && waitMs > sliceMs) {
        waitMs = sliceMs;
    }

    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(m_channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const bool readable = ARES_GETSOCK_READABLE(bits, i) != 0;
        const bool writable = ARES_GETSOCK_WRITABLE(bits, i) != 0;
        if (!readable && !writable) {
            break;  // the sockets in use come first
        }
        fds[count].fd = sockets[i];
        fds[count].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
        fds[count].revents = 0;
        ++count;
    }
    const nfds_t sockets_in_use = count;
    if (wakeFd >= 0) {
        fds[count].fd = wakeFd;
        fds[count].events = POLLIN;
        fds[count].revents = 0;
        ++count;
    }
    const int rc = poll(fds, count, static_cast<int>(waitMs > INT_MAX ? INT_MAX : waitMs));
    if (rc < 0) {
        return errno == EINTR ? Net::Wait::Woken : Net::Wait::Failed;
    }
    if (wakeFd >= 0 && fds[sockets_in_use].revents != 0) {
        uint64_t drained = 0;
        while (read(wakeFd, &drained, sizeof drained) < 0 && errno == EINTR) {}
        return Net::Wait::Woken;
    }
    if (rc == 0) {
        // Time-outs of c-ares's own (a query to send again, the next server to try).
        ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    for (nfds_t i = 0; i < sockets_in_use; ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool out = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        ares_process_fd(m_channel, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
        if (m_done) {
            break;  // the sockets may be gone
        }
    }
    if (m_done) {
        return Net::Wait::Ready;
    }
    return Net::Wait::Woken;
}

}  // namespace Interactions
