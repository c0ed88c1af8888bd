// Benchmarks of portrelay on loopback, each printed as a ratio against a
// baseline measured in the same run: a direct connection and socat relaying
// the same way (socat is skipped when it is not installed).
//
//   1. bulk TCP throughput of one connection
//   2. 1,000 concurrent TCP connections each moving 1 MiB, total time
//   3. UDP datagrams per second relayed, 64 and 1,400 bytes
//   4. memory per idle TCP pair

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

uint16_t FreePort(int type) {
  const int s = ::socket(AF_INET, type, 0);
  sockaddr_in a = Loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const uint16_t port = LocalPort(s);
  ::close(s);
  return port;
}

int Listen(uint16_t port, int backlog) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int ConnectRetry(uint16_t port) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    std::this_thread::sleep_for(milliseconds(10));
  }
  return -1;
}

std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

// A relay process (portrelay or socat) with its output thrown away.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close_range(3, ~0U, 0);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Proportional set size of a process, in bytes (shared pages split fairly).
long PssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> result;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (in >> child) result.push_back(child);
  return result;
}

long TreePss(pid_t pid) {
  long total = PssBytes(pid);
  for (pid_t c : ChildrenOf(pid)) total += TreePss(c);
  return total;
}

struct Relay {
  const char* name;
  std::function<std::unique_ptr<Process>(uint16_t listen, uint16_t target, bool udp)> start;
};

