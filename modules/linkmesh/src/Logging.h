// The engine's logging set-up as scripts reach it.
#pragma once

namespace Linkmesh {

// Opens the path write-only (created 0644 when absent, neither truncated nor appended)
// and hands the descriptor to the engine's log. False for a null path, a failed open, or
// a descriptor the engine refused (closed again then: nobody else holds it; and a file
// this call created is removed, so a refused call leaves nothing behind).
bool AddLogFile2(int channel, const char* path, int format);

}  // namespace Linkmesh
