// Figures of the interactions client, each against a baseline measured in the same run:
//
//  1. wake-ups per second of an idle connected client (voluntary context switches of the
//     process over 2 s), against a worker that polls its socket every 10 ms;
//  2. requests answered per second when a server sends 1,000 requests and a script
//     answers each one through CheckStatus, SendMessage and ClearPending, against a
//     hand-over that waits in 5 ms sleeps while a message is pending;
//  3. the same pipelined exchange against a minimal blocking client in C doing the same
//     framing (it receives what the socket holds, cuts every whole frame out of it and
//     answers each with one send; its socket has the module's buffer sizes), and the system
//     calls, context switches and processor time each answered request costs either of
//     them, counted in child processes that play only the client (system calls under
//     strace, when it is installed; context switches and processor time from the child's
//     own figures), as the difference between 2,000 and 1,000 requests, so that start-up
//     is left out.
//
// Each figure is the median of alternating rounds (the baseline and the client take turns
// going first), shown with its spread; ratios are taken within each round.
//
// The client is the real module, loaded by `require` into an embedded Lua state.
//
// `bench_interactions --pipelined [rounds]` runs only the pipelined exchange (for profiling
// the script's thread, or a quick look), with its goal deciding the exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vesper_testsupport/Figures.h"

#include <vesper_luabind/LuaInclude.h>

using Clock = std::chrono::steady_clock;

namespace {

// Requests per round: the module answers 1,000; the 5 ms baseline, at about 200 a second,
// answers 200 (a rate is a rate, and its rounds would otherwise take 5 s each).
constexpr int kRequests = 1000;
constexpr int kBaselineRequests = 200;
constexpr int kRounds = 5;  // odd: the median is one of them
// The pipelined rounds last a few milliseconds each and their spread on a shared machine is
// wide (the loopback's pace depends on where the scheduler puts both ends), so that figure
// takes more of them.
constexpr int kPipelinedRounds = 15;
constexpr double kPipelinedGoal = 0.6;  // pipelined rate against the blocking C client
constexpr double kIdleSeconds = 2.0;
constexpr double kBaselineIdleSeconds = 1.0;
constexpr size_t kRequestSize = 56;   // S2C_CMD_REQ: header, identifier, iCMD, iReserve
constexpr size_t kResponseSize = 52;  // S2C_CMD_RES
constexpr size_t kHeaderSize = 16;
constexpr uint32_t kHeaderFlag = 0x1A2B3C4F;
constexpr uint32_t kCmdResponse = 10017;

long VoluntarySwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void Put32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

uint32_t Get32(const char* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(p[i]);
    }
    return v;
}

std::string Request(uint32_t command)
{
    std::string f(kRequestSize, '\0');
    Put32(f, 0, kHeaderFlag);
    Put32(f, 4, 10016);
    Put32(f, 8, 1);
    Put32(f, 12, kRequestSize);
    Put32(f, 48, command);
    return f;
}

bool ReadExactly(int fd, char* out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd, out + done, size - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A loopback listener on a kernel-chosen port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            perror("listener");
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    int Accept() const
    {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            const int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return c;
    }
};

