// Benchmarks of portrelay on loopback against baselines measured in the same
// run: the direct path (no relay), socat, haproxy and rinetd (each skipped
// when it is not installed), with iperf3 as the traffic source where a
// standard tool serves.
//
//   bulk        one TCP connection for 1 s (iperf3): throughput, CPU seconds per GB
//   concurrent  1,000 TCP connections each moving 1 MiB at once: total time
//   udp         datagrams paced at 100,000 per second, 64 and 1,400 bytes: loss
//               (iperf3; the direct path with 1 MiB and with 256 KiB socket
//               buffers); unpaced: datagrams received per second, CPU s per GB
//   memory      1,000 idle TCP pairs: user memory (PSS) and kernel memory (slab
//               growth) per pair
//
// Every figure is the median of rounds in which the paths take turns, so that
// load from elsewhere on the machine hits them alike, with the spread (lowest
// to highest) beside it; a ratio is the median of the ratios within each
// round. portrelay runs with its default socket buffers and with --rbuf 1024
// --wbuf 1024. Every process started here runs in a process group of its own
// that is killed and reaped at the end of its part; the program checks that
// nothing is left.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vesper_testsupport/Child.h"
#include "vesper_testsupport/Figures.h"
#include "vesper_testsupport/Loopback.h"
#include "vesper_testsupport/ReadFile.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

using Process = VesperTest::ChildGroup;
using VesperTest::LocalPort;
using VesperTest::Loopback;
using VesperTest::ReadFile;

int Listen(uint16_t port, int backlog)
{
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

int ConnectRetry(uint16_t port)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(port);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            return s;
        }
        ::close(s);
        std::this_thread::sleep_for(milliseconds(10));  // not listening yet
    }
    return -1;
}

// Waits until something takes TCP connections on `port` (one connection,
// closed at once), then gives it `settle` more to be ready.
void WaitAccepting(uint16_t port, milliseconds settle)
{
    const int probe = ConnectRetry(port);
    if (probe >= 0) {
        ::close(probe);
    }
    std::this_thread::sleep_for(settle);
}

// A relay's readiness check (WaitAccepting) reached its target `sink` too;
// takes that connection away.
void DropProbe(int sink)
{
    pollfd pfd{sink, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) > 0) {
        ::close(::accept(sink, nullptr, nullptr));
    }
}

std::string FindProgram(const char* name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

// ---- processes ---------------------------------------------------------------------------
// Each program runs as a VesperTest::ChildGroup: in a process group of its own, with its
// output thrown away (or, for CaptureOutput, kept); ending it kills the whole group
// (socat's forked children too) and reaps every member.

// Kernel memory that sockets take, in bytes: the slab caches of a TCP socket
// and of what holds it (its inode, dentry and file, and a poll set's entry),
// for the whole system. The rest of the slab memory (kmalloc and the like)
// moves with everything else that runs on the machine and would hide the
// figure; whole-system "Slab:" is the fallback when slabinfo is unreadable.
long SocketSlabBytes()
{
    static const char* const caches[] = {"TCP",  "sock_inode_cache", "dentry",
                                         "filp", "eventpoll_epi",    "eventpoll_pwq"};
    std::istringstream in(ReadFile("/proc/slabinfo"));
    std::string line;
    long total = 0;
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        long active = 0, objects = 0, size = 0;
        if (!(fields >> name >> active >> objects >> size)) {
            continue;
        }
        for (const char* c : caches) {
            if (name == c) {
                total += active * size;
                found = true;
            }
        }
    }
    if (found) {
        return total;
    }
    const long long kib = VesperTest::ProcKeyedNumber("/proc/meminfo", "Slab");
    return kib < 0 ? 0 : static_cast<long>(kib * 1024);
}

// ---- the paths -------------------------------------------------------------------------------

std::string socatPath, haproxyPath, rinetdPath, iperfPath;

enum class Kind { Direct, Portrelay, PortrelayLarge, Socat, Haproxy, Rinetd };

struct Path {
    const char* name;
    Kind kind;
    bool udp;                   // relays UDP as well
    const char* window = "1M";  // socket buffers of the iperf3 ends (-w) in the UDP part
};

