/*
 * Gives tests a view into an engine's private state through m_impl. The three readers hold the
 * engine's lock while they look, so the figures in one Counters belong to the same moment.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include "Engine.h"
#include "bonding/testing/Hooks.h"

k_bonding_testing::Counters k_bonding_testing::counters(k_bonding& engine)
{
    k_bonding::impl& e = *engine.m_impl;
    std::lock_guard<std::mutex> hold(e.lock);
    // Filled by position: the order must match the fields of Counters, whose shared type would let
    // a swap compile unnoticed.
    return Counters{e.droppedAuth,   e.droppedReplay,  e.droppedMalformed, e.droppedQueueFull,
                    e.openedOffLoop, e.droppedNotPeer, e.evictedEmbryonic};
}

int k_bonding_testing::local_port(k_bonding& engine, int pipe)
{
    k_bonding::impl& e = *engine.m_impl;
    std::lock_guard<std::mutex> hold(e.lock);
    auto found = e.pipes.find(pipe);
    if (found == e.pipes.end()) {
        return 0;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // A failed query gives 0 too, the same answer as for an unknown pipe.
    if (getsockname(found->second->socket->fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

bool k_bonding_testing::loop_running(k_bonding& engine)
{
    k_bonding::impl& e = *engine.m_impl;
    std::lock_guard<std::mutex> hold(e.lock);
    return e.thread.joinable();
}

void k_bonding_testing::attach_device(k_bonding& engine, int fd)
{
    engine.m_impl->AttachTun(fd);
}
