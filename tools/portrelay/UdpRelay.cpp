// UDP relay loop: every client (source address and port) gets its own socket
// towards the target; the target's answers on that socket go back to the
// client from the service socket.
//
// Sockets are non-blocking. A datagram that a full send buffer refuses waits in
// a short queue of its socket (and the socket waits for room) instead of
// holding up the loop; when the queue is full, further datagrams are dropped,
// as the network would drop them. Answers are taken only from the target's
// port, so that strangers cannot inject datagrams into a client's flow.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "EventPoll.h"
#include "Relay.h"
#include "Sockets.h"

namespace portrelay {

namespace {

constexpr int kWaitMs = 1000;
constexpr int kDatagramsPerEvent = 64;
constexpr size_t kMaxQueuedToTarget = 256;   // per client
constexpr size_t kMaxQueuedAnswers = 4096;   // on the service socket

struct Datagram {
  sockaddr_in to{};
  std::string bytes;
};

struct Client {
  int fd = -1;
  sockaddr_in peer{};
  std::deque<std::string> toTarget;  // refused by a full send buffer, in order
  uint32_t mask = 0;
  bool retired = false;
};

uint64_t PeerKey(const sockaddr_in& a) {
  return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

class UdpRelay {
 public:
  UdpRelay(int service, const RelayOptions& options)
      : service_(service),
        options_(options),
        buffer_(new char[static_cast<size_t>(options.packetSize)]),
        targetSocket_{"UDP", &options_.over, options.recvBuffer, options.sendBuffer} {}

  ~UdpRelay() {
    Sweep();
    for (auto& entry : byPeer_) {
      ::close(entry.second->fd);
      delete entry.second;
    }
    ::close(service_);
  }

  int Run();

 private:
  void ClientDatagrams();
  Client* NewClient(const sockaddr_in& peer);
  void SendToTarget(Client* c, const char* data, size_t size);
  void FlushToTarget(Client* c);
  void TargetAnswers(Client* c);
  void SendAnswer(const sockaddr_in& to, const char* data, size_t size);
  void FlushAnswers();
  bool FromTarget(const sockaddr_in& from) const;
  void Retire(Client* c);
  void Sweep();
  void UpdateInterest(Client* c);
  void UpdateServiceInterest();
  Client* Lookup(int fd) const {
    return fd >= 0 && static_cast<size_t>(fd) < byFd_.size() ? byFd_[static_cast<size_t>(fd)] : nullptr;
  }

  int service_;
  RelayOptions options_;
  EventPoll poll_;
  std::unique_ptr<char[]> buffer_;
  TargetSocketOptions targetSocket_;
  std::unordered_map<uint64_t, Client*> byPeer_;
  std::vector<Client*> byFd_;
  std::vector<Client*> retired_;
  std::deque<Datagram> answers_;  // refused by the service socket, in order
  uint32_t serviceMask_ = 0;
};

int UdpRelay::Run() {
  if (!poll_.IsOpen()) {
    std::fprintf(stderr, "(UDP) Select error: %s\n", ErrorText(errno).c_str());
    return 1;
  }
  UpdateServiceInterest();
  for (;;) {
    std::fflush(stdout);
    const int n = poll_.Wait(kWaitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "(UDP) Select error: %s\n", ErrorText(errno).c_str());
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const EventPoll::Event& ev = poll_[i];
      if (ev.fd == service_) {
        if (ev.writable) FlushAnswers();
        if (ev.readable) ClientDatagrams();
        UpdateServiceInterest();
        continue;
      }
      Client* c = Lookup(ev.fd);
      if (!c || c->retired) continue;
      if (ev.writable) FlushToTarget(c);
      if (!c->retired && ev.readable) TargetAnswers(c);
      if (!c->retired) UpdateInterest(c);
    }
    UpdateServiceInterest();
    Sweep();
  }
}

void UdpRelay::ClientDatagrams() {
  const size_t want = static_cast<size_t>(options_.packetSize);
  for (int i = 0; i < kDatagramsPerEvent; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(service_, buffer_.get(), want, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) return;
      std::fflush(stdout);
      std::fprintf(stderr, "(UDP) Socket %d receive error! %s\n", service_, ErrorText(errno).c_str());
      return;
    }
    // An empty datagram is a datagram too: it is forwarded like any other.
    Client* c = nullptr;
    const auto found = byPeer_.find(PeerKey(from));
    if (found != byPeer_.end()) {
      c = found->second;
    } else {
      c = NewClient(from);
    }
    const int fd = c ? c->fd : -1;
    if (c) {
      SendToTarget(c, buffer_.get(), static_cast<size_t>(n));
      if (!c->retired) UpdateInterest(c);
    }
    std::fprintf(stdout, "...Send data [%d bytes] to %d\n", static_cast<int>(n), fd);
  }
}

Client* UdpRelay::NewClient(const sockaddr_in& peer) {
  const int fd = CreateTargetSocket(SOCK_DGRAM, targetSocket_);
  if (fd < 0) {
    const int error = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "(UDP) Create target UDP forward connection fail! %s\n", ErrorText(error).c_str());
    return nullptr;
  }
  Client* c = new Client;
  c->fd = fd;
  c->peer = peer;
  byPeer_[PeerKey(peer)] = c;
  if (static_cast<size_t>(fd) >= byFd_.size()) byFd_.resize(static_cast<size_t>(fd) + 256, nullptr);
  byFd_[static_cast<size_t>(fd)] = c;
  return c;
}

