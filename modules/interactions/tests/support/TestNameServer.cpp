#include "TestNameServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "vesper_testsupport/Loopback.h"

namespace InteractionsTest {

TestNameServer::TestNameServer(Mode mode, const char* answer, uint16_t port) : m_mode(mode)
{
    inet_aton(answer, &m_answer);
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = VesperTest::Loopback(port);
    socklen_t length = sizeof a;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
        pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        return;
    }
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Loop(); });
}

TestNameServer::~TestNameServer()
{
    if (m_thread.joinable()) {
        const char quit = 'q';
        while (write(m_wakePipe[1], &quit, 1) < 0 && errno == EINTR) {}
        m_thread.join();
    }
    for (int fd : {m_fd, m_wakePipe[0], m_wakePipe[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::string TestNameServer::ServerList() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

size_t TestNameServer::Queries()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_names.size();
}

// The count runs from the construction of the server, so queries that came before the call count
// too. Returns false on timeout.
bool TestNameServer::WaitForQueries(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_names.size() >= count; });
}

std::vector<std::string> TestNameServer::Names()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_names;
}

void TestNameServer::Loop()
{
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the socket, so a quit wins over queries still queued. The byte is left
        // unread because the thread ends here.
        if (fds[1].revents != 0) {
            return;
        }
        unsigned char query[512];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) {
            Handle(query, static_cast<size_t>(n), from);
        }
    }
}

// A query: 12-byte header, one question (labels, type, class). The answer repeats the
// question and, in Answer mode, adds one A record pointing back at the question's name.
void TestNameServer::Handle(const unsigned char* query, size_t size, const sockaddr_in& from)
{
    if (size < 12) {
        return;
    }
    std::string name;
    size_t at = 12;
    // Each label is a length byte and its text. For "a.example" `at` goes from 12 to 14 to 22,
    // where the closing zero is, and the question ends at 27. A label that would run past the
    // datagram drops the query.
    while (at < size && query[at] != 0) {
        const size_t label = query[at];
        if (at + 1 + label > size) {
            return;
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append(reinterpret_cast<const char*>(query + at + 1), label);
        at += 1 + label;
    }
    // Also catches a name without its closing zero, where the loop stopped at the end of the data.
    if (at + 5 > size) {
        return;
    }
    const size_t questionEnd = at + 5;  // the closing zero, type and class
    const bool typeA = query[at + 1] == 0 && query[at + 2] == 1;
    {
        // Recorded before the mode is looked at, so unanswered queries count as well. A waiter may
        // wake before the reply is sent.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_names.push_back(name);
    }
    m_changed.notify_all();
    if (m_mode == Mode::Silent) {
        return;
    }
    // Another type in Answer mode, such as AAAA, gets a reply without error and without records.
    const bool answer = m_mode == Mode::Answer && typeA;
    // Copying the query keeps its ID, by which the client matches the reply. Whatever followed the
    // question is cut off, so the counts below are written anew.
    std::string reply(reinterpret_cast<const char*>(query), questionEnd);
    reply[2] = static_cast<char>(0x81);                                      // response, recursion desired
    reply[3] = static_cast<char>(m_mode == Mode::NoSuchName ? 0x83 : 0x80);  // recursion available, rcode
    const char counts[8] = {0, 1, 0, static_cast<char>(answer ? 1 : 0), 0, 0, 0, 0};
    reply.replace(4, 8, counts, 8);
    if (answer) {
        // 0xC0 12 is a compression pointer to offset 12, where the question's name starts. Then
        // come type A, class IN, a TTL of 60 seconds and an address length of 4; the address
        // itself is already in network byte order.
        const char record[12] = {static_cast<char>(0xC0), 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(record, sizeof record);
        reply.append(reinterpret_cast<const char*>(&m_answer.s_addr), 4);
    }
    sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

}  // namespace InteractionsTest
