/*
 * Points a descriptor at an in-memory file and keeps a duplicate of the original for putting it
 * back. The file outlives Restore, so Text still works until destruction.
 */
#include "vesper_testsupport/FdCapture.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VesperTest {

FdCapture::FdCapture(int fd) : m_fd(fd), m_saved(-1), m_file(-1)
{
    // Output buffered earlier must reach the original target, not the capture.
    fflush(nullptr);
    m_file = memfd_create("vesper-capture", MFD_CLOEXEC);
    if (m_file < 0) {
        return;
    }
    m_saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (m_saved < 0 || dup2(m_file, fd) < 0) {
        close(m_file);
        m_file = -1;
    }
}

FdCapture::~FdCapture()
{
    Restore();
    if (m_file >= 0) {
        close(m_file);
    }
}

void FdCapture::Restore()
{
    if (m_saved >= 0) {
        // Flushed before switching back, so that buffered output still lands in the capture.
        fflush(nullptr);
        dup2(m_saved, m_fd);
        close(m_saved);
        m_saved = -1;
    }
}

std::string FdCapture::Text() const
{
    std::string text;
    if (m_file < 0) {
        return text;
    }
    struct stat st {};
    if (fstat(m_file, &st) != 0 || st.st_size <= 0) {
        return text;
    }
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
        // pread leaves alone the file offset shared with the captured descriptor, so later writes
        // still append.
        const ssize_t n = pread(m_file, &text[done], text.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    return text;
}

}  // namespace VesperTest
