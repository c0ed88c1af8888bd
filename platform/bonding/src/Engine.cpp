// What every part of the engine shares (clocks, state names, counted descriptors) and
// the public face: k_bonding forwards each call to its inside.

#include "Engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ev.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "Wire.h"

namespace Bonding {

// Steady time never jumps when the wall clock is set, so differences are reliable. Its starting
// point belongs to this host, so values from two hosts can't be compared directly.
uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

const char* StateName(int state)
{
    // The order must follow the state numbers, 0 to 4; anything else, such as -1 for an unknown
    // pipe, becomes "unknown".
    static const char* const names[] = {"idle", "connecting", "connected", "broken", "dead"};
    return state >= 0 && state <= 4 ? names[state] : "unknown";
}

uint64_t NowUs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    // Both fields stay in network byte order, which is enough for equality. The padding of
    // sockaddr_in is left out, since it may differ for equal addresses.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

Socket::~Socket()
{
    // The outboxes must go before the descriptor is closed, or a late write could reach another
    // file that was given the same number.
    for (auto& outbox : outboxes) {
        outbox.reset();  // its thread writes to fd
    }
    if (fd >= 0) {
        close(fd);
    }
}

Outbox& Socket::OutboxFor(int pipe)
{
    // A client socket uses slot 0 only. On other sockets a pipe keeps the same slot, and pipes
    // whose numbers differ by kOutboxes share one.
    std::unique_ptr<Outbox>& outbox =
        outboxes[kind == kClient ? 0 : static_cast<std::size_t>(pipe) % kOutboxes];
    // Created on first use without a lock of its own; Send and QueuePacketLocked call this under
    // the engine's lock.
    if (!outbox) {
        outbox = std::make_unique<Outbox>(fd);
    }
    return *outbox;
}

}  // namespace Bonding

using namespace Bonding;

// ---- the public face -------------------------------------------------------------------

k_bonding::k_bonding() : m_impl(new impl()) {}
// Defined here, where impl is a complete type, because unique_ptr needs that to delete it.
k_bonding::~k_bonding() = default;
int k_bonding::start(const k_bonding_options_t& options)
{
    return m_impl->Start(options);
}
int k_bonding::add_client_pipe(int weight, const char* host, unsigned short port, const char* local)
{
    return m_impl->AddClientPipe(weight, host, port, local);
}
bool k_bonding::remove_pipe(int pipe)
{
    return m_impl->RemovePipe(pipe);
}
int k_bonding::add_listener(const char* address, unsigned short port)
{
    return m_impl->AddListener(address, port);
}
bool k_bonding::remove_listener(int listener)
{
    return m_impl->RemoveListener(listener);
}
int k_bonding::get_pipes(std::vector<int>& pipes)
{
    return m_impl->GetPipes(pipes);
}
int k_bonding::get_connections(std::vector<int>& connections)
{
    return m_impl->GetConnections(connections);
}
int k_bonding::get_pipe_state(int pipe)
{
    return m_impl->GetPipeState(pipe);
}
std::shared_ptr<k_pipe_info_t> k_bonding::get_pipe_info(int pipe)
{
    return m_impl->GetPipeInfo(pipe, false);
}
std::shared_ptr<k_pipe_info_t> k_bonding::get_peer_pipe_info(int pipe)
{
    return m_impl->GetPipeInfo(pipe, true);
}
// A result of -4 reports an earlier datagram's failure on the chosen pipe; the present one is not
// sent either.
int k_bonding::send(const void* data, unsigned length, int wait_ms)
{
    return m_impl->Send(data, length, wait_ms);
}
// Waits on the receive queue's own lock, so a sleeping receiver doesn't hold up senders.
int k_bonding::recv(void* buffer, unsigned length, int wait_ms)
{
    return m_impl->Recv(buffer, length, wait_ms);
}
