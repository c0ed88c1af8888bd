// Programs that tests and benchmarks start, and what /proc tells about a process: its
// state, CPU time, memory, descriptors and children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace VesperTest {

// A program in a process group of its own, standard input and error on /dev/null and
// standard output on `outFd` (or /dev/null), no other descriptor of the caller inherited.
// Ending it ends the whole group (what the program forked too) and reaps every member.
class ChildGroup {
public:
    explicit ChildGroup(const std::vector<std::string>& argv, int outFd = -1);
    ~ChildGroup();  // Stop()
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    pid_t Pid() const { return m_pid; }
    // Waits for the program to end by itself; false on timeout. `status` is waitpid's.
    bool Wait(std::chrono::milliseconds timeout, int* status = nullptr);
    // SIGTERM to the group (SIGKILL after two seconds), then SIGKILL to members that
    // outlived the leader; reaps them all.
    void Stop();

private:
    pid_t m_pid = -1;
    bool m_leaderGone = false;
    int m_status = 0;
};

// Runs a program to its end (or `timeout`, when it is stopped) and returns its standard
// output.
std::string CaptureOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// ---- /proc/<pid> ---------------------------------------------------------------------
// The number after "`key`:" in a /proc file of "key: value" lines (status, io, meminfo,
// smaps_rollup), -1 when the file or the line is missing.
long long ProcKeyedNumber(const std::string& path, const char* key);
// The number after `key` ("VmRSS", "voluntary_ctxt_switches", ...) in /proc/<pid>/status,
// -1 when the line is missing.
long ProcStatusNumber(pid_t pid, const char* key);
// The state letter of /proc/<pid>/stat ('R', 'S', 'T' when stopped, ...), '?' when unknown.
char ProcState(pid_t pid);
// CPU seconds (user and system) the process has used, -1 when unknown.
double ProcCpuSeconds(pid_t pid);
// CPU seconds of the process, of the children it has reaped and of its live descendants.
double ProcTreeCpuSeconds(pid_t pid);
// Proportional set size in bytes (/proc/<pid>/smaps_rollup), 0 when unknown; with the live
// descendants for the tree.
long ProcPssBytes(pid_t pid);
long ProcTreePssBytes(pid_t pid);
// The process's live children (/proc/<pid>/task/<pid>/children).
std::vector<pid_t> ProcChildren(pid_t pid);
// Descriptors the process holds open, -1 when unknown.
int ProcOpenFds(pid_t pid);
// The number after `key` ("rchar", "write_bytes", ...) in /proc/<pid>/io, -1 when missing.
long long ProcIoNumber(pid_t pid, const char* key);

}  // namespace VesperTest