// `bufferSize`: send and receive buffer sizes set before connecting (0: the system's).
int ConnectTo(uint16_t port, int bufferSize = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bufferSize > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- the real module in a Lua state ---------------------------------------------------------

struct Script {
    lua_State* L = luaL_newstate();
    Script()
    {
        luaL_openlibs(L);
        const std::string setup =
            std::string("package.cpath = '") + INTERACTIONS_MODULE_DIR + "/?.so;' .. package.cpath";
        Run(setup.c_str());
        Run("require 'interactions'");
    }
    ~Script() { lua_close(L); }
    bool Run(const char* chunk)
    {
        if (luaL_dostring(L, chunk) != LUA_OK) {
            fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
            lua_pop(L, 1);
            return false;
        }
        return true;
    }
};

// Starts a client on `port` in the script as the global `client` and waits for "NORMAL".
bool StartClient(Script& script, uint16_t port)
{
    char chunk[512];
    snprintf(chunk, sizeof chunk,
             "client = INTERACTIONS.ZORVAN.createNew('bench', '127.0.0.1', %u, 'bench')\n"
             "client:Start()\n"
             "for i = 1, 5000 do\n"
             "  local state = client:CheckStatus()\n"
             "  if state == 'NORMAL' or state == 'MSG_PENDING' then return end\n"
             "  INTERACTIONS.SleepMs(1)\n"
             "end\n"
             "error('client did not connect')\n",
             static_cast<unsigned>(port));
    return script.Run(chunk);
}

// ---- 1. wake-ups --------------------------------------------------------------------------

double IdleClientWakeups(double seconds)
{
    Listener listener;
    Script script;
    std::atomic<int> peer{-1};
    std::thread acceptor([&] { peer = listener.Accept(); });
    if (!StartClient(script, listener.port)) {
        acceptor.join();
        return -1;
    }
    acceptor.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the worker settle
    const long before = VoluntarySwitches();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long after = VoluntarySwitches();
    script.Run("client:Stop()");
    close(peer);
    // The measuring thread's own sleep is one switch.
    return static_cast<double>(after - before - 1) / seconds;
}

// The same idle connection watched the way a polling worker does: 10 ms readiness waits.
double PollingWorkerWakeups(double seconds)
{
    Listener listener;
    const int client = ConnectTo(listener.port);
    const int peer = listener.Accept();
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop.load()) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(client, &set);
            timeval tv{0, 10000};
            select(client + 1, &set, nullptr, nullptr, &tv);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long before = VoluntarySwitches();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long after = VoluntarySwitches();
    stop = true;
    worker.join();
    close(client);
    close(peer);
    return static_cast<double>(after - before - 1) / seconds;
}

// ---- 2. request/answer throughput -------------------------------------------------------------

// The server side: sends all requests, counts the answers; returns answers per second,
// timed from the first answer to the last (the client's start-up is not part of it), or -1
// when not every answer came.
// `pipelined`: all requests go in one write, and the answers are read in bulk, so that
// the requests wait in the client's socket and the server's pace is not what is measured.
struct RequestServer {
    explicit RequestServer(int count, bool pipelined = false) : requests(count), bulk(pipelined) {}
    const int requests;
    const bool bulk;
    Listener listener;
    int peer = -1;
    std::atomic<bool> done{false};
    Clock::time_point start;
    Clock::time_point end;
    int answers = 0;
    std::thread sender;
    std::thread reader;

    void Begin()
    {
        peer = listener.Accept();
        sender = std::thread([this] {
            if (bulk) {
                std::string all;
                for (int i = 0; i < requests; ++i) {
                    all += Request(static_cast<uint32_t>(i));
                }
                WriteAll(peer, all);
                return;
            }
            for (int i = 0; i < requests; ++i) {
                if (!WriteAll(peer, Request(static_cast<uint32_t>(i)))) {
                    return;
                }
            }
        });
        reader = std::thread([this] {
            if (bulk) {
                std::vector<char> buffer(65536);
                size_t bytes = 0;
                while (answers < requests) {
                    const ssize_t n = recv(peer, buffer.data(), buffer.size(), 0);
                    if (n <= 0) {
                        break;
                    }
                    if (bytes == 0) {
                        start = Clock::now();
                    }
                    bytes += static_cast<size_t>(n);
                    answers = static_cast<int>(bytes / kResponseSize);
                }
                end = Clock::now();
                done = true;
                return;
            }
            char frame[kResponseSize];
            while (answers < requests && ReadExactly(peer, frame, sizeof frame)) {
                if (++answers == 1) {
                    start = Clock::now();
                }
            }
            end = Clock::now();
            done = true;
        });
    }
    double Finish()
    {
        sender.join();
        reader.join();
        close(peer);
        return answers == requests ? (requests - 1) / Seconds(end - start) : -1;
    }
};

