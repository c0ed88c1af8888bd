// Inside of k_bonding: the tables of pipes and listeners, the receive queue and the
// event-loop thread. Everything in the tables is guarded by `lock`; the loop thread owns
// the libev watchers and touches them only on its own thread.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BatchRing.h"
#include "Crypto.h"
#include "Outbox.h"
#include "PipeStats.h"
#include "Wire.h"
#include "bonding/bonding.h"

struct ev_loop;
struct ev_async;
struct ev_timer;
struct ev_prepare;

namespace Bonding {

uint64_t NowMs();
uint64_t NowUs();
const char* StateName(int state);
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b);

enum PipeState { kIdle = 0, kConnecting = 1, kConnected = 2, kBroken = 3, kDead = 4 };

constexpr std::size_t kQueueSlots = 1024;             // received datagrams waiting for recv()
constexpr std::size_t kReadBatch = 16;                // datagrams the loop reads per system call
constexpr std::size_t kReadSlot = kMaxDatagram + 64;  // longer ones arrive truncated and are dropped
constexpr uint64_t kTickMs = 20;
constexpr uint64_t kHelloRetryMs = 250;
constexpr uint64_t kKeepaliveMs = 200;
constexpr uint64_t kForgetBrokenMs = 60000;  // a peer's pipe quiet this long is forgotten
// A listener-side pipe that had only hellos (embryonic) is forgotten this long after the
// last one, or after the broken-pipe time when that is longer: a real peer answers the
// hello's answer within a round trip and sends its hellos again every kHelloRetryMs.
constexpr uint64_t kForgetEmbryonicMs = 2000;
constexpr std::size_t kMaxPeerPipes = 256;  // pipes a listener accepts at most

constexpr std::size_t kOutboxes = 4;  // outbox threads of a listener's socket at most

// A descriptor the engine reads: a client pipe's socket, a listener, the TUN device. Closed
// by the last holder, so a send in progress on another thread never sees it reused.
struct Socket {
    enum Kind { kClient, kListener, kTun };
    Socket(int descriptor, Kind k) : fd(descriptor), kind(k) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
    Kind kind;
    int owner = 0;  // pipe number (client) or listener number
    // Data datagrams on their way out, made by the first send that needs one (under the
    // engine's lock, read after taking it), ended before the descriptor is closed. A client
    // pipe's socket has one; a listener's one per pipe number modulo kOutboxes, so that the
    // pipes it serves send on cores of their own.
    std::array<std::unique_ptr<Outbox>, kOutboxes> outboxes;
    Outbox& OutboxFor(int pipe);
};

// Sequence numbers already accepted under the current keys (the newest and 63 below it).
// The pipe's keys that open a session datagram into `body` (the current ones first), or null.
const SessionKeys* OpenWithEither(const SessionKeys* current, const SessionKeys* pending, const uint8_t* data,
                                  std::size_t length, uint8_t* body);

struct ReplayWindow {
    bool any = false;
    uint64_t highest = 0;
    uint64_t bits = 0;
    int64_t accepted = 0;
    // False for a number seen before or too old; otherwise records it.
    bool Accept(uint64_t sequence);
    // Numbers below the newest never accepted (the gaps), saturating.
    int64_t Missing() const;
};

struct Pipe {
    int id = 0;
    bool client = true;
    int weight = 1;
    int currentWeight = 0;
    std::shared_ptr<Socket> socket;  // own socket (client) or the listener's
    sockaddr_in peer{};
    sockaddr_in pendingPeer{};  // where the hello of the pending handshake came from
    std::array<uint8_t, 16> peerSession{};
    bool havePeerSession = false;
    int peerPipe = 0;
    // Handshake.
    Nonce ownNonce{};
    Nonce peerNonce{};
    bool helloPending = false;
    uint64_t helloSentMs = 0;
    std::shared_ptr<const SessionKeys> keys;     // in use
    std::shared_ptr<const SessionKeys> pending;  // offered by a hello, not yet confirmed (listener side)
    bool pendingClear = false;                   // the same without encryption
    bool keyed = false;                          // a handshake completed
    uint64_t txSequence = 0;
    ReplayWindow window;
    ReplayWindow pendingWindow;
    int64_t missingBefore = 0;  // gaps counted under earlier keys
    uint64_t keepaliveSentMs = 0;
    uint64_t brokenSinceMs = 0;
    PipeStats stats;
    k_pipe_info_t info;
    bool havePeerInfo = false;
    k_pipe_info_t peerInfo;
};

struct Listener {
    int id = 0;
    std::shared_ptr<Socket> socket;
};

constexpr std::size_t kOpeners = 4;  // opener threads at most; a pipe's number picks its own
constexpr std::size_t kOpenerSlots = 32;
struct Opened;
class Opener;

struct QueueSlot {
    uint16_t length;
    uint8_t data[kMaxPayload];
};

}  // namespace Bonding