std::unique_ptr<Process> StartPortrelayWith(uint16_t listen, uint16_t target, bool udp,
                                            const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {PORTRELAY_BINARY};
  if (udp) argv.push_back("--udp");
  argv.insert(argv.end(), {"--listen", "127.0.0.1:" + std::to_string(listen), "--to",
                           "127.0.0.1:" + std::to_string(target)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(argv);
}

std::unique_ptr<Process> StartPortrelay(uint16_t listen, uint16_t target, bool udp) {
  return StartPortrelayWith(listen, target, udp, {});
}

// Socket buffers of 1 MiB instead of the default 256 KiB.
std::unique_ptr<Process> StartPortrelayLargeBuffers(uint16_t listen, uint16_t target, bool udp) {
  return StartPortrelayWith(listen, target, udp, {"--rbuf", "1024", "--wbuf", "1024"});
}

std::string socatPath;

std::unique_ptr<Process> StartSocat(uint16_t listen, uint16_t target, bool udp) {
  const std::string l = std::to_string(listen);
  const std::string t = std::to_string(target);
  if (udp)
    return std::make_unique<Process>(std::vector<std::string>{
        socatPath, "UDP-LISTEN:" + l + ",bind=127.0.0.1,reuseaddr,fork", "UDP:127.0.0.1:" + t});
  return std::make_unique<Process>(std::vector<std::string>{
      socatPath, "TCP-LISTEN:" + l + ",bind=127.0.0.1,reuseaddr,fork,backlog=128", "TCP:127.0.0.1:" + t});
}

// ---- 1. bulk throughput ------------------------------------------------------------------

// Sends `total` bytes over one connection to `port`, whose far end is a sink
// that reads everything; returns bytes per second until the sink saw the end.
double BulkOnce(uint16_t port, int sinkListener, size_t total) {
  std::atomic<size_t> received{0};
  std::thread sink([&] {
    const int c = ::accept(sinkListener, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    size_t n = 0;
    for (;;) {
      const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
    received = n;
    ::close(c);
  });
  const int s = ConnectRetry(port);
  std::vector<char> chunk(256 * 1024, 'x');
  const auto start = Clock::now();
  size_t sent = 0;
  while (sent < total) {
    const ssize_t w = ::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  ::shutdown(s, SHUT_WR);
  sink.join();
  const double elapsed = Seconds(Clock::now() - start);
  ::close(s);
  return received == sent ? static_cast<double>(sent) / elapsed : 0.0;
}

// Best rate of each path over several rounds; the paths take turns, so that
// load from elsewhere on the machine hits them alike.
std::vector<double> Bulk(const std::vector<const Relay*>& relays, size_t total, int rounds) {
  struct Path {
    int sink;
    uint16_t port;
    std::unique_ptr<Process> process;
    double best = 0;
  };
  std::vector<Path> paths;
  for (const Relay* relay : relays) {
    Path p;
    p.sink = Listen(0, 16);
    p.port = LocalPort(p.sink);
    if (relay) {
      const uint16_t target = p.port;
      p.port = FreePort(SOCK_STREAM);
      p.process = relay->start(p.port, target, false);
    }
    paths.push_back(std::move(p));
  }
  for (int i = 0; i < rounds; ++i) {
    for (Path& p : paths) {
      const double rate = BulkOnce(p.port, p.sink, total);
      if (rate > p.best) p.best = rate;
    }
  }
  std::vector<double> best;
  for (Path& p : paths) {
    best.push_back(p.best);
    ::close(p.sink);
  }
  return best;
}

// ---- 2. many concurrent connections -----------------------------------------------------

// Opens `count` connections to `port` (at most 100 waiting to be taken on by
// the relay), moves `each` bytes over every one of them at the same time and
// returns the seconds until the sink has seen every byte and every end.
double Concurrent(uint16_t port, int sinkListener, int count, size_t each) {
  std::atomic<int> accepted{0};
  std::atomic<int> complete{0};
  std::atomic<bool> stop{false};
  std::thread sink([&] {
    const int ep = ::epoll_create1(0);
    ::fcntl(sinkListener, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = sinkListener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, sinkListener, &ev);
    std::map<int, size_t> got;
    std::vector<epoll_event> events(256);
    std::vector<char> buf(65536);
    while (!stop) {
      const int n = ::epoll_wait(ep, events.data(), 256, 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == sinkListener) {
          for (;;) {
            const int c = ::accept4(sinkListener, nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0) break;
            ++accepted;
            got[c] = 0;
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          }
          continue;
        }
        for (;;) {
          const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
          if (r > 0) {
            got[fd] += static_cast<size_t>(r);
            continue;
          }
          if (r < 0 && errno == EAGAIN) break;
          if (got[fd] == each) ++complete;
          got.erase(fd);
          ::close(fd);
          break;
        }
      }
    }
    for (auto& g : got) ::close(g.first);
    ::close(ep);
  });

  const auto start = Clock::now();
  const int ep = ::epoll_create1(0);
  std::map<int, size_t> sent;
  std::vector<char> chunk(65536, 'y');
  int opened = 0;
  int finished = 0;
  std::vector<epoll_event> events(256);
  while (finished < count) {
    while (opened < count && opened - accepted.load() < 100) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a = Loopback(port);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.fd = s;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
      sent[s] = 0;
      ++opened;
    }
    const int n = ::epoll_wait(ep, events.data(), 256, 10);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      size_t& done = sent[fd];
      while (done < each) {
        const size_t want = each - done < chunk.size() ? each - done : chunk.size();
        const ssize_t w = ::send(fd, chunk.data(), want, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      if (done >= each) {
        ::shutdown(fd, SHUT_WR);
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ++finished;
      }
    }
    if (Seconds(Clock::now() - start) > 120) break;
  }
  while (complete.load() < count && Seconds(Clock::now() - start) < 120) std::this_thread::sleep_for(milliseconds(1));
  const double elapsed = Seconds(Clock::now() - start);
  const bool ok = complete.load() == count;
  stop = true;
  sink.join();
  for (auto& s : sent) ::close(s.first);
  ::close(ep);
  return ok ? elapsed : -1;
}

double ConcurrentVia(const Relay& relay, int count, size_t each) {
  const int sink = Listen(0, 4096);
  const uint16_t port = FreePort(SOCK_STREAM);
  auto process = relay.start(port, LocalPort(sink), false);
  ::close(ConnectRetry(port));  // wait until it listens
  std::this_thread::sleep_for(milliseconds(50));
  // That probe connection reaches the sink too; drain it first.
  const int probe = ::accept(sink, nullptr, nullptr);
  if (probe >= 0) ::close(probe);
  const double t = Concurrent(port, sink, count, each);
  ::close(sink);
  return t;
}

// ---- 3. UDP datagrams per second --------------------------------------------------------

double UdpRate(const Relay& relay, size_t size, double duration) {
  const int echo = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  ::bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int wake = ::eventfd(0, 0);
  std::thread server([&] {
    std::vector<char> buf(2048);
    for (;;) {
      pollfd p[2] = {{echo, POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(echo, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) ::sendto(echo, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  const uint16_t port = FreePort(SOCK_DGRAM);
  auto process = relay.start(port, LocalPort(echo), true);
  const int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(port);
  ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<char> buf(size, 'u');
  std::vector<char> in(2048);
  // Wait until the relay answers.
  bool up = false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!up && Clock::now() < deadline) {
    ::send(client, buf.data(), buf.size(), 0);
    pollfd p{client, POLLIN, 0};
    up = ::poll(&p, 1, 50) > 0 && ::recv(client, in.data(), in.size(), 0) >= 0;
    if (!up) std::this_thread::sleep_for(milliseconds(10));  // refused: not listening yet
  }
  std::this_thread::sleep_for(milliseconds(50));
  while (::recv(client, in.data(), in.size(), MSG_DONTWAIT) >= 0) {
  }
  long answered = 0;
  if (up) {
    constexpr int kWindow = 32;
    int outstanding = 0;
    const auto start = Clock::now();
    while (Seconds(Clock::now() - start) < duration) {
      while (outstanding < kWindow) {
        if (::send(client, buf.data(), buf.size(), 0) < 0) break;
        ++outstanding;
      }
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        outstanding = 0;  // lost on the way: refill the window
        continue;
      }
      while (::recv(client, in.data(), in.size(), MSG_DONTWAIT) >= 0) {
        ++answered;
        if (outstanding > 0) --outstanding;
      }
    }
  }
  const uint64_t one = 1;
  if (::write(wake, &one, sizeof one) < 0) {
  }
  server.join();
  ::close(client);
  ::close(echo);
  ::close(wake);
  return static_cast<double>(answered) / duration;
}

// ---- 4. memory per idle pair ------------------------------------------------------------

double IdlePairBytes(const Relay& relay, int pairs) {
  const int sink = Listen(0, 4096);
  const uint16_t port = FreePort(SOCK_STREAM);
  auto process = relay.start(port, LocalPort(sink), false);
  ::close(ConnectRetry(port));
  const int probe = ::accept(sink, nullptr, nullptr);
  if (probe >= 0) ::close(probe);
  std::this_thread::sleep_for(milliseconds(200));
  const long before = TreePss(process->Pid());
  std::vector<int> clients, far;
  for (int i = 0; i < pairs; ++i) {
    clients.push_back(ConnectRetry(port));
    far.push_back(::accept(sink, nullptr, nullptr));  // the relay's target connection
  }
  std::this_thread::sleep_for(milliseconds(300));
  const long after = TreePss(process->Pid());
  for (int fd : clients) ::close(fd);
  for (int fd : far) ::close(fd);
  ::close(sink);
  return static_cast<double>(after - before) / pairs;
}

void RaiseFileLimit(rlim_t wanted) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < wanted) {
    r.rlim_cur = wanted < r.rlim_max ? wanted : r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An optional argument picks one part: bulk, concurrent, udp or memory.
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit(16384);  // inherited by the relays
  socatPath = FindProgram("socat");
  const Relay portrelay{"portrelay", StartPortrelay};
  const Relay socat{"socat", StartSocat};
  const Relay portrelayLarge{"portrelay --rbuf 1024 --wbuf 1024", StartPortrelayLargeBuffers};
  const bool haveSocat = !socatPath.empty();
  if (!haveSocat) std::printf("socat not found: its baselines are skipped\n");

  const size_t bulkBytes = 512u * 1024 * 1024;
  if (wanted("bulk")) {
    std::vector<const Relay*> paths = {nullptr, &portrelay, &portrelayLarge};
    if (haveSocat) paths.push_back(&socat);
    const std::vector<double> rate = Bulk(paths, bulkBytes, 5);
    std::printf("bulk TCP, one connection (best of 5, 512 MiB each): direct %.0f MB/s, portrelay %.0f MB/s\n",
                rate[0] / 1e6, rate[1] / 1e6);
    std::printf("  ratio portrelay/direct: %.2f (goal >= 0.8)\n", rate[1] / rate[0]);
    std::printf("  with --rbuf 1024 --wbuf 1024: %.0f MB/s, ratio to direct %.2f\n", rate[2] / 1e6, rate[2] / rate[0]);
    if (haveSocat)
      std::printf("  socat %.0f MB/s; ratio portrelay/socat: %.2f (goal >= 1.5)\n", rate[3] / 1e6, rate[1] / rate[3]);
  }
  const int conns = 1000;
  if (wanted("concurrent")) {
  const size_t each = 1024 * 1024;
  const double tRelay = ConcurrentVia(portrelay, conns, each);
  std::printf("1000 concurrent connections x 1 MiB: portrelay %.2f s\n", tRelay);
  if (haveSocat) {
    const double tSocat = ConcurrentVia(socat, conns, each);
    std::printf("  socat %.2f s; ratio socat time/portrelay time: %.2f (higher is better)\n", tSocat,
                tSocat / tRelay);
  }

  }
  for (size_t size : {size_t{64}, size_t{1400}}) {
    if (!wanted("udp")) break;
    const double rRelay = UdpRate(portrelay, size, 2.0);
    std::printf("UDP %zu-byte datagrams relayed (echo, window 32): portrelay %.0f/s\n", size, rRelay);
    if (haveSocat) {
      const double rSocat = UdpRate(socat, size, 2.0);
      std::printf("  socat %.0f/s; ratio portrelay/socat: %.2f\n", rSocat, rRelay / rSocat);
    }
  }

  const int idle = 1000;
  if (!wanted("memory")) return 0;
  const double mRelay = IdlePairBytes(portrelay, idle);
  std::printf("memory per idle TCP pair (relay process PSS): portrelay %.0f bytes\n", mRelay);
  if (haveSocat) {
    const double mSocat = IdlePairBytes(socat, idle);
    std::printf("  socat %.0f bytes; ratio socat/portrelay: %.1f\n", mSocat, mSocat / mRelay);
  }
  return 0;
}
