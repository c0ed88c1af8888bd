// Process figures that tests compare before and after a piece of work: open descriptors,
// threads, resident memory. All read from /proc/self.
#pragma once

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
// Resident set size in KiB (VmRSS), 0 when unknown.
std::size_t ResidentKiB();

}  // namespace VesperTest
