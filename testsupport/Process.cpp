/*
 * Reads figures about the running process from /proc/self: descriptors, threads, context switches
 * and resident memory. ForEachFd serves both descriptor functions, and StatusField serves the
 * thread count and the resident size. A directory or status file that cannot be opened gives zero
 * or an empty list, not an error.
 */
#include "vesper_testsupport/Process.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace VesperTest {

namespace {

// Walks /proc/self/fd, leaving out the descriptor of the walk itself.
template <class Visit>
void ForEachFd(Visit&& visit)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd != own) {
            visit(fd, entry->d_name);
        }
    }
    closedir(dir);
}

std::string StatusField(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        // The colon must follow at once, so a name that is only the start of a longer key does not
        // match. The size test comes first to keep the index inside the line.
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
            // From "Threads:\t5" this gives "\t5"; the number parsers in the callers skip the
            // leading blanks.
            return line.substr(length + 1);
        }
    }
    return std::string();
}

}  // namespace

int OpenFdCount()
{
    int count = 0;
    ForEachFd([&count](int, const char*) { ++count; });
    return count;
}

std::vector<std::string> OpenFdTargets()
{
    std::vector<std::string> targets;
    ForEachFd([&targets](int, const char* name) {
        char path[64];
        char target[PATH_MAX];
        std::snprintf(path, sizeof path, "/proc/self/fd/%s", name);
        const ssize_t n = readlink(path, target, sizeof target - 1);
        // readlink writes no terminator, so the length comes from `n`. A link that cannot be read
        // still adds an entry, keeping one per descriptor visited.
        targets.emplace_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?"));
    });
    return targets;
}

int ThreadCount()
{
    return std::atoi(StatusField("Threads").c_str());
}

std::vector<int> ThreadIds()
{
    std::vector<int> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return ids;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ids.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(dir);
    return ids;
}

long VoluntarySwitches(const std::vector<int>& threads)
{
    static const char kField[] = "voluntary_ctxt_switches:";
    long total = 0;
    for (int id : threads) {
        std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // Comparing from the start of the line keeps out "nonvoluntary_ctxt_switches:", which
            // ends in the same text.
            if (line.compare(0, sizeof kField - 1, kField) == 0) {
                total += std::strtol(line.c_str() + sizeof kField - 1, nullptr, 10);
            }
        }
    }
    return total;
}

long VoluntarySwitchesDuring(const std::vector<int>& threads, std::chrono::milliseconds window)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long first = VoluntarySwitches(threads);
    std::this_thread::sleep_for(window);
    // The threads should live through the window: one that ends takes its earlier switches out of
    // the second sum.
    return VoluntarySwitches(threads) - first;
}

std::size_t ResidentKiB()
{
    return static_cast<std::size_t>(std::strtoull(StatusField("VmRSS").c_str(), nullptr, 10));
}

}  // namespace VesperTest
