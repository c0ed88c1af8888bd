#include "Logging.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <bonding/bonding.h>

namespace linkmesh {

bool AddLogFile2(int channel, const char* path, int format)
{
    if (path == nullptr)
        return false;
    // Non-blocking: a FIFO without a reader is refused rather than waited for, and a full
    // one costs log lines, never the script's time. Neither truncated nor in append mode:
    // the old log stays and the new lines follow it.
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return false;
    if (lseek(fd, 0, SEEK_END) < 0 && errno != ESPIPE) {
        close(fd);
        return false;
    }
    if (!bond_add_log_file(channel, fd, format)) {
        close(fd);
        return false;
    }
    return true;
}

}  // namespace linkmesh