const std::vector<Path> allPaths = {
    {"direct", Kind::Direct, true},
    {"portrelay", Kind::Portrelay, true},
    {"portrelay --rbuf 1024 --wbuf 1024", Kind::PortrelayLarge, true},
    {"socat", Kind::Socat, true},
    {"haproxy (1 thread)", Kind::Haproxy, false},
    {"rinetd", Kind::Rinetd, true},
};

bool Available(const Path& p)
{
    switch (p.kind) {
    case Kind::Socat:
        return !socatPath.empty();
    case Kind::Haproxy:
        return !haproxyPath.empty();
    case Kind::Rinetd:
        return !rinetdPath.empty();
    default:
        return true;
    }
}

std::string WriteTemp(const std::string& text)
{
    char name[] = "/tmp/portrelay-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
        return std::string();
    }
    if (::write(fd, text.data(), text.size()) < 0) {}
    ::close(fd);
    return name;
}

// The relay processes of one path between `listen` and `target` (TCP, and UDP
// too when `udp`: iperf3's control connection is TCP beside its datagrams).
struct Running {
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<std::string> files;
    uint16_t port = 0;  // where clients connect
    ~Running()
    {
        processes.clear();
        for (const std::string& f : files) {
            ::unlink(f.c_str());
        }
    }
    double Cpu() const
    {
        double total = 0;
        for (const auto& p : processes) {
            total += VesperTest::ProcTreeCpuSeconds(p->Pid());
        }
        return total;
    }
    long Pss() const
    {
        long total = 0;
        for (const auto& p : processes) {
            total += VesperTest::ProcTreePssBytes(p->Pid());
        }
        return total;
    }
};

std::unique_ptr<Running> Start(const Path& path, uint16_t target, bool udp)
{
    std::unique_ptr<Running> r(new Running);
    if (path.kind == Kind::Direct) {
        r->port = target;
        return r;
    }
    const uint16_t listen = VesperTest::FreePort(0);
    r->port = listen;
    const std::string l = std::to_string(listen);
    const std::string t = std::to_string(target);
    auto portrelay = [&](bool withUdp) {
        std::vector<std::string> argv = {PORTRELAY_BINARY};
        if (withUdp) {
            argv.push_back("--udp");
        }
        argv.insert(argv.end(), {"--listen", "127.0.0.1:" + l, "--to", "127.0.0.1:" + t});
        if (path.kind == Kind::PortrelayLarge) {
            argv.insert(argv.end(), {"--rbuf", "1024", "--wbuf", "1024"});
        }
        r->processes.emplace_back(new Process(argv));
    };
    switch (path.kind) {
    case Kind::Portrelay:
    case Kind::PortrelayLarge:
        portrelay(false);
        if (udp) {
            portrelay(true);
        }
        break;
    case Kind::Socat:
        r->processes.emplace_back(
            new Process({socatPath, "TCP-LISTEN:" + l + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                         "TCP:127.0.0.1:" + t}));
        if (udp) {
            r->processes.emplace_back(new Process(
                {socatPath, "UDP-LISTEN:" + l + ",bind=127.0.0.1,reuseaddr,fork", "UDP:127.0.0.1:" + t}));
        }
        break;
    case Kind::Haproxy: {
        const std::string cfg = WriteTemp(
            "global\n  maxconn 6000\n  nbthread 1\n"
            "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n"
            "  timeout server 120s\n"
            "frontend f\n  bind 127.0.0.1:" +
            l + "\n  backlog 4096\n  default_backend b\n" + "backend b\n  server s 127.0.0.1:" + t + "\n");
        r->files.push_back(cfg);
        r->processes.emplace_back(new Process({haproxyPath, "-db", "-f", cfg}));
        break;
    }
    case Kind::Rinetd: {
        std::string rules = "127.0.0.1 " + l + " 127.0.0.1 " + t + "\n";
        if (udp) {
            rules += "127.0.0.1 " + l + "/udp 127.0.0.1 " + t + "/udp\n";
        }
        const std::string cfg = WriteTemp(rules);
        r->files.push_back(cfg);
        r->processes.emplace_back(new Process({rinetdPath, "-f", "-c", cfg}));
        break;
    }
    case Kind::Direct:
        break;
    }
    WaitAccepting(listen, milliseconds(50));  // ready once it takes TCP connections
    return r;
}