// The script that answers `count` requests, `pause` being its wait between empty polls ("" for none);
// it gives up when the requests stop coming (only empty polls look at the clock).
std::string AnswerScript(int count, const char* pause)
{
    char chunk[1024];
    snprintf(chunk, sizeof chunk,
             "local answered = 0\n"
             "local deadline = os.time() + 30\n"
             "while answered < %d do\n"
             "  local state, message = client:CheckStatus()\n"
             "  if state == 'MSG_PENDING' then\n"
             "    client:SendMessage('S2C_CMD_RES', { iRetCode = message.iCMD })\n"
             "    client:ClearPending()\n"
             "    answered = answered + 1\n"
             "  else\n"
             "    if os.time() > deadline then error('the requests stopped coming') end\n"
             "    %s\n"
             "  end\n"
             "end\n",
             count, pause);
    return chunk;
}

// The pipelined exchanges are timed on the client's side, from the start of its answering
// loop (before the first request is taken) to the return of its last send, once the server
// has counted every answer: on a busy machine the server's reader may be scheduled late and
// then find most answers in one receive, which leaves its own first-to-last interval
// meaningless (rounds of millions per second). Both clients are timed the same way.
double ClientSideRate(Clock::time_point begin, Clock::time_point end)
{
    return kRequests / Seconds(end - begin);
}

// `pause` is the script's wait between empty polls ("" for none).
double ModuleThroughput(const char* pause, bool pipelined = false)
{
    RequestServer server(kRequests, pipelined);
    Script script;
    std::thread accept([&] { server.Begin(); });
    if (!StartClient(script, server.listener.port)) {
        std::fprintf(stderr, "the client did not connect\n");
        std::_Exit(1);  // the server threads wait for a client that never comes
    }
    accept.join();
    const Clock::time_point begin = Clock::now();
    if (!script.Run(AnswerScript(kRequests, pause).c_str())) {
        script.Run("client:Stop()");  // the server's reader then sees the end
    }
    const Clock::time_point end = Clock::now();
    double rate = server.Finish();
    if (pipelined && rate > 0) {
        rate = ClientSideRate(begin, end);
    }
    script.Run("client:Stop()");
    return rate;
}

// Baseline: the same exchange through a hand-over that sleeps 5 ms at a time while a
// message is pending, and a reader that waits in 10 ms readiness slices.
double PollingHandOverThroughput()
{
    RequestServer server(kBaselineRequests);
    std::thread accept([&] { server.Begin(); });
    const int fd = ConnectTo(server.listener.port);
    accept.join();
    std::atomic<bool> pending{false};
    std::atomic<bool> stop{false};
    char buffer[kRequestSize];
    std::thread worker([&] {
        while (!stop.load()) {
            if (pending.load(std::memory_order_acquire)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) {
                continue;
            }
            if (!ReadExactly(fd, buffer, sizeof buffer)) {
                return;
            }
            pending.store(true, std::memory_order_release);
        }
    });
    std::string answer(kResponseSize, '\0');
    for (int answered = 0; answered < kBaselineRequests;) {
        if (pending.load(std::memory_order_acquire)) {
            answer.replace(48, 4, buffer + 48, 4);
            WriteAll(fd, answer);
            pending.store(false, std::memory_order_release);
            ++answered;
        }
    }
    const double rate = server.Finish();
    stop = true;
    worker.join();
    close(fd);
    return rate;
}

// The minimal blocking client in C: receives what the socket holds, cuts every whole frame
// out of it and answers each request with one send of an S2C_CMD_RES carrying its iCMD.
// Returns the requests answered.
int BlockingClient(int fd, int count)
{
    std::vector<char> buffer(65536);
    size_t have = 0;
    std::string answer(kResponseSize, '\0');
    Put32(answer, 0, kHeaderFlag);
    Put32(answer, 4, kCmdResponse);
    Put32(answer, 8, 1);
    Put32(answer, 12, kResponseSize);
    int answered = 0;
    while (answered < count) {
        const ssize_t n = recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (n <= 0) {
            break;
        }
        have += static_cast<size_t>(n);
        size_t at = 0;
        while (have - at >= kHeaderSize) {
            const char* frame = buffer.data() + at;
            const uint32_t length = Get32(frame + 12);
            if (Get32(frame) != kHeaderFlag || length < kHeaderSize || length > buffer.size()) {
                return answered;  // the bench's server sends only good frames
            }
            if (have - at < length) {
                break;
            }
            if (length >= 52) {
                answer.replace(48, 4, frame + 48, 4);
            }
            if (!WriteAll(fd, answer)) {
                return answered;
            }
            ++answered;
            at += length;
        }
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
    }
    return answered;
}

