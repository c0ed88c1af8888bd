// The on-screen display: text conversion, the font's layout, the prompt's rows and its
// automatic hide on the monotonic clock, the test-screen rules, and the picture the
// simulated chip shows.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "ChipSimFixture.h"
#include "Controller.h"
#include "Osd.h"
#include "OsdFont.h"
#include "SdkCalls.h"

using namespace VprocTest;

namespace {

std::vector<int> Convert(const char* text, int max)
{
    unsigned char out[64];
    memset(out, 0xEE, sizeof out);
    const int n = Vproc::ConvertOSDString(text, out, max);
    for (size_t i = static_cast<size_t>(n > 0 ? n : 0); i < sizeof out; ++i) {
        EXPECT_EQ(out[i], 0xEE) << "cell written beyond the count at " << i;
    }
    return std::vector<int>(out, out + (n > 0 ? n : 0));
}

TEST(ConvertOSDString, Rows)
{
    struct {
        const char* name;
        const char* text;
        int max;
        std::vector<int> cells;
    } const rows[] = {
        {"ASCII", "AB", 36, {33, 34}},
        {"empty", "", 36, {}},
        {"max 0", "AB", 0, {}},
        {"negative max", "AB", -1, {}},
        {"cut at max", "ABC", 2, {33, 34}},
        {"glyph map", "\xe8\xbd\xac\xe6\x8d\xa2", 36, {108, 109}},                    // 转换
        {"character without glyph left out", "\xe5\x85\xa5\xe5\x8f\xa3", 36, {114}},  // 入口
        {"last glyph", "\xe8\xa7\x92", 36, {184}},                                    // 角
        {"0x80 alone is the empty gauge", "\x80", 36, {96}},
        {"127 is the block", "\x7f", 36, {95}},
        {"136 is the last single-byte cell", "\x88", 36, {104}},
        {"bytes 1-31 write nothing",
         "\x01\x1f"
         "A\x0a",
         36,
         {33}},
        {"character cut short by the end stops", "A\xe8\xbd", 36, {33}},
        {"character cut short by a plain byte is dropped",
         "\xe8\xbd"
         "B",
         36,
         {34}},
        {"two-byte character without glyph", "\xc3\xa9Z", 36, {58}},
        {"lead 137 takes its continuation bytes", "\x89\x80\x80Z", 36, {58}},
        {"multi-byte characters count as one cell", "\xe8\xbd\xac\xe8\xbd\xac\xe8\xbd\xac", 2, {108, 108}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Convert(row.text, row.max), row.cells);
    }
    EXPECT_EQ(Vproc::ConvertOSDString(nullptr, nullptr, 36), 0);
}

// Row y of a font cell, undoing the storage order (groups of four rows, last first).
unsigned FontRow(unsigned cell, unsigned y)
{
    const unsigned stored = (y / 4) * 4 + (3 - y % 4);
    const unsigned char* p = Vproc::OsdFontBitmap + cell * Vproc::kOsdCellBytes + stored * 2;
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

unsigned Pixels(unsigned cell)
{
    unsigned n = 0;
    for (unsigned y = 0; y < 16; ++y) {
        n += static_cast<unsigned>(__builtin_popcount(FontRow(cell, y)));
    }
    return n;
}

TEST(OsdFont, CellsDrawTheirGlyphsInTheChipsLayout)
{
    EXPECT_EQ(Pixels(0), 0u);    // space
    EXPECT_EQ(Pixels(107), 0u);  // blank
    // Full block: 10 x 13 pixels, rows 1-13, columns 1-10.
    EXPECT_EQ(Pixels(95), 130u);
    EXPECT_EQ(FontRow(95, 0), 0u);
    EXPECT_EQ(FontRow(95, 1), 0x7FE0u);
    EXPECT_EQ(FontRow(95, 13), 0x7FE0u);
    const unsigned char* block = Vproc::OsdFontBitmap + 95 * 32;
    EXPECT_EQ(block[4], 0x7F);  // row 1 is the third row stored
    EXPECT_EQ(block[6], 0x00);  // row 0 the fourth
    // Gauge segments: rules top and bottom, 0-12 columns filled between.
    for (unsigned q = 0; q <= 4; ++q) {
        SCOPED_TRACE(q);
        EXPECT_EQ(FontRow(96 + q, 2), 0xFFF0u);
        EXPECT_EQ(FontRow(96 + q, 13), 0xFFF0u);
        EXPECT_EQ(static_cast<unsigned>(__builtin_popcount(FontRow(96 + q, 7))), 3 * q);
    }
    // Only the twelve columns are used.
    for (unsigned c = 0; c < Vproc::kOsdFontCells; ++c) {
        for (unsigned y = 0; y < 16; ++y) {
            ASSERT_EQ(FontRow(c, y) & 0x000Fu, 0u) << "cell " << c << " row " << y;
        }
    }
    // Every character cell has ink, the mirrored triangles mirror each other.
    for (unsigned c = 1; c < Vproc::kOsdFontCells; ++c) {
        if (c != 107) {
            EXPECT_GT(Pixels(c), 0u) << "cell " << c;
        }
    }
    EXPECT_EQ(Pixels(101), Pixels(102));
    EXPECT_EQ(Pixels(103), Pixels(104));
    EXPECT_EQ(Vproc::OsdGlyphMap[0].code, 140);
    EXPECT_EQ(Vproc::OsdGlyphMap[76].code, 216);
}

class Osd : public ::testing::Test {
protected:
    void SetUp() override
    {
        chipsim_set_chip_id(0x0085);
        chipsim_fail_next(0, 0);
        chipsim_shift_clocks(0, 0);
        BringUp();
    }
    void TearDown() override { chipsim_shift_clocks(0, 0); }
};

using Draw = std::vector<std::string>;

TEST_F(Osd, PromptRowsAndAttributes)
{
    SdkCalls calls;
    VPROC_ShowPrompt("0123456789012345678901234567890123456789", "", 0);
    Draw expected = {"MDINGAC_SetDrawXYMode(0, 0, 36, 19)", "MDINGAC_SetDrawXYMode(1, 0, 36, 113)",
                     "MDINGAC_SetDrawXYMode(2, 0, 1, 113)", "MDINGAC_SetDrawXYMode(2, 1, 35, 1)",
                     "MDINGAC_SetDrawXYMode(3, 0, 36, 113)"};
    for (int row = 4; row < 17; ++row) {
        expected.push_back("MDINGAC_SetDrawXYMode(" + std::to_string(row) + ", 0, 36, 0)");
    }
    EXPECT_EQ(calls.Matching({"MDINGAC_SetDrawXYMode"}), expected);
    EXPECT_EQ(calls.Matching({"MDINOSD_SetLayerConfig", "MDINOSD_SetSpriteConfig", "MDINOSD_EnableSprite"}),
              (Draw{"MDINOSD_SetLayerConfig(0, 0)", "MDINOSD_SetLayerConfig(1, 0)",
                    "MDINOSD_SetSpriteConfig(0, 64, 64, 0)", "MDINOSD_SetSpriteConfig(8, 64, 64, 0)",
                    "MDINOSD_EnableSprite(0, 1)", "MDINOSD_EnableSprite(8, 1)"}));
    EXPECT_EQ(Vproc::PromptShown, 1);

    MDIN3xxTesting_ClearCalls();
    VPROC_ShowPrompt("AB",
                     "\xe8\xbd\xac"
                     "C",
                     1);
    EXPECT_EQ(calls.Matching({"MDINGAC_SetDrawXYMode(0", "MDINGAC_SetDrawXYMode(2"}),
              (Draw{"MDINGAC_SetDrawXYMode(0, 0, 2, 19)", "MDINGAC_SetDrawXYMode(0, 2, 34, 3)",
                    "MDINGAC_SetDrawXYMode(2, 0, 3, 113)", "MDINGAC_SetDrawXYMode(2, 3, 33, 1)"}));
    EXPECT_EQ(Vproc::PromptLock, 1);
    VPROC_HidePrompt();
    EXPECT_EQ(Vproc::PromptShown, 0);
    EXPECT_EQ(Vproc::PromptLock, 0);
}

TEST_F(Osd, PromptHidesAfterFiveMonotonicSecondsUnlessLocked)
{
    VPROC_ShowPrompt("T", "M", 0);
    chipsim_shift_clocks(0, 4);
    VPROC_Care();
    EXPECT_EQ(Vproc::PromptShown, 1);
    chipsim_shift_clocks(0, 5);
    VPROC_Care();
    EXPECT_EQ(Vproc::PromptShown, 0);
    EXPECT_EQ(chipsim_register(1, 0x0100) & 1u, 0u);  // sprite 0 off on the chip

    chipsim_shift_clocks(0, 0);
    VPROC_ShowPrompt("T", "M", 1);
    chipsim_shift_clocks(0, 3600);
    VPROC_Care();
    EXPECT_EQ(Vproc::PromptShown, 1);
    VPROC_HidePrompt();
}

TEST_F(Osd, WallClockJumpsNeitherHideNorKeepThePrompt)
{
    // The wall clock is set after boot: a jump forward must not hide a fresh prompt, a
    // jump back must not keep one for hours.
    VPROC_ShowPrompt("T", "M", 0);
    chipsim_shift_clocks(3 * 3600, 0);
    VPROC_Care();
    EXPECT_EQ(Vproc::PromptShown, 1);
    chipsim_shift_clocks(-3 * 3600, 5);
    VPROC_Care();
    EXPECT_EQ(Vproc::PromptShown, 0);
}

TEST_F(Osd, TestScreenRules)
{
    VPROC_Care();  // publishes the output size (1280 x 720)
    SdkCalls calls;
    VPROC_SetBluePattern(100);  // while pattern 13 is shown
    EXPECT_EQ(calls.All(),
              (Draw{"MDIN3xx_SetOutTestPattern(0)", "MDINOSD_SetSBoxConfig(0, 2, 31, 1280, 720, 255)"}));
    MDIN3xxTesting_ClearCalls();
    VPROC_SetBluePatternColor(255, 0, 0, 255);
    EXPECT_EQ(calls.All(), (Draw{"MDINOSD_SetSBoxConfig(0, 2, 31, 1280, 720, 16711680)"}));
    MDIN3xxTesting_ClearCalls();
    VPROC_HideBlue();
    EXPECT_EQ(calls.All(), (Draw{"MDINOSD_SetSBoxConfig(0, 0, 31, 0, 0, 0)"}));
    EXPECT_EQ(VPROC_IsBlue(), 0);
    MDIN3xxTesting_ClearCalls();
    VPROC_SetBluePatternColor(0, 255, 0, 255);  // hidden: nothing changes on the chip
    VPROC_SetBluePattern(0);                    // hidden: only stored
    EXPECT_TRUE(calls.All().empty());
    VPROC_ShowBlue();
    VPROC_SetBluePattern(100);
    VPROC_SetBluePattern(100);  // the same: nothing
    VPROC_SetBluePattern(3);
    VPROC_SetBluePattern(50);  // 14-99 go to the chip unchanged
    EXPECT_EQ(calls.All(), (Draw{"MDIN3xx_SetOutTestPattern(13)", "MDIN3xx_SetOutTestPattern(0)",
                                 "MDINOSD_SetSBoxConfig(0, 2, 31, 1280, 720, 65280)",
                                 "MDINOSD_SetSBoxConfig(0, 0, 31, 0, 0, 0)", "MDIN3xx_SetOutTestPattern(3)",
                                 "MDIN3xx_SetOutTestPattern(0)", "MDIN3xx_SetOutTestPattern(50)"}));
    MDIN3xxTesting_ClearCalls();
    VPROC_HideBlue();
    VPROC_SetBluePattern(120);  // changed while hidden...
    VPROC_HideBlue();           // ...hiding switches off the kind of the current pattern
    EXPECT_EQ(calls.All(),
              (Draw{"MDIN3xx_SetOutTestPattern(0)", "MDINOSD_SetSBoxConfig(0, 0, 31, 0, 0, 0)"}));
}

TEST_F(Osd, CustomBoxUsesFullHdWhenNoOutputSizeIsKnown)
{
    Vproc::OutW = 0;
    Vproc::OutH = 0;
    SdkCalls calls;
    VPROC_SetBluePattern(100);
    EXPECT_EQ(calls.Matching({"MDINOSD_SetSBoxConfig"}),
              (Draw{"MDINOSD_SetSBoxConfig(0, 2, 31, 1920, 1080, 255)"}));
}

// Expected colour of a palette entry of the given alpha drawn over `under`.
long Over(long under, unsigned r, unsigned g, unsigned b, unsigned alpha)
{
    auto mix = [&](int shift, unsigned over) {
        const double u = static_cast<double>((under >> shift) & 0xFF);
        return static_cast<long>(std::lround(u + (over - u) * alpha / 255.0));
    };
    return mix(16, r) << 16 | mix(8, g) << 8 | mix(0, b);
}

TEST_F(Osd, RenderedPromptShowsTitleBarGlyphsAndMessageBox)
{
    // An RGB output (mode 0) so that the palette's RGB form is what the picture shows.
    Vproc::OutMainMode = 0;
    VPROC_Care();
    VPROC_ShowPrompt("HDMI/VGA ENCODER", "READY", 1);
    unsigned w = 0, h = 0;
    ASSERT_EQ(chipsim_render(&w, &h), 0);
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 720u);
    const long blue = 0x0000FF;  // the blue test screen of the bring-up
    EXPECT_EQ(chipsim_pixel(10, 10), blue);
    EXPECT_EQ(chipsim_pixel(64 + 400, 64 + 100), blue);  // rows 4-16 are transparent
    // Title bar: colour 3 behind the glyphs, the 'H' (columns 3 and 8 of its cell) in colour 1.
    EXPECT_EQ(chipsim_pixel(64 + 200, 64 + 1), Over(blue, 14, 201, 255, 128));
    EXPECT_EQ(chipsim_pixel(64 + 3, 64 + 6), Over(blue, 90, 64, 41, 128));
    EXPECT_EQ(chipsim_pixel(64 + 5, 64 + 6), Over(blue, 14, 201, 255, 128));
    // Message box: colour 1, the 'R' of the message in white from column 1 (pixel 12) on.
    EXPECT_EQ(chipsim_pixel(64 + 431, 64 + 16 + 8), Over(blue, 90, 64, 41, 128));
    EXPECT_EQ(chipsim_pixel(64 + 12 + 3, 64 + 32 + 4), Over(blue, 255, 255, 255, 240));
    EXPECT_EQ(chipsim_pixel(64 + 432, 64 + 1), blue);  // right of the prompt

    VPROC_HidePrompt();
    chipsim_render(nullptr, nullptr);
    EXPECT_EQ(chipsim_pixel(64 + 200, 64 + 1), blue);
    Vproc::OutMainMode = 2;
    VPROC_Care();
}

TEST_F(Osd, RenderedCustomBoxTurnsRedAtOnce)
{
    VPROC_Care();
    VPROC_SetBluePattern(100);
    chipsim_render(nullptr, nullptr);
    EXPECT_EQ(chipsim_pixel(640, 360), 0x0000FF);
    VPROC_SetBluePatternColor(255, 0, 0, 255);
    chipsim_render(nullptr, nullptr);
    EXPECT_EQ(chipsim_pixel(640, 360), 0xFF0000);
    EXPECT_EQ(chipsim_pixel(1279, 719), 0xFF0000);
}

// Pixels of a PNG as the simulated chip writes it: 8-bit RGB, filter 0 on every row, one
// zlib stream in the IDAT chunks. Empty on anything else.
std::vector<uint32_t> ReadPng(const std::string& path, unsigned* w, unsigned* h)
{
    std::string d;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            d.append(buf, n);
        }
        fclose(f);
    }
    auto be32 = [&d](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(d[i])) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(d[i + 1])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(d[i + 2])) << 8 |
               static_cast<unsigned char>(d[i + 3]);
    };
    if (d.size() < 8 || d.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
        return {};
    }
    std::string idat;
    for (size_t i = 8; i + 12 <= d.size();) {
        const uint32_t n = be32(i);
        const std::string type = d.substr(i + 4, 4);
        if (type == "IHDR") {
            *w = be32(i + 8);
            *h = be32(i + 12);
        } else if (type == "IDAT") {
            idat += d.substr(i + 8, n);
        }
        i += 12 + n;
    }
    const size_t stride = static_cast<size_t>(*w) * 3 + 1;
    std::string raw(stride * *h, '\0');
    uLongf size = static_cast<uLongf>(raw.size());
    if (raw.empty() ||
        uncompress(reinterpret_cast<Bytef*>(&raw[0]), &size, reinterpret_cast<const Bytef*>(idat.data()),
                   static_cast<uLong>(idat.size())) != Z_OK ||
        size != raw.size()) {
        return {};
    }
    std::vector<uint32_t> px;
    for (unsigned y = 0; y < *h; ++y) {
        if (raw[y * stride] != 0) {
            return {};
        }
        for (unsigned x = 0; x < *w; ++x) {
            const size_t o = y * stride + 1 + x * 3u;
            px.push_back(static_cast<uint32_t>(static_cast<unsigned char>(raw[o])) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(raw[o + 1])) << 8 |
                         static_cast<unsigned char>(raw[o + 2]));
        }
    }
    return px;
}

