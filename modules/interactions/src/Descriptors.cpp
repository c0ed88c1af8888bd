#include "Descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace Interactions {
namespace Descriptors {

int MoveAboveStandard(int fd)
{
    if (fd < 0 || fd >= kLowestOwn) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kLowestOwn);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

}  // namespace Descriptors
}  // namespace Interactions
