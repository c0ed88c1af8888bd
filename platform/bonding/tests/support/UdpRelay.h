// A man in the middle for one pipe: forwards datagrams between a client and a listener
// on loopback, keeps the ones going to the listener, and can replay, corrupt or swallow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace BondingTest {

class UdpRelay {
public:
    explicit UdpRelay(int listenerPort);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    int Port() const { return m_port; }  // where the client pipe should point
    void SetBlackhole(bool on) { m_blackhole = on; }
    // Datagrams seen towards the listener with the given first byte (type), oldest first.
    std::vector<std::vector<uint8_t>> Seen(uint8_t type);
    // Sends a datagram to the listener as if it came from the client.
    void Inject(const std::vector<uint8_t>& datagram);
    // Datagrams seen towards the client with the given first byte, oldest first.
    std::vector<std::vector<uint8_t>> SeenBack(uint8_t type);
    // Sends a datagram to the client as if it came from the listener.
    void InjectBack(const std::vector<uint8_t>& datagram);
    // Goes on from a new port towards the listener, as address translation does when it
    // forgets a mapping; returns once the old port is closed.
    void Rebind();

private:
    void Run();
    std::vector<std::vector<uint8_t>> OfType(const std::vector<std::vector<uint8_t>>& seen, uint8_t type);
    int m_front;  // the client talks to this socket
    int m_back;   // this socket talks to the listener
    int m_port;
    int m_listenerPort;
    int m_wake[2];
    std::atomic<bool> m_blackhole{false};
    std::mutex m_lock;
    std::vector<std::vector<uint8_t>> m_seen;
    std::vector<std::vector<uint8_t>> m_seenBack;
    int m_rebinds = 0;
    std::condition_variable m_rebound;
    bool m_haveClient = false;
    uint8_t m_client[16] = {};
    std::thread m_thread;
};

}  // namespace BondingTest
