// What a caller of the SDK stand-in can get wrong, and what a failure part-way leaves: bad
// arguments are refused before any bus traffic, the boundaries are taken, each switch
// writes its bit, and an operation of several transfers that fails at any of them reports
// it (the video process keeps its pending flags, so the caller can run it again).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "mdin3xx/mdin3xx.h"
#include "RegisterMap.h"
#include "mdin3xx/testing/Hooks.h"

namespace {

// One write as the transport saw it. The bytes are copied because `data` is only a pointer into
// the caller's buffer. The device id is dropped, so equal register numbers on different pages look
// the same here.
struct Write {
    WORD reg;
    std::vector<BYTE> bytes;
};
std::vector<Write> g_writes;
unsigned g_reads = 0;
// Counts reads and writes together, page register writes included, so a transfer's number is its
// place in the whole bus sequence.
unsigned g_transfers = 0;
unsigned g_failAt = 0;  // the transfer (counted from 1) that fails; 0: none

// Must run exactly once per transfer, since it both counts and decides. The count goes up before
// the comparison: with g_failAt 3, transfers 1 and 2 pass, 3 fails, and 4 would pass again. A
// g_failAt of 0 matches nothing because the first count is already 1.
bool Failing()
{
    return ++g_transfers == g_failAt;
}

}  // namespace

// Stands in for the bus the SDK writes to. It sits outside the unnamed namespace because the SDK
// must find it by its C name at link time. sdk_test.cpp defines the same two functions, so the two
// files cannot be linked into one program.
extern "C" BYTE MDINI2C_Write(BYTE, WORD reg, BYTE* data, WORD bytes)
{
    // Recorded before the outcome is decided, so a write that fails is listed too.
    g_writes.push_back({reg, std::vector<BYTE>(data, data + bytes)});
    return Failing() ? 2 : 0;
}

extern "C" BYTE MDINI2C_Read(BYTE, WORD reg, BYTE* data, WORD bytes)
{
    ++g_reads;
    if (Failing()) {
        return 2;
    }
    // Any register but CHIP_ID answers 1, which also lets the hard reset's wait for a ready chip
    // end.
    const WORD v = reg == MdinRegs::CHIP_ID ? 0x0085 : 1;
    // Words go out low byte first: 0x0085 becomes 0x85, 0x00. With an odd `bytes` the last byte is
    // left untouched.
    for (unsigned i = 0; i + 1 < bytes; i += 2) {
        data[i] = static_cast<BYTE>(v);
        data[i + 1] = static_cast<BYTE>(v >> 8);
    }
    return 0;
}

