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

// Creates the temporary file, new: whatever has the name already (a temporary left by a save
// that was cut short, or a file or hard link planted by whoever may write the folder) is
// removed first, and the file is created exclusively, so that no descriptor opened before
// and no other name of the file reaches what is written. A name that reappears at once
// (another process saving the same file) is tried once more; then the save fails.
int CreateTemporary(const std::string& temporary, mode_t mode)
{
    for (int attempt = 0;; ++attempt) {
        // Not removable (another user's file in a sticky folder): the open fails with EEXIST.
        bool removed = ::unlink(temporary.c_str()) == 0 || errno == ENOENT;
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST || !removed || attempt == 1) {
            return fd;
        }
    }
}

// Writes the new content into a fresh temporary file next to `path`; false with the reason.
// The file takes the owner, group and permissions of the one it replaces (`old`, null when
// there is none). Where the process may not give it that owner (EPERM: not privileged),
// `failure` says so and the caller writes the old file in place instead.
bool WriteTemporary(const std::string& temporary, const std::string& content, const struct stat* old,
                    std::string& error, int& failure)
{
    mode_t mode = old != nullptr ? (old->st_mode & 07777) : 0666;
    int fd = CreateTemporary(temporary, mode);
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

// The kernel's rule for links in shared folders (fs.protected_symlinks), applied whatever the
// box's setting: a link in a sticky folder that everyone may write is followed only when it
// belongs to the process (its effective user) or to the folder's owner. Anyone may plant a
// link in /tmp; following it would let them choose the file this process writes.
bool MayFollow(const std::string& link, const struct stat& info)
{
    struct stat folder;
    if (::stat(FolderOf(link).c_str(), &folder) != 0) {
        return false;
    }
    bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || info.st_uid == ::geteuid() || info.st_uid == folder.st_uid;
}

}  // namespace

bool FollowLinks(const std::string& path, std::string& file, std::string& error)
{
    std::string current = path;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat info;
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            file = current;
            return true;
        }
        if (!MayFollow(current, info)) {
            error =
                "follow link '" + current + "': the link belongs to another user in a shared sticky folder";
            return false;
        }
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        ssize_t length = ::readlink(current.c_str(), &target[0], target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            file = current;  // vanished or changed meanwhile: the save reports what it meets
            return true;
        }
        target.resize(static_cast<std::size_t>(length));
        if (target[0] != '/') {
            target = FolderOf(current) + "/" + target;
        }
        current = target;
    }
    file = current;
    return true;
}

bool WriteInPlace(const std::string& path, const std::string& content, std::string& error)
{
    // Overwritten first and cut to length afterwards: a file system without room for new
    // blocks still takes a content no longer than the old one. A longer one has its room
    // reserved before the first byte is overwritten: without room the old file stays whole
    // (overwritten, it would keep the new content's first blocks and lose the old file).
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = Reason("open in place");
        return false;
    }
    bool ok = true;
    struct stat before {};
    if (::fstat(fd, &before) == 0 && static_cast<off_t>(content.size()) > before.st_size) {
        // Only a missing room counts: where reserving is not supported the write decides.
        const int refused = ::posix_fallocate(fd, 0, static_cast<off_t>(content.size()));
        if (refused == ENOSPC || refused == EDQUOT || refused == EFBIG) {
            errno = refused;
            error = Reason("reserve in place");
            ok = false;
            // Only the length may have grown, if anything.
            if (::ftruncate(fd, before.st_size) != 0) {
                error += " (its length not restored)";
            }
        }
    }
    if (ok && !WriteAll(fd, content.data(), content.size())) {
        error = Reason("write in place");
        ok = false;
    } else if (ok && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
        error = Reason("truncate in place");
        ok = false;
    } else if (ok && ::fsync(fd) != 0) {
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
    std::string path;
    if (!FollowLinks(requested, path, error)) {
        return false;
    }
    const std::string temporary = path + ".saving";

    // The new file keeps the owner, group and permissions of the one it replaces (the file
    // itself: a link that took its place meanwhile is replaced, never followed).
    struct stat old;
    bool hadOld = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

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