struct k_bonding::impl {
    impl();
    ~impl();

    // --- called by the k_bonding methods (any thread) ---
    int Start(const k_bonding_options_t& options);
    int AddClientPipe(int weight, const char* host, unsigned short port, const char* local);
    bool RemovePipe(int pipe);
    int AddListener(const char* address, unsigned short port);
    bool RemoveListener(int listener);
    int GetPipes(std::vector<int>& out);
    int GetConnections(std::vector<int>& out);
    int GetPipeState(int pipe);
    std::shared_ptr<k_pipe_info_t> GetPipeInfo(int pipe, bool peer);
    int Send(const void* data, unsigned length, int waitMs);
    int Recv(void* buffer, unsigned length, int waitMs);
    // The TUN device of a link; -1 detaches it and returns once the loop let go of it.
    void AttachTun(int fd);
    void DetachTun();
    bool Running();

    // --- engine state, under `lock` ---
    std::mutex lock;
    std::condition_variable connectedChanged;
    std::condition_variable loopSynced;
    k_bonding_options_t options;
    bool started = false;
    bool crypto = false;
    Bonding::Key longTerm{};
    std::array<uint8_t, 16> session{};
    int nextPipe = 1;
    std::map<int, std::shared_ptr<Bonding::Pipe>> pipes;
    std::map<int, std::shared_ptr<Bonding::Listener>> listeners;
    std::map<std::array<uint8_t, 16>, int> connectionIds;
    int nextConnection = 1;
    std::shared_ptr<Bonding::Socket> tun;
    uint64_t changeGeneration = 0;
    uint64_t appliedGeneration = 0;
    bool stopping = false;
    // Datagrams refused before any pipe could be named (handshakes, unknown pipes).
    int64_t droppedAuth = 0;
    int64_t droppedReplay = 0;
    int64_t droppedMalformed = 0;
    int64_t droppedQueueFull = 0;
    int64_t openedOffLoop = 0;     // session datagrams an opener thread took, forged ones included
    int64_t droppedNotPeer = 0;    // data from an engine other than the bonded peer
    int64_t evictedEmbryonic = 0;  // embryonic pipes that gave their place to a newer hello
    // The peer engine this one is bonded with (BondedPeerLocked).
    std::array<uint8_t, 16> bondedPeer{};
    bool haveBondedPeer = false;
    uint64_t lastCryptoLogMs = 0;

    // --- receive queue, under `queueLock` ---
    std::mutex queueLock;
    std::condition_variable queueFilled;
    std::unique_ptr<Bonding::QueueSlot[]> queue;
    std::size_t queueHead = 0, queueCount = 0;
    int recvWaiting = 0;  // callers asleep in recv: woken once per batch the loop read
    // Datagrams received in the current batch, not yet in the queue (under `lock`).
    std::unique_ptr<Bonding::QueueSlot[]> staged;
    std::size_t stagedCount = 0;
    void FlushReceivedLocked();

    // --- the loop thread ---
    std::thread thread;
    ev_loop* loop = nullptr;
    ev_async* wake = nullptr;
    ev_timer* tick = nullptr;
    ev_prepare* prepare = nullptr;
    struct Watch;
    std::map<int, std::unique_ptr<Watch>> watches;  // by descriptor, loop thread only
    // libev hands a stopped watcher's descriptor to epoll only at the start of its next
    // iteration: a socket whose watcher stopped is held until then, so it is never closed
    // (by another thread's last reference) before epoll has let go of it.
    uint64_t iteration = 0;
    std::vector<std::pair<uint64_t, std::shared_ptr<Bonding::Socket>>> retired;
    void OnPrepareLocked();

