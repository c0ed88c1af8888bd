// Process figures that tests compare before and after a piece of work: open descriptors,
// threads, resident memory. All read from /proc/self.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace VesperTest {

// Number of open descriptors of this process.
int OpenFdCount();
// The targets of this process's open descriptors ("socket:[123]", "/dev/null", ...).
std::vector<std::string> OpenFdTargets();
// Number of threads of this process.
int ThreadCount();
// The ids of this process's threads (/proc/self/task), in no particular order. A joined
// thread can still be listed for a moment while it finishes exiting, so a test that waits
// for a particular thread to end follows its id rather than a count.
std::vector<int> ThreadIds();
// Voluntary context switches of the given threads of this process (their sum): a measure
// of how often they woke up. A thread that has ended counts nothing.
long VoluntarySwitches(const std::vector<int>& threads);
// The voluntary switches of `threads` over `window`, counted after 100 ms of settling: how
// often threads that should sleep woke up.
long VoluntarySwitchesDuring(const std::vector<int>& threads, std::chrono::milliseconds window);
// Resident set size in KiB (VmRSS), 0 when unknown.
std::size_t ResidentKiB();

}  // namespace VesperTest
