// The two records byte for byte: the defaults written out here independently of the
// module's field tables, the cut of wide values, the text limits and the name lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Records.h"

using namespace Capgate;

namespace {

// Expected bytes, built from literal offsets.
struct Expected {
    // Starts all zero, so an offset that no Put or Text touches is expected to hold 0. That way
    // the comparison also covers padding and fields whose default is 0.
    std::vector<uint8_t> bytes;
    explicit Expected(size_t size) : bytes(size, 0) {}
    // Lowest byte first: 1280 is 0x0500, so a width of 2 stores 00 05.
    void Put(size_t offset, size_t width, uint32_t value)
    {
        for (size_t i = 0; i < width; ++i) {
            bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    // Copies without the terminating NUL; the zero-filled vector already supplies it.
    void Text(size_t offset, const char* text) { std::memcpy(&bytes[offset], text, std::strlen(text)); }
};

// The vector takes its length from the layout, and vector equality compares lengths first, so a
// wrong layout size fails the default tests too.
std::vector<uint8_t> Reset(const RecordLayout& layout)
{
    std::vector<uint8_t> record(layout.size, 0xAA);  // every byte must be written
    ResetRecord(layout, record.data());
    return record;
}

const FieldSpec& Field(const RecordLayout& layout, const char* name)
{
    const FieldSpec* field = FindField(layout, name, std::strlen(name));
    EXPECT_NE(field, nullptr) << name;
    return *field;
}

}  // namespace

TEST(Records, VinDefaultsByteForByte)
{
    // The last field, 64 bytes from offset 87, ends at 151, so the final byte is padding. Bytes 43
    // and 53 are padding as well, ahead of the wider fields at 44 and 54.
    Expected e(152);
    e.Text(0, "unknown");
    e.Put(36, 2, 1280);
    e.Put(38, 2, 720);
    e.Put(44, 4, 8533333);
    e.Put(49, 1, 2);
    e.Put(50, 1, 2);
    e.Put(51, 1, 16);
    e.Put(52, 1, 2);
    e.Put(54, 2, 1280);
    e.Put(56, 2, 720);
    e.Put(58, 2, 720);
    e.Put(80, 4, 74250000);
    e.Put(84, 1, 3);
    e.Text(87, "unknown");
    EXPECT_EQ(Reset(kVinLayout), e.bytes);
    // Spot checks of the little-endian order itself.
    const std::vector<uint8_t> record = Reset(kVinLayout);
    EXPECT_EQ(record[44], 0x55);  // 8533333 = 0x00823555
    EXPECT_EQ(record[45], 0x35);
    EXPECT_EQ(record[46], 0x82);
    EXPECT_EQ(record[47], 0x00);
}

TEST(Records, AinDefaultsByteForByte)
{
    // Bytes 33 to 35 pad the one-byte field at 32 up to the 4-byte field at 36, and bytes 42 and
    // 43 fill the record to 44.
    Expected e(44);
    e.Text(0, "unknown");
    e.Put(32, 1, 2);
    e.Put(36, 4, 48000);
    e.Put(40, 1, 2);
    e.Put(41, 1, 16);
    EXPECT_EQ(Reset(kAinLayout), e.bytes);
}

TEST(Records, NumbersKeepTheirLowBits)
{
    struct Row {
        const char* field;
        uint64_t value;
        uint32_t stored;
    };
    // The stored column is the value modulo 2 to the power of the field's bit width: 70000 - 65536
    // = 4464 for 16 bits, and 0x1FF keeps 0xFF for 8 bits. Nothing is clamped to the largest
    // value.
    const Row rows[] = {
        {"cap_cap_w", 70000, 4464},                    // 16 bits
        {"cap_cap_w", 0xFFFFFFFFFFFFFFFFull, 0xFFFF},  // -1 as a 64-bit pattern
        {"video_system", 0x1FF, 0xFF},                 // 8 bits
        {"frame_rate", 0x1234567890ull, 0x34567890},   // 32 bits
        {"pixel_freq", 0x8000000000000000ull, 0},      // the lowest 64-bit integer
        {"interlaced", 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.field) + " " + std::to_string(row.value));
        // A fresh record per row keeps one row's write from hiding or causing a mismatch in the
        // next.
        std::vector<uint8_t> record = Reset(kVinLayout);
        const std::vector<uint8_t> before = record;
        const FieldSpec& field = Field(kVinLayout, row.field);
        SetNumber(field, record.data(), row.value);
        EXPECT_EQ(GetNumber(field, record.data()), row.stored);
        // Nothing outside the field moved.
        for (size_t i = 0; i < record.size(); ++i) {
            // The field is the half-open range from offset to offset + width; for cap_cap_w that
            // exempts bytes 36 and 37 only. A write wider than the field would change a neighbour
            // and be caught here.
            if (i < field.offset || i >= field.offset + field.width) {
                ASSERT_EQ(record[i], before[i]) << "byte " << i;
            }
        }
    }
}

TEST(Records, TextsAreCutAndZeroFilled)
{
    struct Row {
        const RecordLayout* layout;
        const char* field;
        std::string text;
        std::string stored;
    };
    const std::string forty(40, 'v');
    const std::string hundred(100, 'f');
    // Texts keep at most width - 1 bytes, so 40 characters become 31 in a 32-byte field and 100
    // become 63 in a 64-byte one. The "ab\0cd" row passes its length of 5 explicitly, since
    // building the string from the literal alone would stop at the zero.
    const Row rows[] = {
        {&kVinLayout, "video_src", forty, forty.substr(0, 31)},
        {&kVinLayout, "format_name", hundred, hundred.substr(0, 63)},
        {&kAinLayout, "audio_src", forty, forty.substr(0, 31)},
        {&kVinLayout, "video_src", "hdmi", "hdmi"},
        {&kVinLayout, "video_src", "", ""},
        // A zero byte ends the text, and the rest of the field stays zero.
        {&kVinLayout, "video_src", std::string("ab\0cd", 5), "ab"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.field) + " of " + std::to_string(row.text.size()));
        std::vector<uint8_t> record = Reset(*row.layout);
        const FieldSpec& field = Field(*row.layout, row.field);
        // The field still holds the default "unknown" here, so the short and empty rows also prove
        // that the old text is wiped: after "ab", no "known" may remain.
        SetText(field, record.data(), row.text.data(), row.text.size());
        const char* p = reinterpret_cast<const char*>(record.data()) + field.offset;
        EXPECT_EQ(std::string(p, row.stored.size()), row.stored);
        // Starts right after the stored text, so for a cut text it checks exactly one byte, the
        // terminator at index 31 or 63.
        for (size_t i = row.stored.size(); i < field.width; ++i) {
            ASSERT_EQ(p[i], '\0') << "byte " << i << " of the field";
        }
    }
}

TEST(Records, FieldNamesMatchExactly)
{
    EXPECT_NE(FindField(kVinLayout, "video_src", 9), nullptr);
    EXPECT_EQ(FindField(kVinLayout, "VIDEO_SRC", 9), nullptr);
    EXPECT_EQ(FindField(kVinLayout, "video_sr", 8), nullptr);
    // The length of 11 counts the embedded zero and the x. A lookup that compared as C strings
    // would stop at the zero and wrongly match.
    EXPECT_EQ(FindField(kVinLayout, "video_src\0x", 11), nullptr);
    // Names are looked up within one layout, so a name of the other record is unknown here.
    EXPECT_EQ(FindField(kVinLayout, "audio_src", 9), nullptr);
    EXPECT_NE(FindField(kAinLayout, "audio_src", 9), nullptr);
    EXPECT_EQ(FindField(kAinLayout, "frame_rate", 10), nullptr);
}
