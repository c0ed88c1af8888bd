#include "TestServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "vesper_testsupport/Loopback.h"
#include "vesper_testsupport/UniqueFd.h"

namespace InteractionsTest {

namespace {

// The cast through uint8_t keeps bytes from 0x80 up from being sign-extended into the higher bits.
// The caller makes sure that four bytes exist at `at`.
uint32_t ReadU32(const std::string& s, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}

}  // namespace

std::vector<std::string> SplitFrames(const std::string& bytes)
{
    std::vector<std::string> frames;
    size_t at = 0;
    while (bytes.size() - at >= 16) {
        const uint32_t length = ReadU32(bytes, at + 12);
        // The length counts the 16-byte header too. A smaller value ends the split, since a length
        // of 0 would never advance; so does a frame that has not arrived in full. A 20-byte frame
        // followed by 10 more bytes gives one frame.
        if (length < 16 || bytes.size() - at < length) {
            break;
        }
        frames.push_back(bytes.substr(at, length));
        at += length;
    }
    return frames;
}

TestServer::TestServer()
{
    // Non-blocking on both ends: Loop() drains the pipe until a read fails, and Wake() must not
    // hang on a full pipe. Bytes already in a full pipe wake the thread anyway.
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    // m_port is still 0 here, so the kernel picks the port. It is read back below, and later calls
    // of OpenListener() bind that same port.
    if (!OpenListener(16)) {
        return;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ntohs(bound.sin_port);
    m_thread = std::thread([this] { Loop(); });
}

TestServer::~TestServer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    Wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (Connection& c : m_connections) {
        if (c.fd >= 0) {
            close(c.fd);
        }
    }
    CloseFillers();
    if (m_listener >= 0) {
        close(m_listener);
    }
    if (m_portHolder >= 0) {
        close(m_portHolder);
    }
    for (int fd : m_wakePipe) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool TestServer::OpenListener(int backlog)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = VesperTest::Loopback(m_port);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_portHolder >= 0) {
        close(m_portHolder);
        m_portHolder = -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return false;
    }
    m_listener = fd;
    return true;
}

int TestServer::HoldPort() const
{
    // Bound without listening and without SO_REUSEADDR: a connection attempt is refused,
    // and no other socket of this machine (another test's server asking for any port)
    // can take the port while the server refuses.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const sockaddr_in a = VesperTest::Loopback(m_port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void TestServer::Wake()
{
    const char c = 1;
    if (m_wakePipe[1] >= 0) {
        while (write(m_wakePipe[1], &c, 1) < 0 && errno == EINTR) {}
    }
}

void TestServer::Loop()
{
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({m_wakePipe[0], POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_quit) {
                return;
            }
            if (m_closeListener) {
                close(m_listener);
                m_listener = -1;
                m_portHolder = HoldPort();
                m_closeListener = false;
                m_changed.notify_all();
            }
            for (Connection& c : m_connections) {
                if (c.closeRequested && c.fd >= 0) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
            if (m_listener >= 0 && m_accepting) {
                fds.push_back({m_listener, POLLIN, 0});
            }
            for (const Connection& c : m_connections) {
                if (c.fd >= 0 && !c.peerClosed && !m_paused) {
                    fds.push_back({c.fd, POLLIN, 0});
                }
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(m_wakePipe[0], drain, sizeof drain) > 0) {}
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == m_listener) {
                // Above the standard streams, which a test may have closed: the client's
                // log must not find the server's end of the connection there.
                int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && fd <= 2) {
                    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
                    close(fd);
                    fd = moved;
                }
                if (fd >= 0) {
                    const int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    Connection c;
                    c.fd = fd;
                    m_connections.push_back(c);
                }
                continue;
            }
            for (Connection& c : m_connections) {
                if (c.fd != fds[i].fd) {
                    continue;
                }
                char buffer[8192];
                const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    c.bytes.append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // The bytes stay recorded; the descriptor goes, so that tests that
                    // count descriptors see only the client's.
                    c.peerClosed = true;
                    close(c.fd);
                    c.fd = -1;
                }
            }
        }
        m_changed.notify_all();
    }
}

int TestServer::Accepted()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_connections.size());
}

bool TestServer::WaitForAccepted(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return static_cast<int>(m_connections.size()) >= count; });
}

