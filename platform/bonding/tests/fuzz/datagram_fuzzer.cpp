// libFuzzer target: the engine's datagram handler against whatever a peer may send, on a
// listener and on a client pipe, with and without a password. The engine is set up by
// hand (no loop thread): one client pipe and one listener-side pipe, both keyed under
// session keys the harness knows, so that with a password the harness can seal what the
// fuzzer made and reach past authentication.
//
// Input: a flags byte, then datagrams as [length, 2 bytes LE][bytes]; a datagram longer
// than the bytes given repeats them, so short inputs reach every length.
//   flags bit 0  a password is set
//   flags bit 1  the datagram arrives on the client pipe's socket (else the listener's)
//   flags bit 2  seal it the way its kind is sealed (with a password)
//   flags bit 3  it comes from a stranger's address (else from the pipe's peer)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Engine.h"
#include "Wire.h"

using namespace Bonding;

namespace {

struct Fixed {
    int listenerFd = -1;
    int clientFd = -1;
    sockaddr_in listenerAddress{};
    sockaddr_in clientAddress{};
    sockaddr_in stranger{};
    Key longTerm{};
    Key clientRx{}, clientTx{}, serverRx{}, serverTx{};
    Nonce clientNonce{};
    std::array<uint8_t, 16> clientSession{};
};

Fixed& World()
{
    static Fixed w = [] {
        Fixed f;
        bond_init_log();
        for (int c = 0; c < 9; ++c) {
            bond_enable_log_console(c, false);
        }
        f.listenerFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        f.listenerAddress.sin_family = AF_INET;
        f.listenerAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(f.listenerFd, reinterpret_cast<sockaddr*>(&f.listenerAddress), sizeof f.listenerAddress);
        socklen_t n = sizeof f.listenerAddress;
        getsockname(f.listenerFd, reinterpret_cast<sockaddr*>(&f.listenerAddress), &n);
        f.clientFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(f.clientFd, reinterpret_cast<sockaddr*>(&f.listenerAddress), sizeof f.listenerAddress);
        n = sizeof f.clientAddress;
        getsockname(f.clientFd, reinterpret_cast<sockaddr*>(&f.clientAddress), &n);
        f.stranger = f.clientAddress;
        f.stranger.sin_port = htons(9);
        DeriveLongTermKey("fuzzing pass phrase", f.longTerm);
        for (std::size_t i = 0; i < 32; ++i) {
            f.clientRx[i] = static_cast<uint8_t>(i);
            f.clientTx[i] = static_cast<uint8_t>(i + 64);
            f.serverRx[i] = f.clientTx[i];
            f.serverTx[i] = f.clientRx[i];
            f.clientNonce[i] = static_cast<uint8_t>(0xa0 + i);
        }
        f.clientSession.fill(0x42);  // an identity as libuuid makes one: version 4, the DCE variant
        f.clientSession[8] = 0x82;
        return f;
    }();
    return w;
}

std::shared_ptr<SessionKeys> Keys(const Key& tx, const Key& rx)
{
    auto keys = std::make_shared<SessionKeys>();
    keys->tx = tx;
    keys->rx = rx;
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    Fixed& w = World();
    const uint8_t flags = data[0];
    const bool crypto = (flags & 1) != 0;
    k_bonding::impl engine;
    engine.started = true;
    engine.crypto = crypto;
    engine.openOnLoop = true;  // every datagram handled before the call returns
    engine.longTerm = w.longTerm;
    engine.queue.reset(new QueueSlot[kQueueSlots]);

    auto listenerSocket = std::make_shared<Socket>(dup(w.listenerFd), Socket::kListener);
    auto clientSocket = std::make_shared<Socket>(dup(w.clientFd), Socket::kClient);
    listenerSocket->owner = ntohs(w.listenerAddress.sin_port);
    clientSocket->owner = 1;
    auto listener = std::make_shared<Listener>();
    listener->id = listenerSocket->owner;
    listener->socket = listenerSocket;
    engine.listeners[listener->id] = listener;

    auto client = std::make_shared<Pipe>();  // pipe 1: ours towards the listener
    client->id = 1;
    client->client = true;
    client->socket = clientSocket;
    client->peer = w.listenerAddress;
    client->peerPipe = 2;
    client->keyed = true;
    client->keys = Keys(w.clientTx, w.clientRx);
    client->helloPending = true;
    client->ownNonce = w.clientNonce;
    client->info.state = kConnected;
    auto server = std::make_shared<Pipe>();  // pipe 2: a peer's pipe on our listener
    server->id = 2;
    server->client = false;
    server->socket = listenerSocket;
    server->peer = w.clientAddress;
    server->pendingPeer = w.clientAddress;
    server->peerSession = w.clientSession;
    server->havePeerSession = true;
    server->peerPipe = 1;
    server->peerNonce = w.clientNonce;
    server->keyed = true;
    server->keys = Keys(w.serverTx, w.serverRx);
    server->info.state = kConnected;
    engine.pipes[1] = client;
    engine.pipes[2] = server;
    engine.nextPipe = 3;

    const bool onClient = (flags & 2) != 0;
    const bool seal = crypto && (flags & 4) != 0;
    const sockaddr_in from = (flags & 8) != 0 ? w.stranger : onClient ? w.listenerAddress : w.clientAddress;
    Socket& socket = onClient ? *clientSocket : *listenerSocket;
    std::size_t at = 1;
    std::vector<uint8_t> datagram;
    std::lock_guard<std::mutex> hold(engine.lock);
    for (int n = 0; n < 8 && at + 2 <= size; ++n) {
        const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), kMaxDatagram + 128);
        at += 2;
        const std::size_t given = std::min(length, size - at);
        datagram.assign(length, 0);
        for (std::size_t i = 0; i < length && given > 0; ++i) {
            datagram[i] = data[at + i % given];
        }
        at += given;
        if (seal && length >= kHelloHeader && (datagram[0] == kHello || datagram[0] == kHelloAck)) {
            std::vector<uint8_t> sealed(length + kTagBytes);
            std::memcpy(sealed.data(), datagram.data(), kHelloHeader);
            SealHello(w.longTerm, sealed.data() + 2, sealed.data(), 2, datagram.data() + kHelloHeader,
                      length - kHelloHeader, sealed.data() + kHelloHeader);
            datagram.swap(sealed);
        } else if (seal && length >= kSessionHeader) {
            const uint32_t pipe = Get32(datagram.data() + 1);
            const Key& key = pipe == 1 ? w.clientRx : w.serverRx;
            std::vector<uint8_t> sealed(length + kTagBytes);
            std::memcpy(sealed.data(), datagram.data(), kSessionHeader);
            SealSession(key, Get64(datagram.data() + 5), sealed.data(), kSessionHeader,
                        datagram.data() + kSessionHeader, length - kSessionHeader,
                        sealed.data() + kSessionHeader);
            datagram.swap(sealed);
        }
        engine.HandleDatagramLocked(socket, datagram.data(), datagram.size(), from, NowMs());
    }
    // What reached the receive queue fits its slot.
    for (std::size_t i = 0; i < engine.queueCount; ++i) {
        if (engine.queue[(engine.queueHead + i) % kQueueSlots].length > kMaxPayload) {
            __builtin_trap();
        }
    }
    return 0;
}
