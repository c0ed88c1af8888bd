// A nameserver for tests, on a UDP socket of the loopback interface (port chosen by the
// kernel unless one is given): it records every query and, by its mode, never answers (a stalled lookup),
// answers every A query with one address, or answers that the name does not exist.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace InteractionsTest {

class TestNameServer {
public:
    enum class Mode { Silent, Answer, NoSuchName };

    // `answer`: the dotted address given in Answer mode; `port`: 0 for one chosen by the
    // kernel, 53 for a test that points the system's resolver configuration at it.
    explicit TestNameServer(Mode mode, const char* answer = "127.0.0.1", uint16_t port = 0);
    ~TestNameServer();
    TestNameServer(const TestNameServer&) = delete;
    TestNameServer& operator=(const TestNameServer&) = delete;

    bool Ok() const { return m_port != 0; }
    // The server as a c-ares server list entry: "127.0.0.1:<port>".
    std::string ServerList() const;

    size_t Queries();
    bool WaitForQueries(size_t count, int timeoutMs);
    // The names asked for, in the order of the queries.
    std::vector<std::string> Names();

private:
    void Loop();
    void Handle(const unsigned char* query, size_t size, const sockaddr_in& from);

    Mode m_mode;
    in_addr m_answer{};
    int m_fd = -1;
    int m_wakePipe[2] = {-1, -1};
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_names;  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace InteractionsTest
