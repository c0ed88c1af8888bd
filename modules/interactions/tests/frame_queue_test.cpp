// The queue of received frames: arrival order, its byte bound (record sizes included),
// the room made by compaction, frames the reader cannot produce, and the hand-overs the
// worker uses when a connection ends.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FrameQueue.h"

using Interactions::FrameQueue;
using Interactions::Protocol::kMaxFrame;

namespace {

std::vector<uint8_t> FrameOf(size_t size, uint8_t fill)
{
    return std::vector<uint8_t>(size, fill);
}

bool PushFrame(FrameQueue& q, const std::vector<uint8_t>& f)
{
    return q.Push(f.data(), f.size());
}

std::vector<uint8_t> FrontOf(const FrameQueue& q)
{
    return std::vector<uint8_t>(q.Front(), q.Front() + q.FrontSize());
}

}  // namespace

TEST(FrameQueue, FillsToItsBoundAndRefusesTheFrameThatDoesNotFit)
{
    auto q = std::make_unique<FrameQueue>();
    constexpr size_t kRecord = FrameQueue::kRecordHeader + kMaxFrame;
    const size_t fitting = FrameQueue::kCapacity / kRecord;
    for (size_t i = 0; i < fitting; ++i) {
        ASSERT_TRUE(PushFrame(*q, FrameOf(kMaxFrame, static_cast<uint8_t>(i)))) << i;
    }
    EXPECT_EQ(q->Count(), fitting);
    EXPECT_EQ(q->Free(), FrameQueue::kCapacity - fitting * kRecord);
    EXPECT_FALSE(PushFrame(*q, FrameOf(kMaxFrame, 0xAA)));
    EXPECT_EQ(q->Count(), fitting);  // a refused frame leaves the queue as it was
    // What is left takes a frame of exactly the free bytes less its record size, not one more.
    const size_t rest = q->Free() - FrameQueue::kRecordHeader;
    EXPECT_FALSE(PushFrame(*q, FrameOf(rest + 1, 0xBB)));
    EXPECT_TRUE(PushFrame(*q, FrameOf(rest, 0xBB)));
    EXPECT_EQ(q->Free(), 0u);
    // Arrival order.
    for (size_t i = 0; i < fitting; ++i) {
        ASSERT_EQ(FrontOf(*q), FrameOf(kMaxFrame, static_cast<uint8_t>(i))) << i;
        q->Pop();
    }
    EXPECT_EQ(FrontOf(*q), FrameOf(rest, 0xBB));
}

TEST(FrameQueue, RoomFreedAtTheFrontIsUsedAgain)
{
    auto q = std::make_unique<FrameQueue>();
    size_t pushed = 0;
    while (PushFrame(*q, FrameOf(1000, static_cast<uint8_t>(pushed)))) {
        ++pushed;
    }
    q->Pop();
    q->Pop();
    // The tail is at the end of the buffer: the frames are moved to the front to make room,
    // up to the last free byte.
    const size_t last = q->Free() - FrameQueue::kRecordHeader;
    ASSERT_GT(last, 1000u);
    ASSERT_TRUE(PushFrame(*q, FrameOf(last, 0xCC)));
    EXPECT_EQ(q->Free(), 0u);
    for (size_t i = 2; i < pushed; ++i) {
        ASSERT_EQ(FrontOf(*q), FrameOf(1000, static_cast<uint8_t>(i))) << i;
        q->Pop();
    }
    EXPECT_EQ(FrontOf(*q), FrameOf(last, 0xCC));
    q->Pop();
    EXPECT_TRUE(q->Empty());
    EXPECT_EQ(q->Free(), FrameQueue::kCapacity);
}

TEST(FrameQueue, AFrameLongerThanTheReceiveBufferIsRefused)
{
    auto q = std::make_unique<FrameQueue>();
    EXPECT_FALSE(PushFrame(*q, FrameOf(kMaxFrame + 1, 1)));
    EXPECT_TRUE(q->Empty());
    EXPECT_TRUE(PushFrame(*q, FrameOf(kMaxFrame, 1)));
}

TEST(FrameQueue, EmptyAndKeepFrontHandOvers)
{
    auto q = std::make_unique<FrameQueue>();
    EXPECT_EQ(q->FrontSize(), 0u);
    q->Pop();  // nothing to take: no effect
    q->KeepFront();
    EXPECT_TRUE(q->Empty());
    EXPECT_EQ(q->Free(), FrameQueue::kCapacity);

    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(PushFrame(*q, FrameOf(48u + i, i)));
    }
    q->KeepFront();  // the pending frame stays, the ones behind it go
    EXPECT_EQ(q->Count(), 1u);
    EXPECT_EQ(FrontOf(*q), FrameOf(49, 1));
    EXPECT_EQ(q->Free(), FrameQueue::kCapacity - FrameQueue::kRecordHeader - 49);
    ASSERT_TRUE(PushFrame(*q, FrameOf(60, 9)));  // and new frames queue behind it
    q->Pop();
    EXPECT_EQ(FrontOf(*q), FrameOf(60, 9));
    q->Clear();
    EXPECT_TRUE(q->Empty());
    EXPECT_EQ(q->FrontSize(), 0u);
}
