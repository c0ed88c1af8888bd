// The received frames that wait for the scripts, in arrival order. The first one is the
// frame the scripts see as pending; ClearPending takes it away and the next one is
// pending at once.
//
// Bounded by bytes: the worker reads ahead only as far as the queue has room, so that a
// server sending faster than the scripts answer is held back by the socket, as before.
// Frames are kept one after the other, each behind its size, in one buffer that is
// compacted when the end is reached.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Protocol.h"

namespace Interactions {

class FrameQueue {
public:
    static constexpr size_t kCapacity = 64 * 1024;

    // Appends a frame (at most Protocol::kMaxFrame bytes); false when there is no room.
    bool Push(const uint8_t* data, size_t size);
    bool Empty() const { return m_count == 0; }
    size_t Count() const { return m_count; }
    // Bytes a Push could still use, record overhead included.
    size_t Free() const { return kCapacity - (m_tail - m_head); }
    // The first frame; FrontSize() is 0 when the queue is empty.
    const uint8_t* Front() const { return m_bytes + m_head + kRecordHeader; }
    size_t FrontSize() const;
    void Pop();
    void Clear() { m_head = m_tail = m_count = 0; }
    // Drops every frame but the first.
    void KeepFront();

    static constexpr size_t kRecordHeader = sizeof(uint32_t);

private:
    size_t m_head = 0;
    size_t m_tail = 0;
    size_t m_count = 0;
    uint8_t m_bytes[kCapacity];
};

}  // namespace Interactions
