#include "vesper_testsupport/Child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "vesper_testsupport/ReadFile.h"
#include "vesper_testsupport/UniqueFd.h"

namespace VesperTest {

namespace {

using Clock = std::chrono::steady_clock;

std::string ProcPath(pid_t pid, const char* file)
{
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// The fields of /proc/<pid>/stat after the command (which may hold spaces and
// parentheses), from the state on; empty when the file cannot be read.
std::string StatAfterCommand(pid_t pid)
{
    const std::string stat = ReadFile(ProcPath(pid, "stat"));
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2);
}

// Clock ticks of the stat fields `first`..`last` (numbered as in proc(5): the state is 3).
bool StatTicks(pid_t pid, int first, int last, unsigned long long& ticks)
{
    const std::string fields = StatAfterCommand(pid);
    if (fields.empty()) {
        return false;
    }
    std::istringstream in(fields);
    std::string field;
    ticks = 0;
    for (int i = 3; i <= last && in >> field; ++i) {
        if (i >= first) {
            ticks += std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return true;
}

double Seconds(unsigned long long ticks)
{
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

ChildGroup::ChildGroup(const std::vector<std::string>& argv, int outFd)
{
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) {
        args.push_back(&a[0]);
    }
    args.push_back(nullptr);
    if (args.size() < 2) {
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(outFd >= 0 ? outFd : null, 1);
        ::dup2(null, 2);
        ::close_range(3, ~0U, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (m_pid > 0) {
        ::setpgid(m_pid, m_pid);  // also here: the group exists before either side goes on
    }
}

ChildGroup::~ChildGroup()
{
    Stop();
}

bool ChildGroup::Wait(std::chrono::milliseconds timeout, int* status)
{
    if (m_pid <= 0) {
        return false;
    }
    const auto deadline = Clock::now() + timeout;
    while (!m_leaderGone) {
        int st = 0;
        const pid_t r = ::waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            m_leaderGone = true;
            m_status = st;
            break;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (status != nullptr) {
        *status = m_status;
    }
    return true;
}

void ChildGroup::Stop()
{
    if (m_pid <= 0) {
        return;
    }
    ::killpg(m_pid, SIGTERM);
    if (!Wait(std::chrono::seconds(2))) {
        ::killpg(m_pid, SIGKILL);
    }
    ::killpg(m_pid, SIGKILL);  // members that outlived the leader
    int st = 0;
    while (::waitpid(-m_pid, &st, 0) > 0 || errno == EINTR) {}
    m_pid = -1;
}

std::string CaptureOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::string();
    }
    UniqueFd reading(fds[0]);
    ChildGroup child(argv, fds[1]);
    ::close(fds[1]);
    std::string out;
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd p{reading.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t n = ::read(reading.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    child.Stop();
    return out;
}

long long ProcKeyedNumber(const std::string& path, const char* key)
{
    std::istringstream in(ReadFile(path));
    std::string line;
    const std::size_t length = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.size() > length && line.compare(0, length, key) == 0 && line[length] == ':') {
            return std::strtoll(line.c_str() + length + 1, nullptr, 10);
        }
    }
    return -1;
}

long ProcStatusNumber(pid_t pid, const char* key)
{
    return static_cast<long>(ProcKeyedNumber(ProcPath(pid, "status"), key));
}

char ProcState(pid_t pid)
{
    const std::string fields = StatAfterCommand(pid);
    return fields.empty() ? '?' : fields[0];
}

double ProcCpuSeconds(pid_t pid)
{
    unsigned long long ticks = 0;
    return StatTicks(pid, 14, 15, ticks) ? Seconds(ticks) : -1;  // utime, stime
}

double ProcTreeCpuSeconds(pid_t pid)
{
    unsigned long long ticks = 0;
    double total = StatTicks(pid, 14, 17, ticks) ? Seconds(ticks) : 0;  // and cutime, cstime
    for (pid_t child : ProcChildren(pid)) {
        total += ProcTreeCpuSeconds(child);
    }
    return total;
}

long ProcPssBytes(pid_t pid)
{
    const long long kib = ProcKeyedNumber(ProcPath(pid, "smaps_rollup"), "Pss");
    return kib < 0 ? 0 : static_cast<long>(kib * 1024);
}

long ProcTreePssBytes(pid_t pid)
{
    long total = ProcPssBytes(pid);
    for (pid_t child : ProcChildren(pid)) {
        total += ProcTreePssBytes(child);
    }
    return total;
}

std::vector<pid_t> ProcChildren(pid_t pid)
{
    std::istringstream in(
        ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    pid_t child = 0;
    while (in >> child) {
        children.push_back(child);
    }
    return children;
}

int ProcOpenFds(pid_t pid)
{
    DIR* dir = ::opendir(ProcPath(pid, "fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    const bool self = pid == ::getpid();
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && !(self && std::atoi(entry->d_name) == ::dirfd(dir))) {
            ++n;
        }
    }
    ::closedir(dir);
    return n;
}

long long ProcIoNumber(pid_t pid, const char* key)
{
    return ProcKeyedNumber(ProcPath(pid, "io"), key);
}

}  // namespace VesperTest
