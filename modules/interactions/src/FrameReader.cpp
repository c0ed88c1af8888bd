#include "FrameReader.h"

#include <cstring>

namespace Interactions {

using namespace Protocol;

void FrameReader::Restart()
{
    m_received = 0;
    m_wanted = kHeaderSize;
    m_inBody = false;
}

FrameReader::Result FrameReader::Commit(size_t n)
{
    if (n > m_wanted) {
        n = m_wanted;  // a caller error; never account for more than the buffer holds
    }
    m_received += n;
    m_wanted -= n;
    if (m_wanted != 0) {
        return {Event::None, 0};
    }
    if (!m_inBody) {
        return HeaderDone();
    }
    m_inBody = false;
    m_wanted = kHeaderSize;
    return {Event::FrameComplete, 0};
}

FrameReader::Result FrameReader::HeaderDone()
{
    const uint32_t flag = ReadU32(m_buffer + kFlagOffset);
    if (flag != kHeaderFlag) {
        const size_t skipped = Resynchronise();
        return {Event::BadFlag, flag, skipped};
    }
    const uint32_t length = ReadU32(m_buffer + kLengthOffset);
    if (length < kHeaderSize) {
        // A length that does not even cover the header cannot be framed; treat the
        // header like one with a wrong flag.
        const size_t skipped = Resynchronise();
        return {Event::BadLength, length, skipped};
    }
    Result result{Event::None, 0, 0, true};
    if (length > kMaxFrame) {
        m_wanted = kMaxFrame - kHeaderSize;
        result = {Event::Oversize, length, 0, true};
    } else {
        m_wanted = length - kHeaderSize;
    }
    if (m_wanted == 0) {
        // A header-only frame is complete at once.
        m_wanted = kHeaderSize;
        return {Event::FrameComplete, 0, 0, true};
    }
    m_inBody = true;
    return result;
}

size_t FrameReader::Resynchronise()
{
    static const uint8_t kFlagBytes[4] = {0x4F, 0x3C, 0x2B, 0x1A};
    const size_t n = m_received;
    for (size_t k = 1; k < n; ++k) {
        if (m_buffer[k] != kFlagBytes[0]) {
            continue;
        }
        // Bytes beyond the buffered data count as matching.
        bool match = true;
        for (size_t j = 1; j < 4 && k + j < n; ++j) {
            if (m_buffer[k + j] != kFlagBytes[j]) {
                match = false;
                break;
            }
        }
        if (match) {
            std::memmove(m_buffer, m_buffer + k, n - k);
            m_received = n - k;
            m_wanted = k;
            m_inBody = false;
            return k;
        }
    }
    Restart();
    return n;
}

}  // namespace Interactions
