#include "AtomicFile.h"

#include "vesper_support/Log.h"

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

// Links followed before giving up (the kernel's own limit).
const int kMaxLinks = 40;

// Rename failures that say the file cannot be replaced where it is, while it may still be
// written: a file mounted on its own (EBUSY), another file system (EXDEV), a folder that
// refuses the change (EACCES, EPERM).
bool RenameRefused(int error)
{
    return error == EBUSY || error == EXDEV || error == EACCES || error == EPERM;
}

// Failures of the temporary file that come from the folder (it may not be created) or
// from the privileges of the process (it may not be given the old file's owner), not from
// the storage.
bool FolderRefused(int error)
{
    return error == EACCES || error == EPERM;
}

// Writes the new content into a fresh temporary file next to `path`; false with the reason.
// The file takes the owner, group and permissions of the one it replaces (`old`, null when
// there is none). Where the process may not give it that owner (EPERM: not privileged),
// `failure` says so and the caller writes the old file in place instead.
bool WriteTemporary(const std::string& temporary, const std::string& content, const struct stat* old,
                    std::string& error, int& failure)
{
    mode_t mode = old != nullptr ? (old->st_mode & 07777) : 0666;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        failure = errno;
        error = Reason("create");
        return false;
    }
    bool ok = true;
    struct stat made;
    if (!WriteAll(fd, content.data(), content.size())) {
        error = Reason("write");
        ok = false;
    } else if (old != nullptr && ::fstat(fd, &made) != 0) {
        error = Reason("stat");
        ok = false;
    } else if (old != nullptr && (made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
               ::fchown(fd, old->st_uid, old->st_gid) != 0) {
        // Before the mode: a change of owner clears the set-id bits.
        error = Reason("chown");
        ok = false;
    } else if (old != nullptr && ::fchmod(fd, mode) != 0) {
        error = Reason("chmod");
        ok = false;
    } else if (::fsync(fd) != 0) {
        error = Reason("flush");
        ok = false;
    }
    failure = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        failure = errno;
        error = Reason("close");
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
    }
    return ok;
}

// The rename is durable only once the folder's entry is on storage.
void FlushFolder(const std::string& path)
{
    int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

}  // namespace

std::string FollowLinks(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat info;
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return current;
        }
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        ssize_t length = ::readlink(current.c_str(), &target[0], target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            return current;  // vanished or changed meanwhile: the save reports what it meets
        }
        target.resize(static_cast<std::size_t>(length));
        if (target[0] != '/') {
            target = FolderOf(current) + "/" + target;
        }
        current = target;
    }
    return current;
}

bool WriteInPlace(const std::string& path, const std::string& content, std::string& error)
{
    // Overwritten first and cut to length afterwards: a file system without room for new
    // blocks still takes a content no longer than the old one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = Reason("open in place");
        return false;
    }
    bool ok = true;
    if (!WriteAll(fd, content.data(), content.size())) {
        error = Reason("write in place");
        ok = false;
    } else if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
        error = Reason("truncate in place");
        ok = false;
    } else if (::fsync(fd) != 0) {
        error = Reason("flush in place");
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = Reason("close in place");
        ok = false;
    }
    return ok;
}

bool ReplaceFile(const std::string& requested, const std::string& content, std::string& error)
{
    std::lock_guard<std::mutex> guard(WriterMutex());
    // A link is kept: its target is the file that is replaced.
    const std::string path = FollowLinks(requested);
    const std::string temporary = path + ".saving";

    // The new file keeps the owner, group and permissions of the one it replaces.
    struct stat old;
    bool hadOld = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    int failure = 0;
    bool written = WriteTemporary(temporary, content, hadOld ? &old : nullptr, error, failure);
    bool fallBack = !written && hadOld && FolderRefused(failure);
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        failure = errno;
        error = Reason("rename");
        ::unlink(temporary.c_str());
        written = false;
        fallBack = hadOld && RenameRefused(failure);
    }
    if (written) {
        FlushFolder(path);
        return true;
    }
    if (!fallBack) {
        return false;
    }
    LuaBinding::VL_LOG(0, LuaBinding::luabinding_module_name,
                       "Could not replace file '%s' (%s), writing it in place.\n", path.c_str(),
                       error.c_str());
    return WriteInPlace(path, content, error);
}

}  // namespace Prefvault
}  // namespace VESPERLIB
