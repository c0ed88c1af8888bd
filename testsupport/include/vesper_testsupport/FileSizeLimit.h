// Caps the size of the files a test's process writes, for tests of writes that a full disk
// cuts short or refuses.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace VesperTest {

// Caps the size of files this process writes (RLIMIT_FSIZE), which makes the kernel cut a
// write at the cap: a real short write on a regular file. SIGXFSZ is ignored meanwhile so
// that a write past the cap fails instead of ending the process. Both are put back by the
// destructor.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool Ok() const { return m_ok; }
    void Restore();

private:
    struct rlimit m_saved;
    void (*m_savedHandler)(int);
    bool m_ok;
};

}  // namespace VesperTest