// ---- figures -------------------------------------------------------------------------------

void PrintFigure(const char* path, const std::vector<double>& rounds, const char* unit,
                 const char* format = "%.0f")
{
    const VesperTest::Spread s = VesperTest::SpreadOf(rounds);
    char m[64], lo[64], hi[64];
    std::snprintf(m, sizeof m, format, s.median);
    std::snprintf(lo, sizeof lo, format, s.low);
    std::snprintf(hi, sizeof hi, format, s.high);
    if (s.count == 0) {
        std::printf("    %-36s failed in every round\n", path);
    } else {
        std::printf("    %-36s %s %s (spread %s - %s, %zu rounds)\n", path, m, unit, lo, hi, s.count);
    }
}

// Ratios within each round of `a` to `b`, summarised.
void PrintRatio(const char* what, const std::vector<double>& a, const std::vector<double>& b,
                const char* goal = "")
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        r.push_back(b[i] > 0 ? a[i] / b[i] : 0.0 / 0.0);
    }
    const VesperTest::Spread s = VesperTest::SpreadOf(r);
    if (s.count == 0) {
        return;
    }
    std::printf("    ratio %-30s %.2f (spread %.2f - %.2f)%s\n", what, s.median, s.low, s.high, goal);
}

const double kNaN = 0.0 / 0.0;

// Numbers from iperf3's JSON: the first `key` after the first `section`.
double JsonNumber(const std::string& json, const std::string& section, const std::string& key)
{
    const size_t at = json.find("\"" + section + "\"");
    if (at == std::string::npos) {
        return kNaN;
    }
    const size_t k = json.find("\"" + key + "\":", at);
    if (k == std::string::npos) {
        return kNaN;
    }
    return std::strtod(json.c_str() + k + key.size() + 3, nullptr);
}

// ---- 1. bulk TCP with iperf3 ------------------------------------------------------------------

void Bulk(const std::vector<Path>& paths, int rounds)
{
    std::printf("bulk TCP, one connection for 1 s (iperf3), default socket buffers of the tools:\n");
    const uint16_t serverPort = VesperTest::FreePort(0);
    Process server({iperfPath, "-s", "-p", std::to_string(serverPort)});
    WaitAccepting(serverPort, milliseconds(100));
    std::vector<std::unique_ptr<Running>> running;
    for (const Path& p : paths) {
        running.push_back(Start(p, serverPort, false));
    }
    std::vector<std::vector<double>> rate(paths.size()), cpu(paths.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < paths.size(); ++i) {
            const double before = running[i]->Cpu();
            std::string json;
            for (int attempt = 0; attempt < 3; ++attempt) {
                json = VesperTest::CaptureOutput(
                    {iperfPath, "-c", "127.0.0.1", "-p", std::to_string(running[i]->port), "-t", "1", "-J"},
                    std::chrono::seconds(15));
                if (json.find("\"sum_received\"") != std::string::npos) {
                    break;
                }
                std::this_thread::sleep_for(milliseconds(200));  // the server was still busy
            }
            const double used = running[i]->Cpu() - before;
            const double bits = JsonNumber(json, "sum_received", "bits_per_second");
            const double bytes = JsonNumber(json, "sum_received", "bytes");
            rate[i].push_back(bits / 8e6);
            cpu[i].push_back(paths[i].kind == Kind::Direct || !(bytes > 0) ? kNaN : used / (bytes / 1e9));
        }
    }
    std::printf("  throughput:\n");
    for (size_t i = 0; i < paths.size(); ++i) {
        PrintFigure(paths[i].name, rate[i], "MB/s");
    }
    for (size_t i = 1; i < paths.size(); ++i) {
        PrintRatio((std::string(paths[i].name) + "/direct").c_str(), rate[i], rate[0],
                   paths[i].kind == Kind::Portrelay ? " (goal >= 0.8)" : "");
    }
    std::printf("  CPU seconds per GB relayed (relay processes, user + system):\n");
    for (size_t i = 1; i < paths.size(); ++i) {
        PrintFigure(paths[i].name, cpu[i], "s/GB", "%.3f");
    }
    for (size_t i = 2; i < paths.size(); ++i) {
        PrintRatio((std::string(paths[i].name) + "/portrelay").c_str(), cpu[i], cpu[1]);
    }
}