namespace {

class SdkArgs : public ::testing::Test {
protected:
    void SetUp() override
    {
        MDIN3xxTesting_ForgetChipState();
        Clear();
    }
    // Also called between the rows of a table. It resets g_failAt too, so a test that wants a
    // failure must set that after this call.
    static void Clear()
    {
        g_writes.clear();
        g_reads = 0;
        g_transfers = 0;
        g_failAt = 0;
    }
    // The data words written to `reg` (the page register's writes left out).
    static std::vector<WORD> WordsAt(WORD reg)
    {
        // Only the first write to the register is returned. An empty result means it was not
        // written at all, so callers check for that before indexing.
        for (const Write& w : g_writes) {
            if (w.reg == reg) {
                std::vector<WORD> words;
                for (std::size_t i = 0; i + 1 < w.bytes.size(); i += 2) {
                    // Low byte first, as the transport gets it: bytes 0xCD, 0xAB give 0xABCD. The
                    // shift binds tighter than the `|`.
                    words.push_back(static_cast<WORD>(w.bytes[i] | w.bytes[i + 1] << 8));
                }
                return words;
            }
        }
        return {};
    }
};

// The result is an int so that one row type serves both the calls returning an MDIN error code and
// the format lookups, which return 0 for a refusal.
struct Call {
    const char* what;
    std::function<int()> call;
};

TEST_F(SdkArgs, BadArgumentsAreRefusedBeforeAnyBusTraffic)
{
    SPRITE_CTL_INFO sprite{};
    SPRITE_CTL_INFO farSprite{};
    // Indexes count from 0, so the count itself is the first one that must be refused.
    farSprite.index = MdinRegs::kSpriteCount;
    LAYER_CTL_INFO layer{};
    LAYER_CTL_INFO farLayer{};
    farLayer.index = 3;
    SBOX_CTL_INFO box{};
    GACMAP_FONT_INFO font{1, 4, 12, 16, 0x1000};
    MDIN_FORMAT_INFO info{};
    // Static, so the lambdas without a capture can use it too.
    static const BYTE data[64] = {1, 2, 3};
    // Several rows sit just over a limit. 64 palette bytes are 16 entries of 4, so starting at
    // entry 1 they end one entry too far. The bitmap of 5 bytes at kMemoryBytes - 4 is one byte
    // too long. In 32 bits, 0xFFFFFF00 + 0x200 wraps to 0x100 and 4 + 0xFFFFFFFF to 3, so a check
    // that simply adds address and length would accept them. Those lengths also exceed `data`, so
    // the refusal must come before the bytes are read.
    const Call calls[] = {
        {"a background box past the last", [] { return MDINOSD_EnableBGBox(16, 1); }},
        {"no sprite", [] { return MDINOSD_SetSpriteConfig(nullptr, 0); }},
        {"a sprite past the last", [&] { return MDINOSD_SetSpriteConfig(&sprite, MdinRegs::kSpriteCount); }},
        {"no sprite to enable", [] { return MDINOSD_EnableSprite(nullptr, 1); }},
        {"enabling a sprite past the last", [&] { return MDINOSD_EnableSprite(&farSprite, 1); }},
        {"no layer", [] { return MDINOSD_SetLayerConfig(nullptr, 0); }},
        {"a layer past the last", [&] { return MDINOSD_SetLayerConfig(&layer, 3); }},
        {"no layer for a palette", [] { return MDINOSD_SetLayerPalette(nullptr, 0, 4, data); }},
        {"no palette", [&] { return MDINOSD_SetLayerPalette(&layer, 0, 4, nullptr); }},
        {"a palette of a layer past the last",
         [&] { return MDINOSD_SetLayerPalette(&farLayer, 0, 4, data); }},
        {"a palette past its 16 entries", [&] { return MDINOSD_SetLayerPalette(&layer, 1, 64, data); }},
        {"no layer to repeat", [] { return MDINOSD_EnableLayerRepeat(nullptr, 1, 1); }},
        {"repeating a layer past the last", [&] { return MDINOSD_EnableLayerRepeat(&farLayer, 1, 1); }},
        {"no bitmap", [] { return MDINOSD_SetBitmapData(0, 4, nullptr); }},
        {"a bitmap past the memory's end",
         [] { return MDINOSD_SetBitmapData(MdinRegs::kMemoryBytes - 4, 5, data); }},
        {"a bitmap whose end wraps around", [] { return MDINOSD_SetBitmapData(0xFFFFFF00u, 0x200, data); }},
        {"a bitmap longer than the memory", [] { return MDINOSD_SetBitmapData(4, 0xFFFFFFFFu, data); }},
        {"no selection box", [] { return MDINOSD_SetSBoxConfig(nullptr, 0); }},
        {"a selection box past the last", [&] { return MDINOSD_SetSBoxConfig(&box, 4); }},
        {"no font", [&] { return MDINGAC_SetFontMode(nullptr, &sprite); }},
        {"no sprite for the font", [&] { return MDINGAC_SetFontMode(&font, nullptr); }},
        {"cells missing", [] { return MDINGAC_SetDrawXYMode(0, 0, nullptr, 3, 0); }},
        {"no video for the process", [] { return MDIN3xx_VideoProcess(nullptr); }},
        {"no window", [] { return MDIN3xx_SetDeintInterWND(nullptr, 0); }},
        {"no video to scale", [] { return MDIN3xx_SetScaleProcess(nullptr); }},
        {"no video for an offset", [] { return MDIN3xx_SetSrcYCOffset(nullptr, 1); }},
        {"no video for a swap", [] { return MDIN3xx_SetSrcCbCrSwap(nullptr, 1); }},
        {"no video for the main picture", [] { return CRACK_UpdateOutVideoCSC(nullptr); }},
        {"no video for the aux picture", [] { return CRACK_UpdateAUXVideoCSC(nullptr); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        Clear();
        EXPECT_EQ(MDIN_I2C_ERROR, c.call());
        // The streamed text is evaluated only when the check fails, so g_writes[0] is not touched
        // while the list is empty.
        EXPECT_TRUE(g_writes.empty()) << g_writes.size() << " writes, the first to " << g_writes[0].reg;
        EXPECT_EQ(0u, g_reads);
    }
    // Kept apart from the table above because a refusal here is 0, not MDIN_I2C_ERROR.
    const Call formats[] = {
        {"a source format past the last", [&] { return MDIN3xx_GetSrcFormatInfo(VIDSRC_FORMAT_END, &info); }},
        {"no source record", [] { return MDIN3xx_GetSrcFormatInfo(0, nullptr); }},
        {"an output format past the last",
         [&] { return MDIN3xx_GetOutFormatInfo(VIDOUT_FORMAT_END, &info); }},
        {"no output record", [] { return MDIN3xx_GetOutFormatInfo(0, nullptr); }},
    };
    for (const Call& c : formats) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, c.call());
    }
}

TEST_F(SdkArgs, BoundariesAreTaken)
{
    static const BYTE data[64] = {0xAB, 0xCD, 0xEF};
    LAYER_CTL_INFO layer{};
    // Address plus length is exactly kMemoryBytes, the largest end that is allowed; one byte more
    // is refused in the test above.
    EXPECT_EQ(MDIN_NO_ERROR, MDINOSD_SetBitmapData(MdinRegs::kMemoryBytes - 3, 3, data))
        << "the memory's last bytes";
    // The start address travels in one write of two words, high half first.
    EXPECT_EQ((std::vector<WORD>{static_cast<WORD>((MdinRegs::kMemoryBytes - 3) >> 16),
                                 static_cast<WORD>(MdinRegs::kMemoryBytes - 3)}),
              WordsAt(MdinRegs::MEM_BASE_HI));
    // Within a word the earlier bitmap byte is the high half: 0xAB, 0xCD make 0xABCD, and 0xEF
    // with the padding makes 0xEF00.
    EXPECT_EQ((std::vector<WORD>{0xABCD, 0xEF00}), WordsAt(0)) << "an odd byte count padded with 0";
    EXPECT_EQ(MDIN_NO_ERROR, MDINOSD_SetLayerPalette(&layer, 15, 4, data)) << "the last palette entry";
    EXPECT_EQ(MDIN_NO_ERROR, MDINOSD_EnableBGBox(15, 1));
    SPRITE_CTL_INFO last{};
    EXPECT_EQ(MDIN_NO_ERROR, MDINOSD_SetSpriteConfig(&last, MdinRegs::kSpriteCount - 1));
    EXPECT_EQ(MDIN_NO_ERROR, MDINOSD_EnableSprite(&last, 1));
    Clear();
    // A null cell pointer is accepted only together with a count of 0; with a count of 3 the same
    // call is refused.
    EXPECT_EQ(MDIN_NO_ERROR, MDINGAC_SetDrawXYMode(0, 0, nullptr, 0, 0)) << "no cells: nothing to draw";
    EXPECT_TRUE(g_writes.empty());
    MDIN_VIDEO_INFO video{};
    video.exeFLAG = 0;
    EXPECT_EQ(MDIN_NO_ERROR, MDIN3xx_VideoProcess(&video)) << "nothing pending";
    EXPECT_TRUE(g_writes.empty());
    WORD id = 0;
    EXPECT_EQ(MDIN_NO_ERROR, MDIN3xx_GetChipID(nullptr))
        << "the identification may be read without keeping it";
    EXPECT_EQ(MDIN_NO_ERROR, MDIN3xx_GetChipID(&id));
    EXPECT_EQ(0x0085, id);
}

// `word` is compared with the first data word of the first write to `reg`; anything written after
// that is not looked at.
struct SwitchRow {
    const char* what;
    std::function<MDIN_ERROR_t()> call;
    WORD reg;
    WORD word;
};

TEST_F(SdkArgs, EachSwitchWritesItsBit)
{
    MDIN_VIDEO_INFO video{};
    LAYER_CTL_INFO layer{};
    // Bits already set, to show that a switch keeps them: vertical repeat adds 0x0008 to 0x0003,
    // hence the 0x000B expected below.
    layer.ctrl = 0x0003;
    // Where a switch takes a number, the number picks the bit: de-interlace window 3 gives 1 << 3
    // = 8. The two pads share one register, main as 1 and aux as 2.
    const SwitchRow rows[] = {
        {"LTI on", [] { return MDIN3xx_EnableLTI(1); }, MdinRegs::LTI, 1},
        {"CTI on", [] { return MDIN3xx_EnableCTI(1); }, MdinRegs::CTI, 1},
        {"peaking off", [] { return MDIN3xx_EnablePeakingFilter(0); }, MdinRegs::PEAK_ENABLE, 0},
        {"front NR on", [] { return MDIN3xx_EnableFrontNRFilter(1); }, MdinRegs::FRONT_NR, 1},
        {"BW extension on", [] { return MDIN3xx_EnableBWExtension(1); }, MdinRegs::BW_EXTENSION, 1},
        {"aux display off", [&] { return MDIN3xx_EnableAuxDisplay(&video, 0); }, MdinRegs::AUX_DISPLAY, 0},
        {"clock drive off", [] { return MDIN3xx_EnableClockDrive(3, 0); }, MdinRegs::CLOCK_DRIVE, 6},
        {"main pad only", [] { return MDIN3xx_EnableOutputPAD(1, 0); }, MdinRegs::OUTPUT_PAD, 1},
        {"aux pad only", [] { return MDIN3xx_EnableOutputPAD(0, 1); }, MdinRegs::OUTPUT_PAD, 2},
        {"de-interlace window 3 on", [] { return MDIN3xx_EnableDeintInterWND(3, 1); },
         MdinRegs::DEINT_WND_ENABLE, 8},
        {"aux front NR off", [&] { return MDINAUX_EnableFrontNRFilter(&video, 0); }, MdinRegs::AUX_FRONT_NR,
         0},
        {"aux with main OSD on", [&] { return MDIN3xx_EnableAuxWithMainOSD(&video, 1); },
         MdinRegs::AUX_WITH_MAIN_OSD, 1},
        {"freeze off", [] { return MDIN3xx_EnableMainFreeze(0); }, MdinRegs::MAIN_FREEZE, 0},
        {"Cb/Cr swap off", [&] { return MDIN3xx_SetSrcCbCrSwap(&video, 0); }, MdinRegs::SRC_MAIN_ATTB, 0},
        {"layer repeat vertical only", [&] { return MDINOSD_EnableLayerRepeat(&layer, 0, 1); },
         static_cast<WORD>(MdinRegs::LAYERS), 0x000B},
    };
    for (const SwitchRow& row : rows) {
        SCOPED_TRACE(row.what);
        Clear();
        ASSERT_EQ(MDIN_NO_ERROR, row.call());
        const std::vector<WORD> words = WordsAt(row.reg);
        // Stops the test before words[0] would index an empty vector.
        ASSERT_FALSE(words.empty());
        EXPECT_EQ(row.word, words[0]);
    }
}

// Fails each transfer of an operation in turn: every failure is reported, and a video
// process that failed keeps its pending flags.
TEST_F(SdkArgs, AFailureAtAnyTransferOfAnOperationIsReported)
{
    // Large enough to need more than one data transfer; the check on `total` below relies on each
    // row taking several.
    static const BYTE bitmap[40000] = {7};
    static const BYTE cells[40] = {33};
    GACMAP_FONT_INFO font{1, 4, 12, 16, 0x1000};
    SPRITE_CTL_INFO one{}, two{};
    one.addr = 0x2000;
    two.addr = 0x4000;
    struct Row {
        const char* what;
        std::function<MDIN_ERROR_t()> call;
        std::function<bool()> kept;  // what a failed call must leave as it was
    };
    // Lives outside the rows because the first row's two lambdas share it: `call` sets the flags
    // anew each time, as a successful process clears them, and `kept` looks at what a failed one
    // left.
    MDIN_VIDEO_INFO video{};
    const Row rows[] = {
        {"a video process",
         [&] {
             video.exeFLAG = 0xC1;
             return MDIN3xx_VideoProcess(&video);
         },
         [&] { return video.exeFLAG == 0xC1; }},
        {"a bitmap of several chunks", [] { return MDINOSD_SetBitmapData(0x100, sizeof bitmap, bitmap); },
         [] { return true; }},
        {"text on two sprites in several runs",
         [] { return MDINGAC_SetDrawXYMode(1, 2, cells, sizeof cells, 0x13); }, [] { return true; }},
        {"a hard reset", [] { return MDIN3xx_HardReset(); }, [] { return true; }},
    };
    ASSERT_EQ(MDIN_NO_ERROR, MDINGAC_SetFontMode(&font, &one));
    ASSERT_EQ(MDIN_NO_ERROR, MDINGAC_SetFontMode(&font, &two));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Forgetting the chip state also drops the font binding, so both sprites are bound again
        // before text can be drawn. Clear comes last to keep those transfers out of the count.
        MDIN3xxTesting_ForgetChipState();
        ASSERT_EQ(MDIN_NO_ERROR, MDINGAC_SetFontMode(&font, &one));
        ASSERT_EQ(MDIN_NO_ERROR, MDINGAC_SetFontMode(&font, &two));
        Clear();
        // A run without failures, to learn how many transfers the operation takes.
        ASSERT_EQ(MDIN_NO_ERROR, row.call());
        const unsigned total = g_transfers;
        ASSERT_GE(total, 3u);
        for (unsigned n = 1; n <= total; ++n) {
            SCOPED_TRACE(testing::Message() << "transfer " << n << " of " << total);
            // The same preparation as for the counting run, so that transfer n is the same one in
            // both. The g_failAt left from the previous round does no harm here: the counter has
            // already reached it.
            MDIN3xxTesting_ForgetChipState();
            ASSERT_EQ(MDIN_NO_ERROR, MDINGAC_SetFontMode(&font, &one));
            ASSERT_EQ(MDIN_NO_ERROR, MDINGAC_SetFontMode(&font, &two));
            Clear();
            // Set after Clear, which would reset it to 0.
            g_failAt = n;
            EXPECT_EQ(MDIN_I2C_ERROR, row.call());
            EXPECT_TRUE(row.kept());
            // Going on after the error would push the counter past n.
            EXPECT_EQ(n, g_transfers) << "nothing more after the failure";
        }
        g_failAt = 0;
        MDIN3xxTesting_ForgetChipState();
        ASSERT_EQ(MDIN_NO_ERROR, MDINGAC_SetFontMode(&font, &one));
        ASSERT_EQ(MDIN_NO_ERROR, MDINGAC_SetFontMode(&font, &two));
        Clear();
        EXPECT_EQ(MDIN_NO_ERROR, row.call()) << "the same call goes through again";
    }
    // The first row's last call was the successful repeat, and no later row touches `video`.
    EXPECT_EQ(0, video.exeFLAG) << "cleared once the process went through";
}

}  // namespace
