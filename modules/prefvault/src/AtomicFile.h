// Replacing a file so that a crash or a power loss at any moment leaves either the old
// content or the new one, whole: the new content goes to a temporary file in the same
// folder, is flushed to storage, renamed over the old file, and the folder is flushed.
#pragma once

#include <string>

namespace VESPERLIB {
namespace Prefvault {

// True once the new content is in place and on storage; false (with the reason in `error`)
// when any step failed, in which case the old file is untouched and no temporary is left.
bool ReplaceFile(const std::string& path, const std::string& content, std::string& error);

}  // namespace Prefvault
}  // namespace VESPERLIB