bool TestServer::Send(const std::string& bytes, const std::vector<size_t>& chunks)
{
    int fd = -1;
    {
        // A client counts itself connected once the kernel has finished the handshake,
        // which may be before this server's thread has taken the connection: the first
        // connection is waited for, bounded.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(kFirstConnectionWaitMs),
                           [&] { return !m_connections.empty(); });
        if (m_connections.empty() || m_connections.back().fd < 0 || m_connections.back().closeRequested) {
            return false;
        }
        // A copy of its own: the server's thread closes the connection's descriptor when the
        // peer goes, and the number may be taken by another descriptor while this sends.
        fd = fcntl(m_connections.back().fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            return false;
        }
    }
    const VesperTest::UniqueFd owned(fd);
    size_t at = 0;
    size_t chunk = 0;
    while (at < bytes.size()) {
        size_t size = bytes.size() - at;
        if (chunk < chunks.size() && chunks[chunk] < size) {
            size = chunks[chunk];
        }
        const bool more = chunk < chunks.size();
        ++chunk;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = send(fd, bytes.data() + at + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        at += size;
        if (more && at < bytes.size()) {
            // Lets the client see the pieces as separate arrivals (not required to hold).
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

std::string TestServer::Received()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.empty() ? std::string() : m_connections.back().bytes;
}

std::string TestServer::ReceivedOn(size_t index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_connections.size() ? m_connections[index].bytes : std::string();
}

std::vector<std::string> TestServer::Frames()
{
    return SplitFrames(Received());
}

// Looks at the bytes directly because Frames() would lock m_mutex, which is already held here and
// is not recursive. It follows the current connection, so a reconnect starts the count again.
bool TestServer::WaitForFrames(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return !m_connections.empty() && SplitFrames(m_connections.back().bytes).size() >= count;
    });
}

bool TestServer::WaitForBytes(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return !m_connections.empty() && m_connections.back().bytes.size() >= count;
    });
}

// CloseClient() sets the same flag, so this also returns true after the server's own close.
bool TestServer::WaitForPeerClose(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return !m_connections.empty() && m_connections.back().peerClosed; });
}

void TestServer::PauseReading(bool paused)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paused = paused;
    }
    // Without the wake, poll() would go on sleeping on the old set, and a resumed connection would
    // not be read.
    Wake();
}

void TestServer::CloseClient()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Shut down now, close in the server thread (which may be polling the descriptor).
        if (!m_connections.empty() && m_connections.back().fd >= 0) {
            // The client sees the end of the stream at once. The two flags below make Send()
            // refuse the connection and keep Loop() from polling it before it closes the
            // descriptor.
            shutdown(m_connections.back().fd, SHUT_RDWR);
            m_connections.back().closeRequested = true;
            m_connections.back().peerClosed = true;
        }
    }
    Wake();
}

void TestServer::Refuse()
{
    // The server thread closes the listener itself: a descriptor closed by another thread
    // while poll() sleeps on it stays open (and listening) until poll() returns.
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_listener >= 0) {
            m_closeListener = true;
            Wake();
            // Waiting releases the mutex, so the server thread can take it and close the listener.
            // When this returns, the listener is closed and the port can be bound again.
            m_changed.wait(lock, [&] { return !m_closeListener; });
        }
    }
    CloseFillers();
}

bool TestServer::Listen()
{
    // Run even when nothing is stalled: it closes the present listener and the fillers, so that
    // OpenListener() finds the port free.
    Refuse();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepting = true;
    }
    const bool ok = OpenListener(16);
    Wake();
    return ok;
}

bool TestServer::Stall()
{
    Refuse();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepting = false;
    }
    Wake();
    if (!OpenListener(0)) {
        return false;
    }
    // With a backlog of 0 the queue holds one connection; two fillers make sure that a
    // further SYN is dropped and the attempt hangs.
    for (int i = 0; i < 2; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return false;
        }
        const sockaddr_in a = VesperTest::Loopback(m_port);
        connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        m_fillers.push_back(fd);
    }
    // Give the first filler time to complete its handshake into the queue.
    pollfd p{m_fillers[0], POLLOUT, 0};
    poll(&p, 1, 1000);
    return true;
}

// m_fillers has no lock, so Refuse(), Listen() and Stall() have to be called from one thread at a
// time.
void TestServer::CloseFillers()
{
    for (int fd : m_fillers) {
        close(fd);
    }
    m_fillers.clear();
}

}  // namespace InteractionsTest