    void LoopMain();
    void SyncWatchesLocked();
    std::unique_ptr<uint8_t[]> readBuffers;  // kReadBatch slots of kReadSlot bytes, loop thread only
    void OnReadable(Bonding::Socket& socket);
    void ReadTun(Bonding::Socket& socket);
    // A packet from the link's device out over `pipe`, through its outbox.
    void QueuePacketLocked(Bonding::Pipe& pipe, const uint8_t* packet, std::size_t length);
    void NoteSocketError(Bonding::Socket& socket, int error);
    void OnTickLocked(uint64_t now);
    void HandleDatagramLocked(Bonding::Socket& socket, const uint8_t* data, std::size_t length,
                              const sockaddr_in& from, uint64_t now);
    void HandleHelloLocked(Bonding::Socket& socket, const uint8_t* data, std::size_t length,
                           const sockaddr_in& from, uint64_t now);
    void HandleAckLocked(Bonding::Socket& socket, const uint8_t* data, std::size_t length, uint64_t now);
    void HandleSessionLocked(Bonding::Socket& socket, const uint8_t* data, std::size_t length,
                             const sockaddr_in& from, uint64_t now);
    bool AcceptSessionLocked(Bonding::Pipe& pipe, const uint8_t* data, std::size_t length,
                             const sockaddr_in& from, uint64_t now, uint8_t* body);
    // The rest of the acceptance once opened (`openedWith`: the keys that opened it, or null).
    bool AcceptOpenedLocked(Bonding::Pipe& pipe, uint64_t sequence, const Bonding::SessionKeys* openedWith,
                            const sockaddr_in& from, uint64_t now);
    bool AcceptSequenceLocked(Bonding::Pipe& pipe, uint64_t sequence, bool promoted, const sockaddr_in& from,
                              uint64_t now);
    // What an accepted datagram does: the pipe connected, data delivered, reports, goodbye.
    void OnAcceptedLocked(Bonding::Pipe& pipe, uint8_t type, const uint8_t* body, std::size_t bodyLength,
                          uint64_t now);
    // Session datagrams of encrypted pipes are opened on an opener thread per pipe (by its
    // number), so that two pipes open on two cores; false when its queue is full.
    bool HandOverLocked(const std::shared_ptr<Bonding::Pipe>& pipe, const uint8_t* data, std::size_t length,
                        const sockaddr_in& from);
    void AcceptOpenedBatch(Bonding::Opened* batch, std::size_t count);
    std::array<std::unique_ptr<Bonding::Opener>, Bonding::kOpeners> openers;  // made when first needed
    bool openOnLoop = false;  // every datagram opened on the loop thread (the fuzzer's engine)
    Bonding::Opener* handOverFull = nullptr;  // the opener that had no room for the last datagram
    void OnReportLocked(Bonding::Pipe& pipe, uint8_t type, const uint8_t* body, uint64_t now);
    void OnByeLocked(Bonding::Pipe& pipe, uint64_t now);
    void SendHelloLocked(Bonding::Pipe& pipe, uint64_t now);
    // Lays out a handshake datagram of `type` around `body` in `datagram` (room for the
    // header, the body and a tag) and returns its size.
    std::size_t WrapHandshakeLocked(uint8_t type, const uint8_t* body, std::size_t length, uint8_t* datagram);
    // The body of a handshake datagram (`bodyLength` bytes) into `body`, when the datagram is
    // one in every field (with a pass phrase: authenticated); otherwise counted (a failed
    // authentication also in `info`, when given) and false.
    bool UnwrapHandshakeLocked(const uint8_t* data, std::size_t length, std::size_t bodyLength, uint8_t* body,
                               k_pipe_info_t* info, uint64_t now);
    void SendControlLocked(Bonding::Pipe& pipe, uint8_t type, uint64_t echo, uint64_t now);
    bool SendSessionLocked(Bonding::Pipe& pipe, uint8_t type, const uint8_t* body, std::size_t length);
    // The engine identity of the bonded peer, null while no pipe is connected. It stays while
    // any of its pipes is connected; after that the peer of the oldest connected pipe.
    const std::array<uint8_t, 16>* BondedPeerLocked();
    bool FromBondedPeerLocked(const Bonding::Pipe& pipe);
    // The next connected pipe of the bonded peer by smooth weighted round robin; null when
    // none is connected.
    Bonding::Pipe* ChoosePipeLocked();
    void SetStateLocked(Bonding::Pipe& pipe, int state, uint64_t now);
    void DeliverLocked(const uint8_t* data, std::size_t length);
    void DropPipeLocked(int id, bool tellPeer);
    void NotifyLoop();
    void LogCryptoDropLocked(const char* what, uint64_t now);
};

namespace Bonding {

// A data datagram waiting for its opener, with what the loop knew of its pipe when it came.
struct Opened {
    std::shared_ptr<Pipe> pipe;
    std::shared_ptr<const SessionKeys> keys, pending;
    const SessionKeys* openedWith = nullptr;
    sockaddr_in from{};
    uint16_t length = 0;
    uint8_t data[kMaxDatagram];
    uint8_t body[kMaxSessionBody];
};

// A thread that opens the session datagrams of the pipes whose number picks it, a batch at
// a time outside the engine's lock, and then accepts the batch under the lock.
class Opener {
public:
    explicit Opener(k_bonding::impl& engine);
    // Copies a datagram in (under the engine's lock); false when the queue is full.
    bool Push(const std::shared_ptr<Pipe>& pipe, const uint8_t* data, std::size_t length,
              const sockaddr_in& from);
    // Wakes the thread if it sleeps while datagrams wait: once per batch the loop read.
    void Kick() { m_ring.Kick(); }
    // Waits (without the engine's lock) until the queue has room, or a short while.
    void WaitForRoom();

private:
    std::size_t OpenBatch(Opened* first, std::size_t count);
    k_bonding::impl& m_engine;
    BatchRing<Opened> m_ring;  // last: its thread stops before the rest goes
};

}  // namespace Bonding
