/*
 * Condenses the reader's results for one connection into a few log lines. The first bad header
 * opens an episode and is logged at once; later ones only add to the two counters, until an
 * accepted header or the end of the connection closes the episode and logs the totals.
 */
#include "ResyncLog.h"

#include <inttypes.h>

#include "Log.h"

namespace Interactions {

void ResyncLog::Report(const FrameReader::Result& result)
{
    // Checked ahead of the event, since one result can carry both an accepted header and an event
    // such as Oversize.
    if (result.headerAccepted && m_searching) {
        if (m_unlogged != 0) {
            Log(LogLevel::Err,
                "Found the sync flag again, %" PRIu64
                " bytes skipped in all, further invalid headers not logged: %" PRIu64,
                m_skipped, m_unlogged);
        }
        m_searching = false;
    }
    switch (result.event) {
    case FrameReader::Event::BadFlag:
    case FrameReader::Event::BadLength:
        if (m_searching) {
            m_skipped += result.skipped;
            // The first bad header counts in m_skipped but not here: three headers dropping 16
            // bytes each give 48 skipped and 2 unlogged.
            ++m_unlogged;
            return;
        }
        m_searching = true;
        m_skipped = result.skipped;
        m_unlogged = 0;
        if (result.event == FrameReader::Event::BadFlag) {
            Log(LogLevel::Err,
                "Invalid header flag 0x%" PRIx32
                " found (required 0x1A2B3C4F), searching the new sync flag...",
                result.value);
        } else {
            Log(LogLevel::Err,
                "Invalid protocol size of %" PRIu32
                " found (required at least 16), searching the new sync flag...",
                result.value);
        }
        return;
    case FrameReader::Event::Oversize:
        Log(LogLevel::L1, "Too large protocol size of %" PRIu32 ", truncated it to %u", result.value,
            static_cast<unsigned>(Protocol::kMaxFrame));
        return;
    case FrameReader::Event::None:
    case FrameReader::Event::FrameComplete:
        return;
    }
}

void ResyncLog::ConnectionEnded()
{
    if (m_searching && m_unlogged != 0) {
        Log(LogLevel::Err,
            "Connection ended while searching the sync flag, %" PRIu64
            " bytes skipped in all, further invalid headers not logged: %" PRIu64,
            m_skipped, m_unlogged);
    }
    // Without this reset, the first bad header on the next connection would be counted silently as
    // part of the old episode.
    m_searching = false;
    m_skipped = 0;
    m_unlogged = 0;
}

}  // namespace Interactions
