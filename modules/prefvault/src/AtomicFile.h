// Replacing a file so that a crash or a power loss at any moment leaves either the old
// content or the new one, whole: the new content goes to a temporary file in the same
// folder, is flushed to storage, renamed over the old file, and the folder is flushed.
#pragma once

#include <string>

namespace VESPERLIB {
namespace Prefvault {

// True once the new content is in place and on storage; false (with the reason in `error`)
// when any step failed, in which case the old file is untouched and no temporary is left.
//
// The new file keeps the owner, group and permissions of the old one. A path that is a
// symbolic link saves into the link's target (the link stays), unless the link lies in a
// shared sticky folder and belongs to another user (FollowLinks): then the save fails. The
// temporary `<file>.saving` is always a new file: one found under that name is removed. Where the file exists but
// cannot be replaced by a rename (a file mounted on its own, a folder the process may not
// write, an owner the process may not give the new file), the content is written into the
// file itself and flushed, with a log line saying so: such a save is not proof against a
// power loss in the middle.
bool ReplaceFile(const std::string& path, const std::string& content, std::string& error);

// The file a path names once symbolic links are followed (the path itself when it is not
// a link; the first missing name of a dangling link), in `file`. False, with the reason in
// `error`, at a link that lies in a sticky folder everyone may write and belongs neither to
// the process's effective user nor to the folder's owner: such a link is not followed, as
// the kernel's protected-symlinks rule would not follow it.
bool FollowLinks(const std::string& path, std::string& file, std::string& error);

// Writes `content` over the existing file at `path`, cuts it to length and flushes it.
bool WriteInPlace(const std::string& path, const std::string& content, std::string& error);

}  // namespace Prefvault
}  // namespace VESPERLIB
