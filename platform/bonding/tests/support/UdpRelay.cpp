#include "UdpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "vesper_testsupport/Loopback.h"

namespace BondingTest {

namespace {

int Bound()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = VesperTest::Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

sockaddr_in Loopback(int port)
{
    return VesperTest::Loopback(static_cast<uint16_t>(port));
}

}  // namespace

UdpRelay::UdpRelay(int listenerPort) : m_front(Bound()), m_back(Bound()), m_listenerPort(listenerPort)
{
    m_port = VesperTest::LocalPort(m_front);
    if (pipe(m_wake) != 0) {
        m_wake[0] = m_wake[1] = -1;
    }
    m_thread = std::thread([this] { Run(); });
}

UdpRelay::~UdpRelay()
{
    const char stop = 's';
    if (write(m_wake[1], &stop, 1) != 1) {}
    m_thread.join();
    close(m_front);
    close(m_back);
    close(m_wake[0]);
    close(m_wake[1]);
}

std::vector<std::vector<uint8_t>> UdpRelay::OfType(const std::vector<std::vector<uint8_t>>& seen,
                                                   uint8_t type)
{
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::vector<uint8_t>> out;
    for (auto& d : seen) {
        if (!d.empty() && d[0] == type) {
            out.push_back(d);
        }
    }
    return out;
}

std::vector<std::vector<uint8_t>> UdpRelay::Seen(uint8_t type)
{
    return OfType(m_seen, type);
}

void UdpRelay::Inject(const std::vector<uint8_t>& datagram)
{
    const sockaddr_in to = Loopback(m_listenerPort);
    std::lock_guard<std::mutex> hold(m_lock);
    sendto(m_back, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::vector<std::vector<uint8_t>> UdpRelay::SeenBack(uint8_t type)
{
    return OfType(m_seenBack, type);
}

void UdpRelay::InjectBack(const std::vector<uint8_t>& datagram)
{
    sockaddr_in client{};
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_haveClient) {
            return;
        }
        std::memcpy(&client, m_client, sizeof client);
    }
    sendto(m_front, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client),
           sizeof client);
}

void UdpRelay::Rebind()
{
    std::unique_lock<std::mutex> hold(m_lock);
    const int wanted = m_rebinds + 1;
    const char rebind = 'r';
    if (write(m_wake[1], &rebind, 1) != 1) {
        return;
    }
    m_rebound.wait(hold, [&] { return m_rebinds >= wanted; });
}

void UdpRelay::Run()
{
    uint8_t buffer[65536];
    for (;;) {
        pollfd fds[3] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            continue;
        }
        if (fds[2].revents != 0) {
            char what = 0;
            if (read(m_wake[0], &what, 1) != 1 || what != 'r') {
                return;
            }
            std::lock_guard<std::mutex> hold(m_lock);
            close(m_back);
            m_back = Bound();
            ++m_rebinds;
            m_rebound.notify_all();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got =
                recvfrom(m_front, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got > 0) {
                std::lock_guard<std::mutex> hold(m_lock);
                std::memcpy(m_client, &from, sizeof from);
                m_haveClient = true;
                if (m_seen.size() < 100000) {
                    m_seen.emplace_back(buffer, buffer + got);
                }
            }
            if (got > 0 && !m_blackhole) {
                const sockaddr_in to = Loopback(m_listenerPort);
                sendto(m_back, buffer, static_cast<size_t>(got), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
            }
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t got = recv(m_back, buffer, sizeof buffer, 0);
            sockaddr_in client{};
            bool have;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                have = m_haveClient;
                std::memcpy(&client, m_client, sizeof client);
            }
            if (got > 0) {
                std::lock_guard<std::mutex> hold(m_lock);
                if (m_seenBack.size() < 100000) {
                    m_seenBack.emplace_back(buffer, buffer + got);
                }
            }
            if (got > 0 && have && !m_blackhole) {
                sendto(m_front, buffer, static_cast<size_t>(got), 0,
                       reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
        }
    }
}

}  // namespace BondingTest
