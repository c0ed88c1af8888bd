// A scripted ZORVAN server for tests, on the loopback interface, port chosen by the
// kernel. It accepts connections (the newest is the current one), records every byte
// received on each connection, sends whatever a test gives it (optionally split across
// several writes), and closes, refuses or stalls on command.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace InteractionsTest {

class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool Ok() const { return m_port != 0; }
    uint16_t Port() const { return m_port; }

    // Connections accepted so far.
    int Accepted();
    // Waits until at least `count` connections have been accepted.
    bool WaitForAccepted(int count, int timeoutMs);

    // Sends to the current connection (waiting up to 5 s for the first one to be accepted);
    // `chunks` splits the bytes into writes of these sizes (the rest in one last write),
    // with a short pause between writes.
    bool Send(const std::string& bytes, const std::vector<size_t>& chunks = {});

    // Bytes received on the current connection, or on connection `index` (0-based).
    std::string Received();
    std::string ReceivedOn(size_t index);
    // The current connection's bytes cut into frames by their length fields.
    std::vector<std::string> Frames();
    bool WaitForFrames(size_t count, int timeoutMs);
    bool WaitForBytes(size_t count, int timeoutMs);

    // True once the peer of the current connection has closed it.
    bool WaitForPeerClose(int timeoutMs);

    // Stops (true) or resumes reading the connections: the client's sends then fill the
    // socket buffers and block.
    void PauseReading(bool paused);
    void CloseClient();  // closes the current connection
    void Refuse();       // stops listening: connection attempts are refused
    bool Listen();       // listens again on the same port
    // Listens without ever accepting and fills the accept queue, so that a new
    // connection attempt neither succeeds nor is refused.
    bool Stall();

private:
    struct Connection {
        int fd = -1;
        std::string bytes;
        bool peerClosed = false;
        bool closeRequested = false;
    };

    bool OpenListener(int backlog);
    int HoldPort() const;
    void CloseFillers();
    void Loop();
    void Wake();

    static constexpr int kFirstConnectionWaitMs = 5000;

    uint16_t m_port = 0;
    int m_wakePipe[2] = {-1, -1};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_listener = -1;                    // guarded by m_mutex
    bool m_accepting = true;                // guarded by m_mutex
    bool m_paused = false;                  // guarded by m_mutex
    bool m_quit = false;                    // guarded by m_mutex
    bool m_closeListener = false;           // guarded by m_mutex: the server thread is to close it
    int m_portHolder = -1;                  // guarded by m_mutex: holds the port while refusing
    std::vector<Connection> m_connections;  // guarded by m_mutex
    std::vector<int> m_fillers;
    std::thread m_thread;
};

std::vector<std::string> SplitFrames(const std::string& bytes);

}  // namespace InteractionsTest
