/*
 * Opens a log file by path and passes its descriptor to the engine, closing it again if the engine
 * declines it.
 */
#include "Logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <bonding/bonding.h>

namespace linkmesh {

bool AddLogFile2(int channel, const char* path, int format)
{
    if (path == nullptr)
        return false;
    // Close-on-exec keeps the descriptor out of programs this process later executes.
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    if (!bond_add_log_file(channel, fd, format)) {
        close(fd);
        return false;
    }
    return true;
}

}  // namespace linkmesh
