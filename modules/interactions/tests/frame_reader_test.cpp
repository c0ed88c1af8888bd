// Frame reader: header checks, resynchronisation after garbage, truncation of oversize
// frames, lengths that cannot be framed, and arrivals split at any byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FrameReader.h"

using Interactions::FrameReader;
using Event = FrameReader::Event;

namespace {

// Least significant byte first whatever the host's byte order: 0x1A2B3C4F becomes 4F 3C 2B 1A.
std::string U32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return s;
}

// A frame of `length` bytes (length field `lengthField`), body bytes counting up.
std::string Frame(uint32_t code, size_t length, uint32_t lengthField)
{
    // The separate length field lets a header claim a size it does not have. Body letters run from
    // a to z and so never contain 0x4F, the first byte of the flag: a body scanned after an error
    // offers no false candidate.
    std::string f = U32(0x1A2B3C4F) + U32(code) + U32(1) + U32(lengthField);
    for (size_t i = f.size(); i < length; ++i) {
        f.push_back(static_cast<char>('a' + i % 26));
    }
    return f;
}
std::string Frame(uint32_t code, size_t length)
{
    return Frame(code, length, static_cast<uint32_t>(length));
}

// Frames and events go to separate lists, so their order relative to each other is not recorded.
struct Outcome {
    std::vector<std::string> frames;
    std::vector<std::pair<Event, uint32_t>> events;  // everything but None and FrameComplete
};

// Feeds `stream` giving the reader at most `step` bytes at a time (0: as much as it wants).
Outcome Feed(FrameReader& reader, const std::string& stream, size_t step = 0)
{
    Outcome out;
    size_t at = 0;
    while (at < stream.size()) {
        // The reader sets the pace: a chunk is never larger than Wanted(). The loop advances by n
        // alone, so it relies on Wanted() staying above zero, also after a completed frame has
        // been released.
        size_t n = reader.Wanted();
        if (step != 0 && n > step) {
            n = step;
        }
        if (n > stream.size() - at) {
            n = stream.size() - at;
        }
        std::memcpy(reader.WritePointer(), stream.data() + at, n);
        at += n;
        const FrameReader::Result r = reader.Commit(n);
        if (r.event == Event::FrameComplete) {
            out.frames.emplace_back(reinterpret_cast<const char*>(reader.Data()), reader.Size());
            reader.Release();
        } else if (r.event != Event::None) {
            out.events.emplace_back(r.event, r.value);
        }
    }
    return out;
}

}  // namespace

TEST(FrameReader, FramesArriveWholeWhateverTheSplit)
{
    const std::string a = Frame(10001, 52);
    const std::string b = Frame(10016, 56);
    const std::string c = Frame(10006, 48);
    // Steps below 16 split the header itself; at 16 the first frame's 36-byte body arrives as 16 +
    // 16 + 4.
    for (size_t step : {0u, 1u, 3u, 7u, 16u, 17u}) {
        SCOPED_TRACE(step);
        FrameReader reader;
        const Outcome out = Feed(reader, a + b + c, step);
        ASSERT_EQ(out.frames.size(), 3u);
        EXPECT_EQ(out.frames[0], a);
        EXPECT_EQ(out.frames[1], b);
        EXPECT_EQ(out.frames[2], c);
        EXPECT_TRUE(out.events.empty());
    }
}

TEST(FrameReader, FrameOfExactly4096BytesIsNotTruncated)
{
    FrameReader reader;
    const std::string f = Frame(10004, 4096);
    const Outcome out = Feed(reader, f);
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.frames[0], f);
    EXPECT_TRUE(out.events.empty());
}

TEST(FrameReader, FrameOf4097BytesIsCutAndItsLastByteFailsTheNextHeader)
{
    FrameReader reader;
    const std::string big = Frame(10004, 4097);
    const std::string next = Frame(10001, 52);
    const Outcome out = Feed(reader, big + next);
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[0], big.substr(0, 4096));  // the length field stays as received
    EXPECT_EQ(out.frames[1], next);
    // The leftover byte is the letter at 4096 % 26 = 14, an o (0x6F), so the failing flag reads
    // 0x2B3C4F6F. The real flag starts at position 1, so 15 bytes are kept and one more completes
    // the header: two events and no lost frame.
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[0], std::make_pair(Event::Oversize, 4097u));
    // The leftover byte plus 15 bytes of the next header: flag read little-endian.
    const uint32_t flag = static_cast<uint8_t>(big[4096]) | 0x2B3C4F00u;
    EXPECT_EQ(out.events[1], std::make_pair(Event::BadFlag, flag));
}