// ---- 2. many concurrent connections -----------------------------------------------------------

// Opens `count` connections to `port` (at most 100 waiting to be taken on by
// the relay), moves `each` bytes over every one of them at the same time and
// returns the seconds until the sink has seen every byte and every end.
double Concurrent(uint16_t port, int sinkListener, int count, size_t each)
{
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
                        if (c < 0) {
                            break;
                        }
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
                    if (r < 0 && errno == EAGAIN) {
                        break;
                    }
                    if (got[fd] == each) {
                        ++complete;
                    }
                    got.erase(fd);
                    ::close(fd);
                    break;
                }
            }
        }
        for (auto& g : got) {
            ::close(g.first);
        }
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
                if (w <= 0) {
                    break;
                }
                done += static_cast<size_t>(w);
            }
            if (done >= each) {
                ::shutdown(fd, SHUT_WR);
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                ++finished;
            }
        }
        if (Seconds(Clock::now() - start) > 120) {
            break;
        }
    }
    while (complete.load() < count && Seconds(Clock::now() - start) < 120) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    const double elapsed = Seconds(Clock::now() - start);
    const bool ok = complete.load() == count;
    stop = true;
    sink.join();
    for (auto& s : sent) {
        ::close(s.first);
    }
    ::close(ep);
    return ok ? elapsed : kNaN;
}

void ConcurrentPart(const std::vector<Path>& paths, int rounds)
{
    constexpr int kConnections = 1000;
    constexpr size_t kEach = 1024 * 1024;
    std::printf("1,000 concurrent TCP connections x 1 MiB, total time:\n");
    std::vector<std::vector<double>> time(paths.size());
    std::vector<int> sinks;
    std::vector<std::unique_ptr<Running>> running;
    for (const Path& p : paths) {
        const int sink = Listen(0, 4096);
        sinks.push_back(sink);
        running.push_back(Start(p, LocalPort(sink), false));
        if (p.kind != Kind::Direct) {
            DropProbe(sink);
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < paths.size(); ++i) {
            time[i].push_back(Concurrent(running[i]->port, sinks[i], kConnections, kEach));
        }
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        PrintFigure(paths[i].name, time[i], "s", "%.2f");
    }
    for (size_t i = 2; i < paths.size(); ++i) {
        PrintRatio((std::string(paths[i].name) + " time/portrelay time").c_str(), time[i], time[1]);
    }
    running.clear();
    for (int s : sinks) {
        ::close(s);
    }
}

// ---- 3. UDP with iperf3 -----------------------------------------------------------------------

struct UdpResult {
    double lossPercent = kNaN;
    double receivedPerSecond = kNaN;
    double bytes = kNaN;
};

UdpResult UdpOnce(uint16_t port, size_t size, const std::string& bitsPerSecond, const std::string& window)
{
    UdpResult r;
    std::string json;
    for (int attempt = 0; attempt < 3; ++attempt) {
        json = VesperTest::CaptureOutput({iperfPath, "-c", "127.0.0.1", "-p", std::to_string(port), "-u",
                                          "-b", bitsPerSecond, "-l", std::to_string(size), "-w", window, "-t",
                                          "1", "-J"},
                                         std::chrono::seconds(15));
        if (json.find("\"sum_received\"") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(200));  // the server was still busy
    }
    const double packets = JsonNumber(json, "sum_received", "packets");
    const double lost = JsonNumber(json, "sum_received", "lost_packets");
    const double seconds = JsonNumber(json, "sum_received", "seconds");
    if (packets > 0 && seconds > 0) {
        r.lossPercent = 100.0 * lost / packets;
        r.receivedPerSecond = (packets - lost) / seconds;
        r.bytes = (packets - lost) * static_cast<double>(size);
    }
    return r;
}