TEST_F(Osd, BringUpClearsAColourBoxLeftFromBefore)
{
    VPROC_Care();
    VPROC_SetBluePattern(100);
    VPROC_SetBluePatternColor(255, 0, 0, 255);
    ASSERT_NO_FATAL_FAILURE(BringUp());  // pattern 13 again
    chipsim_render(nullptr, nullptr);
    EXPECT_EQ(chipsim_pixel(640, 360), 0x0000FF);
    EXPECT_EQ(chipsim_register(1, 0x0400) & 2u, 0u);  // box 0's plane is off
}

TEST_F(Osd, PngOfTheMainOutputHoldsThePrompt)
{
    VPROC_Care();
    VPROC_ShowPrompt("HDMI/VGA ENCODER", "READY", 1);
    const std::string path = ::testing::TempDir() + "vproc_main_output.png";
    ASSERT_EQ(chipsim_write_png(path.c_str()), 0);
    unsigned w = 0, h = 0;
    const std::vector<uint32_t> px = ReadPng(path, &w, &h);
    remove(path.c_str());
    ASSERT_EQ(w, 1280u);
    ASSERT_EQ(h, 720u);
    ASSERT_EQ(px.size(), size_t{1280} * 720);
    EXPECT_EQ(px[10 * w + 10], 0x0000FFu);  // blue test screen
    // The same colours as the chip shows: title bar, a glyph of 'H', the message box.
    for (const auto& p : {std::pair<unsigned, unsigned>{264, 65}, {67, 70}, {69, 70}, {495, 88}, {79, 100}}) {
        SCOPED_TRACE(p.first);
        EXPECT_EQ(static_cast<long>(px[p.second * w + p.first]), chipsim_pixel(p.first, p.second));
        EXPECT_NE(px[p.second * w + p.first], 0x0000FFu);
    }
    EXPECT_NE(px[70 * w + 67], px[70 * w + 69]);  // glyph against its background
    VPROC_HidePrompt();
}

}  // namespace