TEST(FrameReader, OversizeTailIsSkippedUntilARealHeader)
{
    FrameReader reader;
    std::string big = Frame(10004, 4096 + 100);
    const std::string next = Frame(10003, 52);
    const Outcome out = Feed(reader, big + next);
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[1], next);
    EXPECT_EQ(out.events.front(), std::make_pair(Event::Oversize, 4196u));
    // The 100-byte tail fills six 16-byte reads and leaves 4 bytes that share a seventh with the
    // start of the next frame. Each of these reads fails the flag check, but the test does not fix
    // their number.
    for (size_t i = 1; i < out.events.size(); ++i) {
        EXPECT_EQ(out.events[i].first, Event::BadFlag);
    }
}

// Resynchronisation over one 16-byte header: what is kept and how much more is wanted.
struct ResyncRow {
    const char* name;
    std::vector<uint8_t> header;
    size_t kept;
    size_t wanted;
};

TEST(FrameReader, ResynchronisationKeepsTheCandidateFlag)
{
    // Puts `tail` at the very end of the 16 bytes, behind filler that cannot begin a flag.
    auto fill = [](std::vector<uint8_t> tail) {
        std::vector<uint8_t> h(16 - tail.size(), 0x11);
        h.insert(h.end(), tail.begin(), tail.end());
        return h;
    };
    // The scan starts at position 1 and accepts a whole flag, or a prefix of one cut off by the
    // end. Kept bytes move to the front and count towards the next header, so kept + wanted is 16
    // in each row. In the mismatch row, 4F 3C 00 at position 10 is rejected and 4F 3C at 14 is
    // kept: 2 kept, 14 wanted.
    const std::vector<ResyncRow> rows = {
        {"flag at position 1", {0x00, 0x4F, 0x3C, 0x2B, 0x1A, 0x11, 0x27, 0, 0, 1, 0, 0, 0, 48, 0, 0}, 15, 1},
        {"last three bytes are a flag prefix", fill({0x4F, 0x3C, 0x2B}), 3, 13},
        {"last byte is 0x4F", fill({0x4F}), 1, 15},
        {"no candidate after position 0", std::vector<uint8_t>(16, 0x22), 0, 16},
        {"0x4F followed by a mismatch is skipped", fill({0x4F, 0x3C, 0x00, 0x00, 0x4F, 0x3C}), 2, 14},
        {"a leading 0x4F alone does not count",
         {0x4F, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         0,
         16},
    };
    for (const ResyncRow& row : rows) {
        SCOPED_TRACE(row.name);
        FrameReader reader;
        ASSERT_EQ(row.header.size(), 16u);
        std::memcpy(reader.WritePointer(), row.header.data(), 16);
        const FrameReader::Result r = reader.Commit(16);
        EXPECT_EQ(r.event, Event::BadFlag);
        EXPECT_EQ(r.skipped, 16 - row.kept);
        EXPECT_FALSE(r.headerAccepted);
        EXPECT_EQ(reader.Size(), row.kept);
        EXPECT_EQ(reader.Wanted(), row.wanted);
        EXPECT_EQ(0, std::memcmp(reader.Data(), row.header.data() + 16 - row.kept, row.kept));
    }
}

TEST(FrameReader, CandidateFromTheLastThreeBytesPassesOnlyWith1A)
{
    for (uint8_t next : {uint8_t{0x1A}, uint8_t{0x1B}}) {
        SCOPED_TRACE(static_cast<int>(next));
        FrameReader reader;
        std::string garbage(13, '\x11');
        garbage += "\x4F\x3C\x2B";
        std::string rest;
        rest.push_back(static_cast<char>(next));
        rest += U32(10001) + U32(1) + U32(52);  // completes the 13 wanted bytes
        rest += std::string(36, 'z');
        const Outcome out = Feed(reader, garbage + rest);
        if (next == 0x1A) {
            ASSERT_EQ(out.frames.size(), 1u);
            EXPECT_EQ(out.frames[0].size(), 52u);
            EXPECT_EQ(out.events.size(), 1u);
        } else {
            // With 0x1B the completed flag fails, and the z bytes that follow hold no candidate.
            EXPECT_TRUE(out.frames.empty());
            ASSERT_GE(out.events.size(), 2u);
            EXPECT_EQ(out.events[1].first, Event::BadFlag);
        }
    }
}

TEST(FrameReader, GarbageBeforeAHeaderIsSkipped)
{
    const std::string f = Frame(10009, 52);
    // The sizes lie around the 16-byte header: 15 lets one byte of the frame into the first read,
    // 16 none, and 17 carries one garbage byte into the second.
    for (size_t garbage : {1u, 5u, 15u, 16u, 17u, 40u}) {
        SCOPED_TRACE(garbage);
        FrameReader reader;
        const Outcome out = Feed(reader, std::string(garbage, '\x5A') + f);
        ASSERT_EQ(out.frames.size(), 1u);
        EXPECT_EQ(out.frames[0], f);
        EXPECT_FALSE(out.events.empty());
    }
}

TEST(FrameReader, HeaderOnlyFrameIsDeliveredAtOnce)
{
    FrameReader reader;
    // Length 16 means no body, so the Commit() of the header must complete the frame.
    const std::string h = Frame(10006, 16);
    const Outcome out = Feed(reader, h + Frame(10001, 52));
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[0], h);
}