void UdpPart(const std::vector<Path>& all, int rounds)
{
    // Both iperf3 ends take the socket buffers of -w (the server is told the
    // client's). Loss at a paced rate is a receive queue that a burst
    // overflowed, so the direct path runs twice: with the 1 MiB buffers of
    // every path's endpoints, and with portrelay's default 256 KiB, the size
    // of the queue where a relay with default settings takes the datagrams.
    std::vector<Path> paths;
    for (const Path& p : all) {
        if (!p.udp) {
            continue;
        }
        paths.push_back(p);
        if (p.kind == Kind::Direct) {
            paths.push_back(Path{"direct, 256 KiB buffers", Kind::Direct, true, "256K"});
        }
    }
    const uint16_t serverPort = VesperTest::FreePort(0);
    Process server({iperfPath, "-s", "-p", std::to_string(serverPort)});
    WaitAccepting(serverPort, milliseconds(100));
    std::vector<std::unique_ptr<Running>> running;
    for (const Path& p : paths) {
        running.push_back(Start(p, serverPort, true));
    }
    for (size_t size : {size_t{64}, size_t{1400}}) {
        const std::string paced = std::to_string(100000ull * size * 8);
        std::vector<std::vector<double>> loss(paths.size()), rate(paths.size()), cpu(paths.size());
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < paths.size(); ++i) {
                loss[i].push_back(UdpOnce(running[i]->port, size, paced, paths[i].window).lossPercent);
                const double before = running[i]->Cpu();
                const UdpResult u = UdpOnce(running[i]->port, size, "0", paths[i].window);
                const double used = running[i]->Cpu() - before;
                rate[i].push_back(u.receivedPerSecond);
                cpu[i].push_back(paths[i].kind == Kind::Direct || !(u.bytes > 0) ? kNaN
                                                                                 : used / (u.bytes / 1e9));
            }
        }
        std::printf("UDP %zu-byte datagrams paced at 100,000/s for 1 s (iperf3 endpoints with 1 MiB socket "
                    "buffers unless named), lost (goal: 0 for portrelay with the endpoints' buffers, and no "
                    "more than direct with 256 KiB for portrelay's default):\n",
                    size);
        for (size_t i = 0; i < paths.size(); ++i) {
            PrintFigure(paths[i].name, loss[i], "%", "%.3f");
        }
        std::printf("UDP %zu-byte datagrams unpaced for 1 s (iperf3 -b 0), received per second:\n", size);
        for (size_t i = 0; i < paths.size(); ++i) {
            PrintFigure(paths[i].name, rate[i], "/s");
        }
        for (size_t i = 1; i < paths.size(); ++i) {
            PrintRatio((std::string(paths[i].name) + "/direct").c_str(), rate[i], rate[0],
                       paths[i].kind == Kind::Portrelay ? " (goal >= 0.8)" : "");
        }
        std::printf("  CPU seconds per GB received, unpaced (relay processes):\n");
        for (size_t i = 1; i < paths.size(); ++i) {
            if (paths[i].kind != Kind::Direct) {
                PrintFigure(paths[i].name, cpu[i], "s/GB", "%.2f");
            }
        }
    }
}

// ---- 4. memory per idle pair ------------------------------------------------------------------

struct IdleResult {
    double pss = kNaN;   // relay processes' growth per pair
    double slab = kNaN;  // system slab growth per pair (the test's own two ends included)
};

IdleResult IdlePairs(const Path& path, int pairs)
{
    const int sink = Listen(0, 4096);
    auto relay = Start(path, LocalPort(sink), false);
    if (path.kind != Kind::Direct) {
        DropProbe(sink);
    }
    std::this_thread::sleep_for(milliseconds(200));
    IdleResult r;
    const long pssBefore = relay->Pss();
    const long slabBefore = SocketSlabBytes();
    std::vector<int> clients, far;
    for (int i = 0; i < pairs; ++i) {
        clients.push_back(ConnectRetry(relay->port));
        far.push_back(::accept(sink, nullptr, nullptr));  // the relay's target connection
    }
    std::this_thread::sleep_for(milliseconds(300));
    const long slabAfter = SocketSlabBytes();
    const long pssAfter = relay->Pss();
    for (int fd : clients) {
        ::close(fd);
    }
    for (int fd : far) {
        ::close(fd);
    }
    ::close(sink);
    r.slab = static_cast<double>(slabAfter - slabBefore) / pairs;
    if (path.kind != Kind::Direct) {
        r.pss = static_cast<double>(pssAfter - pssBefore) / pairs;
    }
    return r;
}

