// The log lines of the frame reader's findings on one connection, with floods kept out.
//
// A server that sends garbage makes the reader drop 16 bytes at a time, and one line per
// bad header would let it fill the box's storage through the log. So a resynchronisation
// is logged by its first line only (the "Invalid header flag ..." or "Invalid protocol
// size ..." line, as it always was); the bad headers after it are counted, and when the
// sync flag is found again, or the connection ends first, one line gives the bytes
// skipped in the whole episode. An episode with no further bad header adds no line.
#pragma once

#include <cstdint>

#include "FrameReader.h"

namespace Interactions {

class ResyncLog {
public:
    // Logs what a Commit() of the connection's reader calls for.
    void Report(const FrameReader::Result& result);
    // Closes an episode still open when the connection ends; ready for the next one.
    void ConnectionEnded();

private:
    bool m_searching = false;
    uint64_t m_skipped = 0;   // bytes dropped since the episode began
    uint64_t m_unlogged = 0;  // bad headers of the episode after its first line
};

}  // namespace Interactions