// The C client's socket gets the buffer sizes the module sets on its own before connecting.
int ConnectLikeTheModule(uint16_t port)
{
    return ConnectTo(port, 65536);
}

double BlockingClientThroughput()
{
    RequestServer server(kRequests, true);
    std::thread accept([&] { server.Begin(); });
    const int fd = ConnectLikeTheModule(server.listener.port);
    accept.join();
    const Clock::time_point begin = Clock::now();
    BlockingClient(fd, kRequests);
    const Clock::time_point end = Clock::now();
    double rate = server.Finish();
    if (rate > 0) {
        rate = ClientSideRate(begin, end);
    }
    close(fd);
    return rate;
}

// ---- 3. what each request costs, in a child process that plays only the client ----------------

// The child: the module (or the C client) answers `count` requests from the server on `port`.
int ChildClient(const char* kind, uint16_t port, int count)
{
    if (std::strcmp(kind, "blocking") == 0) {
        const int fd = ConnectLikeTheModule(port);
        const int answered = fd >= 0 ? BlockingClient(fd, count) : 0;
        return answered == count ? 0 : 1;
    }
    Script script;
    if (!StartClient(script, port) || !script.Run(AnswerScript(count, "").c_str())) {
        return 1;
    }
    script.Run("client:Stop()");
    return 0;
}

struct ChildCost {
    double calls = -1;      // system calls of the child (under strace), -1 when not counted
    double switches = -1;   // voluntary and involuntary context switches of the child
    double cpuMicros = -1;  // user and system time of the child, all its threads
};