void UdpRelay::SendToTarget(Client* c, const char* data, size_t size) {
  if (c->toTarget.empty()) {
    for (;;) {
      const ssize_t n = ::sendto(c->fd, data, size, 0, reinterpret_cast<const sockaddr*>(&options_.target),
                                 sizeof options_.target);
      if (n >= 0) return;
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) break;
      std::fflush(stdout);
      std::fprintf(stderr, "(UDP) Socket %d send error, closed! %s\n", c->fd, ErrorText(errno).c_str());
      Retire(c);
      return;
    }
  }
  if (c->toTarget.size() < kMaxQueuedToTarget) c->toTarget.emplace_back(data, size);
}

void UdpRelay::FlushToTarget(Client* c) {
  while (!c->toTarget.empty()) {
    const std::string& d = c->toTarget.front();
    const ssize_t n = ::sendto(c->fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&options_.target),
                               sizeof options_.target);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) return;
      std::fflush(stdout);
      std::fprintf(stderr, "(UDP) Socket %d send error, closed! %s\n", c->fd, ErrorText(errno).c_str());
      Retire(c);
      return;
    }
    c->toTarget.pop_front();
  }
}

// Answers must come from the target's port. The address is not compared: a
// target with several addresses that listens on all of them may answer from
// another of its addresses than the one the datagram was sent to.
bool UdpRelay::FromTarget(const sockaddr_in& from) const {
  return from.sin_family == AF_INET && from.sin_port == options_.target.sin_port;
}

void UdpRelay::TargetAnswers(Client* c) {
  const size_t want = static_cast<size_t>(options_.packetSize);
  for (int i = 0; i < kDatagramsPerEvent; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(c->fd, buffer_.get(), want, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) return;
      std::fflush(stdout);
      std::fprintf(stderr, "(UDP) Socket %d receive error! %s\n", c->fd, ErrorText(errno).c_str());
      Retire(c);
      return;
    }
    if (!FromTarget(from)) continue;
    SendAnswer(c->peer, buffer_.get(), static_cast<size_t>(n));
  }
}

void UdpRelay::SendAnswer(const sockaddr_in& to, const char* data, size_t size) {
  if (answers_.empty()) {
    for (;;) {
      const ssize_t n = ::sendto(service_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (n >= 0) return;
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) break;
      std::fflush(stdout);
      std::fprintf(stderr, "(UDP) Socket %d send error: %s\n", service_, ErrorText(errno).c_str());
      return;
    }
  }
  if (answers_.size() < kMaxQueuedAnswers) answers_.push_back(Datagram{to, std::string(data, size)});
}

void UdpRelay::FlushAnswers() {
  while (!answers_.empty()) {
    const Datagram& d = answers_.front();
    const ssize_t n = ::sendto(service_, d.bytes.data(), d.bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) return;
      std::fflush(stdout);
      std::fprintf(stderr, "(UDP) Socket %d send error: %s\n", service_, ErrorText(errno).c_str());
    }
    answers_.pop_front();
  }
}

// The client leaves both tables at once, so that its next datagram opens a new
// socket; the descriptor itself is closed at the end of the pass.
void UdpRelay::Retire(Client* c) {
  if (c->retired) return;
  c->retired = true;
  byPeer_.erase(PeerKey(c->peer));
  retired_.push_back(c);
}

void UdpRelay::Sweep() {
  for (Client* c : retired_) {
    byFd_[static_cast<size_t>(c->fd)] = nullptr;
    ::close(c->fd);
    delete c;
  }
  retired_.clear();
}

void UdpRelay::UpdateInterest(Client* c) {
  const uint32_t wanted = EventPoll::kRead | (c->toTarget.empty() ? 0u : EventPoll::kWrite);
  if (wanted == c->mask) return;
  const bool ok = c->mask == 0 ? poll_.Add(c->fd, wanted) : poll_.Modify(c->fd, wanted);
  if (!ok) {
    Retire(c);  // never reported: its answers could not be returned
    return;
  }
  c->mask = wanted;
}

void UdpRelay::UpdateServiceInterest() {
  const uint32_t wanted = EventPoll::kRead | (answers_.empty() ? 0u : EventPoll::kWrite);
  if (wanted == serviceMask_) return;
  if (serviceMask_ == 0) {
    poll_.Add(service_, wanted);
  } else {
    poll_.Modify(service_, wanted);
  }
  serviceMask_ = wanted;
}

}  // namespace

int RunUdpRelay(int serviceFd, const RelayOptions& options) {
  UdpRelay relay(serviceFd, options);
  return relay.Run();
}

}  // namespace portrelay
