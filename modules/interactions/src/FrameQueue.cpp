#include "FrameQueue.h"

#include <cstring>

namespace Interactions {

bool FrameQueue::Push(const uint8_t* data, size_t size)
{
    if (size > Protocol::kMaxFrame) {
        return false;
    }
    const size_t need = kRecordHeader + size;
    if (m_tail + need > kCapacity) {
        if (m_tail - m_head + need > kCapacity) {
            return false;
        }
        std::memmove(m_bytes, m_bytes + m_head, m_tail - m_head);
        m_tail -= m_head;
        m_head = 0;
    }
    const uint32_t length = static_cast<uint32_t>(size);
    std::memcpy(m_bytes + m_tail, &length, sizeof length);
    std::memcpy(m_bytes + m_tail + kRecordHeader, data, size);
    m_tail += need;
    ++m_count;
    return true;
}

size_t FrameQueue::FrontSize() const
{
    if (m_count == 0) {
        return 0;
    }
    uint32_t length = 0;
    std::memcpy(&length, m_bytes + m_head, sizeof length);
    return length;
}

void FrameQueue::Pop()
{
    if (m_count == 0) {
        return;
    }
    m_head += kRecordHeader + FrontSize();
    if (--m_count == 0) {
        m_head = m_tail = 0;
    }
}

void FrameQueue::KeepFront()
{
    if (m_count > 1) {
        m_tail = m_head + kRecordHeader + FrontSize();
        m_count = 1;
    }
}

}  // namespace Interactions
