// Test hooks of the engine stand-in: figures a test reads that the engine's interface
// does not give. Only tests include this header (target bonding_testing).
#pragma once

#include <cstdint>

#include "bonding/bonding.h"

struct k_bonding_testing {
    struct Counters {
        int64_t droppedAuth;       // failed authentication (handshakes and pipes)
        int64_t droppedReplay;     // seen before, or answers to an old hello
        int64_t droppedMalformed;  // wrong length, unknown type, a pipe the socket does not carry
        int64_t droppedQueueFull;  // received while nobody called recv for too long
        int64_t openedOffLoop;     // data datagrams opened on an opener thread, not the loop's
        int64_t droppedNotPeer;    // data from an engine other than the bonded peer
        int64_t evictedEmbryonic;  // listener pipes with only a hello, replaced by a newer hello
    };
    static Counters counters(k_bonding& engine);
    // Local UDP port of a client pipe's socket, 0 when there is no such pipe.
    static int local_port(k_bonding& engine, int pipe);
    // True while the engine's event-loop thread exists.
    static bool loop_running(k_bonding& engine);
    // Carries a link's packets over `fd` as over a TUN descriptor (a datagram socket that
    // stands in for the device: a read is a packet, a write is one), non-blocking as the
    // engine opens its device; the engine closes it.
    static void attach_device(k_bonding& engine, int fd);
};
