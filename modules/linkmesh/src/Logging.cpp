#include "Logging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bonding/bonding.h>

namespace Linkmesh {

namespace {

// Non-blocking: a FIFO without a reader is refused rather than waited for, and a full one
// costs log lines, never the script's time. Never the caller's controlling terminal.
constexpr int kOpenFlags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The path opened, created when absent; *created tells whether this call made the file.
int OpenOrCreate(const char* path, bool* created)
{
    *created = false;
    int fd = open(path, kOpenFlags);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    fd = open(path, kOpenFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    // Made by someone else meanwhile, or a link to a file yet to be made.
    return errno == EEXIST ? open(path, kOpenFlags | O_CREAT, 0644) : -1;
}

// A file this call made is taken away again when the log refuses it, unless the path
// names another file by now.
void RemoveIfMade(const char* path, int fd, bool created)
{
    struct stat mine, named;
    if (created && fstat(fd, &mine) == 0 && lstat(path, &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
        unlink(path);
    }
}

}  // namespace

bool AddLogFile2(int channel, const char* path, int format)
{
    if (path == nullptr) {
        return false;
    }
    // Neither truncated nor in append mode: the old log stays and the new lines follow it.
    bool created = false;
    const int fd = OpenOrCreate(path, &created);
    if (fd < 0) {
        return false;
    }
    if (lseek(fd, 0, SEEK_END) < 0 && errno != ESPIPE) {
        RemoveIfMade(path, fd, created);
        close(fd);
        return false;
    }
    if (!bond_add_log_file(channel, fd, format)) {
        RemoveIfMade(path, fd, created);
        close(fd);
        return false;
    }
    return true;
}

}  // namespace Linkmesh