void MemoryPart(const std::vector<Path>& paths, int rounds)
{
    constexpr int kPairs = 1000;
    std::vector<std::vector<double>> pss(paths.size()), slab(paths.size()), own(paths.size());
    for (int round = 0; round < rounds; ++round) {
        double direct = kNaN;
        for (size_t i = 0; i < paths.size(); ++i) {
            const IdleResult r = IdlePairs(paths[i], kPairs);
            if (paths[i].kind == Kind::Direct) {
                direct = r.slab;
            }
            pss[i].push_back(r.pss);
            slab[i].push_back(r.slab);
            own[i].push_back(r.slab - direct);
        }
    }
    std::printf("memory per idle TCP pair (1,000 pairs):\n  user memory, relay processes' PSS growth:\n");
    for (size_t i = 1; i < paths.size(); ++i) {
        PrintFigure(paths[i].name, pss[i], "bytes");
    }
    for (size_t i = 2; i < paths.size(); ++i) {
        PrintRatio((std::string(paths[i].name) + "/portrelay").c_str(), pss[i], pss[1]);
    }
    std::printf(
        "  kernel memory, growth of the socket slab caches (TCP, sock_inode_cache, dentry, filp, eventpoll)\n"
        "  of the whole system (direct: the benchmark's own two ends only):\n");
    for (size_t i = 0; i < paths.size(); ++i) {
        PrintFigure(paths[i].name, slab[i], "bytes");
    }
    std::printf("  kernel memory of the relay's own two sockets (slab growth less the direct path's):\n");
    for (size_t i = 1; i < paths.size(); ++i) {
        PrintFigure(paths[i].name, own[i], "bytes");
    }
}

void RaiseFileLimit(rlim_t wanted)
{
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < wanted) {
        r.rlim_cur = wanted < r.rlim_max ? wanted : r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// True when this program has no child left, alive or unreaped.
bool NothingLeftBehind()
{
    int st = 0;
    return VesperTest::ProcChildren(::getpid()).empty() && ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

int main(int argc, char** argv)
{
    // An optional argument picks one part: bulk, concurrent, udp or memory;
    // a second one the number of rounds.
    const std::string only = argc > 1 ? argv[1] : "";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    auto wanted = [&](const char* part) { return only.empty() || only == part; };
    ::signal(SIGPIPE, SIG_IGN);
    // Whatever the relays fork stays ours to reap, even when they end first.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    RaiseFileLimit(16384);  // inherited by the relays
    socatPath = FindProgram("socat");
    haproxyPath = FindProgram("haproxy");
    rinetdPath = FindProgram("rinetd");
    iperfPath = FindProgram("iperf3");
    std::vector<Path> paths;
    for (const Path& p : allPaths) {
        if (Available(p)) {
            paths.push_back(p);
        } else {
            std::printf("%s not found: its baseline is skipped\n", p.name);
        }
    }
    if (iperfPath.empty()) {
        std::printf("iperf3 not found: the bulk and UDP parts are skipped\n");
    }
    std::printf("(%d alternating rounds per figure; the machine's other load shows in the spread)\n", rounds);
    std::fflush(stdout);

    if (wanted("bulk") && !iperfPath.empty()) {
        Bulk(paths, rounds);
    }
    std::fflush(stdout);
    if (wanted("concurrent")) {
        ConcurrentPart(paths, rounds < 3 ? rounds : 3);
    }
    std::fflush(stdout);
    if (wanted("udp") && !iperfPath.empty()) {
        UdpPart(paths, rounds);
    }
    std::fflush(stdout);
    if (wanted("memory")) {
        MemoryPart(paths, rounds);
    }
    const bool clean = NothingLeftBehind();
    std::printf("processes left behind: %s\n", clean ? "none" : "SOME (a bug of this benchmark)");
    return clean ? 0 : 1;
}
