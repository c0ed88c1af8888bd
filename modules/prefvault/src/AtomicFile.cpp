#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace VESPERLIB {
namespace Prefvault {

namespace {

// Two trees saved to one path from two threads must not share the temporary file.
std::mutex& WriterMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string Reason(const char* step)
{
    return std::string(step) + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

std::string FolderOf(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& content, std::string& error)
{
    std::lock_guard<std::mutex> guard(WriterMutex());
    const std::string temporary = path + ".saving";

    // The new file keeps the permissions of the one it replaces.
    mode_t mode = 0666;
    struct stat old;
    bool hadOld = ::stat(path.c_str(), &old) == 0;
    if (hadOld) {
        mode = old.st_mode & 07777;
    }

    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        error = Reason("create");
        return false;
    }
    bool ok = true;
    if (!WriteAll(fd, content.data(), content.size())) {
        error = Reason("write");
        ok = false;
    } else if (hadOld && ::fchmod(fd, mode) != 0) {
        error = Reason("chmod");
        ok = false;
    } else if (::fsync(fd) != 0) {
        error = Reason("flush");
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = Reason("close");
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = Reason("rename");
        ok = false;
    }
    if (!ok) {
        int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    // The rename is durable only once the folder's entry is on storage.
    int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

}  // namespace Prefvault
}  // namespace VESPERLIB