double Micros(const timeval& t)
{
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

// Runs the client side of `count` requests in a child, under strace when `traced`.
ChildCost RunChild(const char* kind, int count, bool traced)
{
    RequestServer server(count, true);
    char port[16];
    char requests[16];
    snprintf(port, sizeof port, "%u", static_cast<unsigned>(server.listener.port));
    snprintf(requests, sizeof requests, "%d", count);
    char self[4096];
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLength <= 0) {
        return {};
    }
    self[selfLength] = '\0';
    char summary[] = "/tmp/bench_interactions_strace_XXXXXX";
    const int summaryFd = traced ? mkstemp(summary) : -1;
    if (traced && summaryFd < 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        if (traced) {
            execlp("strace", "strace", "-f", "-qq", "-c", "-U", "calls,name", "-o", summary, self, "--client",
                   kind, port, requests, static_cast<char*>(nullptr));
        } else {
            execl(self, self, "--client", kind, port, requests, static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    ChildCost cost;
    if (child < 0) {
        return cost;
    }
    // A child that never connects (it failed to start) is not waited for.
    pollfd incoming{server.listener.fd, POLLIN, 0};
    if (poll(&incoming, 1, 30000) == 1) {
        server.Begin();
        server.Finish();
    } else {
        kill(child, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!traced && ok) {
        cost.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
        cost.cpuMicros = Micros(usage.ru_utime) + Micros(usage.ru_stime);
    }
    if (traced) {
        FILE* in = fdopen(summaryFd, "r");
        char line[256];
        while (in != nullptr && ok && fgets(line, sizeof line, in) != nullptr) {
            long calls = 0;
            char name[64];
            if (sscanf(line, "%ld %63s", &calls, name) == 2 && std::strcmp(name, "total") == 0) {
                cost.calls = static_cast<double>(calls);
            }
        }
        if (in != nullptr) {
            fclose(in);
        }
        if (getenv("BENCH_KEEP_STRACE") == nullptr) {
            unlink(summary);
        } else {
            fprintf(stderr, "summary %s\n", summary);
        }
    }
    return cost;
}

bool HaveStrace()
{
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

// Per request: the difference between a child answering 2,000 and one answering 1,000.
ChildCost CostPerRequest(const char* kind, bool traced)
{
    ChildCost cost;
    const ChildCost small = RunChild(kind, kRequests, false);
    const ChildCost large = RunChild(kind, 2 * kRequests, false);
    if (small.switches >= 0 && large.switches >= 0) {
        cost.switches = (large.switches - small.switches) / kRequests;
        cost.cpuMicros = (large.cpuMicros - small.cpuMicros) / kRequests;
    }
    if (traced) {
        const ChildCost smallCalls = RunChild(kind, kRequests, true);
        const ChildCost largeCalls = RunChild(kind, 2 * kRequests, true);
        if (smallCalls.calls >= 0 && largeCalls.calls >= 0) {
            cost.calls = (largeCalls.calls - smallCalls.calls) / kRequests;
        }
    }
    return cost;
}

void PrintFigure(const char* what, const std::vector<double>& values, const char* unit, int precision)
{
    const VesperTest::Spread s = VesperTest::SpreadOf(values);
    std::printf("  %-50s %9.*f %s  (rounds %.*f-%.*f)\n", what, precision, s.median, unit, precision, s.low,
                precision, s.high);
}

// The pipelined exchange: the module and the blocking C client take turns going first.
struct Pipelined {
    std::vector<double> blocking, module, ratios;
};

Pipelined PipelinedRounds(int rounds)
{
    Pipelined p;
    for (int round = 0; round < rounds; ++round) {
        double blocking = 0;
        double module = 0;
        if (round % 2 == 0) {
            blocking = BlockingClientThroughput();
            module = ModuleThroughput("", true);
        } else {
            module = ModuleThroughput("", true);
            blocking = BlockingClientThroughput();
        }
        p.blocking.push_back(blocking);
        p.module.push_back(module);
        p.ratios.push_back(blocking > 0 ? module / blocking : 0.0);
    }
    return p;
}

// Prints the figures and whether the goal is met; returns whether it is.
bool PrintPipelined(const Pipelined& p)
{
    PrintFigure("blocking C client, baseline:", p.blocking, "/s", 0);
    PrintFigure("interactions, script polls without pause:", p.module, "/s", 0);
    PrintFigure("  ratio to the baseline:", p.ratios, "", 3);
    const bool met = VesperTest::SpreadOf(p.ratios).median >= kPipelinedGoal;
    std::printf("  goal: ratio median >= %.1f, %s\n", kPipelinedGoal, met ? "met" : "NOT met");
    return met;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--client") == 0) {
        return ChildClient(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]));
    }
    if (argc >= 2 && std::strcmp(argv[1], "--pipelined") == 0) {
        // Only the pipelined exchange, in as many rounds as asked (for profiling and quick
        // checks); its goal decides the exit status.
        const int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : kPipelinedRounds;
        const Pipelined pipelined = PipelinedRounds(rounds);
        std::printf("interactions: %d pipelined requests answered, per second, against a minimal blocking C "
                    "client doing the same framing (goal: ratio median >= %.1f), median of %d alternating "
                    "rounds\n",
                    kRequests, kPipelinedGoal, rounds);
        return PrintPipelined(pipelined) ? 0 : 1;
    }
    std::vector<double> baselineWakeups, wakeups, wakeupRatios;
    for (int round = 0; round < kRounds; ++round) {
        double baseline = 0;
        double client = 0;
        if (round % 2 == 0) {
            baseline = PollingWorkerWakeups(kBaselineIdleSeconds);
            client = IdleClientWakeups(kIdleSeconds);
        } else {
            client = IdleClientWakeups(kIdleSeconds);
            baseline = PollingWorkerWakeups(kBaselineIdleSeconds);
        }
        if (client < 0) {
            std::fprintf(stderr, "the idle client did not connect\n");
            return 1;
        }
        baselineWakeups.push_back(baseline);
        wakeups.push_back(client);
        wakeupRatios.push_back(baseline > 0 ? client / baseline : 0.0);
    }

    // The three exchanges take turns going first.
    std::vector<double> baselineRates, rates, sleepyRates, rateRatios, sleepyRatios;
    for (int round = 0; round < kRounds; ++round) {
        double baseline = 0;
        double rate = 0;
        double sleepy = 0;
        for (int k = 0; k < 3; ++k) {
            switch ((round + k) % 3) {
            case 0:
                baseline = PollingHandOverThroughput();
                break;
            case 1:
                rate = ModuleThroughput("");
                break;
            default:
                sleepy = ModuleThroughput("INTERACTIONS.SleepMs(1)");
                break;
            }
        }
        baselineRates.push_back(baseline);
        rates.push_back(rate);
        sleepyRates.push_back(sleepy);
        rateRatios.push_back(baseline > 0 ? rate / baseline : 0.0);
        sleepyRatios.push_back(baseline > 0 ? sleepy / baseline : 0.0);
    }

    const Pipelined pipelined = PipelinedRounds(kPipelinedRounds);
    const bool traced = HaveStrace();
    const ChildCost blockingCost = CostPerRequest("blocking", traced);
    const ChildCost moduleCost = CostPerRequest("module", traced);

    std::printf("interactions: idle connected client, wake-ups per second (goal: median <= 2), median of %d "
                "alternating rounds\n",
                kRounds);
    PrintFigure("polling worker (10 ms waits), baseline:", baselineWakeups, "/s", 1);
    PrintFigure("interactions client:", wakeups, "/s", 1);
    PrintFigure("ratio client / baseline:", wakeupRatios, "", 3);
    std::printf(
        "interactions: %d requests (baseline %d) answered by a script, per second (goal: median >= 2000), "
        "median of %d alternating rounds\n",
        kRequests, kBaselineRequests, kRounds);
    PrintFigure("5 ms polling hand-over, baseline:", baselineRates, "/s", 0);
    PrintFigure("interactions, script polls without pause:", rates, "/s", 0);
    PrintFigure("  ratio to the baseline:", rateRatios, "", 1);
    PrintFigure("interactions, script sleeps 1 ms per empty poll:", sleepyRates, "/s", 0);
    PrintFigure("  ratio to the baseline:", sleepyRatios, "", 1);
    std::printf(
        "interactions: %d pipelined requests answered, per second, against a minimal blocking C "
        "client doing the same framing (goal: ratio median >= %.1f), median of %d alternating rounds\n",
        kRequests, kPipelinedGoal, kPipelinedRounds);
    const bool pipelinedMet = PrintPipelined(pipelined);
    std::printf("  per answered request (client side, 2,000 less 1,000 requests, one child each):\n");
    if (traced) {
        std::printf("    system calls: blocking C client %.2f, interactions %.2f\n", blockingCost.calls,
                    moduleCost.calls);
    } else {
        std::printf("    system calls: not counted (strace is not installed)\n");
    }
    std::printf("    context switches: blocking C client %.2f, interactions %.2f\n", blockingCost.switches,
                moduleCost.switches);
    // It moves with the client's own work per request, which the pipelined rate, paced by how
    // the loopback's segments and acknowledgements fall, shows only in part.
    std::printf("    processor time: blocking C client %.2f us, interactions %.2f us\n",
                blockingCost.cpuMicros, moduleCost.cpuMicros);
    const double medianWakeups = VesperTest::SpreadOf(wakeups).median;
    const double medianRate = VesperTest::SpreadOf(rates).median;
    const bool ok = medianWakeups >= 0 && medianWakeups <= 2.0 && medianRate >= 2000.0 && pipelinedMet;
    std::printf("  goals %s\n", ok ? "met" : "NOT met");
    return ok ? 0 : 1;
}