TEST(FrameReader, LengthBelowTheHeaderIsResynchronised)
{
    for (uint32_t length : {0u, 1u, 15u}) {
        SCOPED_TRACE(length);
        FrameReader reader;
        // Just the header is sent, with a length too small to cover even itself. It holds no 0x4F
        // after its first byte, so nothing in it can be taken for a new flag.
        const std::string bad = Frame(10001, 16, length);
        const std::string good = Frame(10001, 52);
        const Outcome out = Feed(reader, bad + good);
        ASSERT_EQ(out.frames.size(), 1u);
        EXPECT_EQ(out.frames[0], good);
        ASSERT_FALSE(out.events.empty());
        EXPECT_EQ(out.events[0], std::make_pair(Event::BadLength, length));
    }
}

TEST(FrameReader, CommitNeverAccountsBeyondWhatIsWanted)
{
    FrameReader reader;
    EXPECT_EQ(reader.Wanted(), 16u);
    std::memset(reader.WritePointer(), 0, reader.Wanted());
    // Claims 1000 bytes where 16 were wanted and written; the count must be cut, or unwritten
    // bytes would pass as received.
    const FrameReader::Result r = reader.Commit(1000);
    EXPECT_EQ(r.event, Event::BadFlag);  // 16 zero bytes
    EXPECT_LE(reader.Size(), 16u);
}

TEST(FrameReader, SkippedBytesAddUpToTheGarbageAndTheNextHeaderIsAccepted)
{
    const std::string f = Frame(10009, 52);
    for (size_t garbage : {1u, 5u, 15u, 16u, 17u, 40u, 1000u}) {
        SCOPED_TRACE(garbage);
        FrameReader reader;
        const std::string stream = std::string(garbage, '\x5A') + f;
        size_t at = 0;
        size_t skipped = 0;
        size_t accepted = 0;
        while (at < stream.size()) {
            const size_t n = std::min(reader.Wanted(), stream.size() - at);
            std::memcpy(reader.WritePointer(), stream.data() + at, n);
            at += n;
            const FrameReader::Result r = reader.Commit(n);
            // Added before the check below, because one Commit() can report both values. With 1000
            // garbage bytes, 62 reads drop 992, and the next drops 8 and keeps the first 8 bytes
            // of the header.
            skipped += r.skipped;
            if (r.headerAccepted) {
                ++accepted;
                EXPECT_EQ(skipped, garbage);  // accepted exactly when the garbage is gone
            }
        }
        EXPECT_EQ(skipped, garbage);
        EXPECT_EQ(accepted, 1u);
    }
}

TEST(FrameReader, HeaderAcceptedForEveryKindOfGoodHeader)
{
    struct Row {
        const char* name;
        std::string header;
        Event event;
    };
    // Three different events come with an accepted header. The claim of 5000 bytes is reported
    // from the header, before a body byte arrives.
    const std::vector<Row> rows = {
        {"a header with a body to come", Frame(10001, 52).substr(0, 16), Event::None},
        {"a header-only frame", Frame(10006, 16), Event::FrameComplete},
        {"an oversize frame", Frame(10001, 16, 5000), Event::Oversize},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FrameReader reader;
        std::memcpy(reader.WritePointer(), row.header.data(), 16);
        const FrameReader::Result r = reader.Commit(16);
        EXPECT_EQ(r.event, row.event);
        EXPECT_TRUE(r.headerAccepted);
        EXPECT_EQ(r.skipped, 0u);
    }
}
