// The SDK stand-in against a fake transport: every operation reaches the chip through
// MDINI2C_Write / MDINI2C_Read, reports a failed transfer, and never waits unbounded.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mdin3xx/mdin3xx.h"
#include "RegisterMap.h"
#include "mdin3xx/testing/Hooks.h"

namespace {

// One transfer in bus order. Reads are listed too, with `bytes` empty because nothing was sent, so
// the size of the list is the number of transfers.
struct Access {
    bool write;
    BYTE id;
    WORD reg;
    std::vector<BYTE> bytes;
};
std::vector<Access> g_accesses;
bool g_fail = false;
// Returned for every register except CHIP_ID. 1 lets a hard reset finish, 0 keeps the chip from
// ever looking ready.
WORD g_status = 1;  // what STATUS reads answer
// One kind of transfer that fails while the others go through.
enum class FailOnly { Nothing, PageWrites, DataWrites, Reads };
// Works beside g_fail, which fails every transfer whatever is chosen here.
FailOnly g_failOnly = FailOnly::Nothing;

}  // namespace

// The SDK reaches this function by its C name, so it must have external linkage and stay out of
// the unnamed namespace. The access is noted first and judged afterwards, so failed writes are in
// the list as well.
extern "C" BYTE MDINI2C_Write(BYTE id, WORD reg, BYTE* data, WORD bytes)
{
    g_accesses.push_back({true, id, reg, std::vector<BYTE>(data, data + bytes)});
    // Page selection is recognised by register number alone, whichever device id it is sent to.
    const bool page = reg == MdinRegs::kPageRegister;
    const bool failing =
        (g_failOnly == FailOnly::PageWrites && page) || (g_failOnly == FailOnly::DataWrites && !page);
    // Reads as (g_fail || failing) ? 2 : 0, because `?:` binds weaker than `||`. Any non-zero
    // result would do as a failure.
    return g_fail || failing ? 2 : 0;
}

extern "C" BYTE MDINI2C_Read(BYTE id, WORD reg, BYTE* data, WORD bytes)
{
    g_accesses.push_back({false, id, reg, {}});
    if (g_fail || g_failOnly == FailOnly::Reads) {
        return 2;
    }
    const WORD v = reg == MdinRegs::CHIP_ID ? 0x0085 : g_status;
    // Low byte first, the layout the SDK expects back from the transport.
    for (unsigned i = 0; i + 1 < bytes; i += 2) {
        data[i] = static_cast<BYTE>(v);
        data[i + 1] = static_cast<BYTE>(v >> 8);
    }
    return 0;
}

namespace {

// The arguments for the operations in Ops. They are globals so that lambdas without captures can
// use them, and so they keep what one call left in them for the next.
MDIN_VIDEO_INFO g_video{};
SPRITE_CTL_INFO g_sprite{};
LAYER_CTL_INFO g_layer{};
SBOX_CTL_INFO g_box{};
GACMAP_FONT_INFO g_font{1, 4, 12, 16, 0x1000};
MDIN_VIDEO_WINDOW g_wnd{405, 150, 315, 90};
const BYTE kPalette[64] = {1, 2, 3, 4};
const BYTE kCells[3] = {33, 34, 35};
// An odd length on purpose: the SDK sends whole 16-bit words, so the fifth byte needs padding.
const BYTE kBitmap[5] = {1, 2, 3, 4, 5};

// An operation with its arguments already bound, so that one loop can run them all.
struct Op {
    const char* name;
    std::function<MDIN_ERROR_t()> call;
};

// The list shared by the two tests that run every operation. A row must be repeatable, must cause
// at least one transfer and must return an error when transfers fail. An operation added to the
// SDK is covered by both tests once it has a row here.
const std::vector<Op>& Ops()
{
    // Built on the first call and kept. The coefficient setters are given a null table, which they
    // must accept and still write to the chip.
    static const std::vector<Op> ops = {
        {"GetChipID",
         [] {
             WORD id = 0;
             return MDIN3xx_GetChipID(&id);
         }},
        {"SoftReset", [] { return MDIN3xx_SoftReset(); }},
        {"HardReset", [] { return MDIN3xx_HardReset(); }},
        {"EnableOutputPAD", [] { return MDIN3xx_EnableOutputPAD(0, 0); }},
        {"EnableMainDisplay", [] { return MDIN3xx_EnableMainDisplay(1); }},
        {"EnableAuxDisplay", [] { return MDIN3xx_EnableAuxDisplay(&g_video, 1); }},
        {"SetMemoryConfig", [] { return MDIN3xx_SetMemoryConfig(); }},
        {"SetVCLKPLLSource", [] { return MDIN3xx_SetVCLKPLLSource(1); }},
        {"EnableClockDrive", [] { return MDIN3xx_EnableClockDrive(16, 1); }},
        {"SetInDataMapMode", [] { return MDIN3xx_SetInDataMapMode(7); }},
        {"SetDIGOutMapMode", [] { return MDIN3xx_SetDIGOutMapMode(5); }},
        {"SetFrontNRFilterCoef", [] { return MDIN3xx_SetFrontNRFilterCoef(nullptr); }},
        {"AUX SetFrontNRFilterCoef", [] { return MDINAUX_SetFrontNRFilterCoef(nullptr); }},
        {"SetPeakingFilterCoef", [] { return MDIN3xx_SetPeakingFilterCoef(nullptr); }},
        {"SetColorEnFilterCoef", [] { return MDIN3xx_SetColorEnFilterCoef(nullptr); }},
        {"SetBlockNRFilterCoef", [] { return MDIN3xx_SetBlockNRFilterCoef(nullptr); }},
        {"SetMosquitFilterCoef", [] { return MDIN3xx_SetMosquitFilterCoef(nullptr); }},
        {"SetColorTonFilterCoef", [] { return MDIN3xx_SetColorTonFilterCoef(nullptr); }},
        {"EnableLTI", [] { return MDIN3xx_EnableLTI(0); }},
        {"EnableCTI", [] { return MDIN3xx_EnableCTI(0); }},
        {"SetPeakingFilterLevel", [] { return MDIN3xx_SetPeakingFilterLevel(0); }},
        {"EnablePeakingFilter", [] { return MDIN3xx_EnablePeakingFilter(1); }},
        {"EnableFrontNRFilter", [] { return MDIN3xx_EnableFrontNRFilter(0); }},
        {"EnableBWExtension", [] { return MDIN3xx_EnableBWExtension(0); }},
        {"SetIPCBlock", [] { return MDIN3xx_SetIPCBlock(); }},
        {"SetMFCHYFilterCoef", [] { return MDIN3xx_SetMFCHYFilterCoef(&g_video, nullptr); }},
        {"SetMFCHCFilterCoef", [] { return MDIN3xx_SetMFCHCFilterCoef(&g_video, nullptr); }},
        {"SetMFCVYFilterCoef", [] { return MDIN3xx_SetMFCVYFilterCoef(&g_video, nullptr); }},
        {"SetMFCVCFilterCoef", [] { return MDIN3xx_SetMFCVCFilterCoef(&g_video, nullptr); }},
        {"VideoProcess",
         [] {
             // Set on every call, because a successful process clears the flags. With nothing
             // pending it would make no transfer, and the row would fail the transport test.
             g_video.exeFLAG = 0xC1;
             return MDIN3xx_VideoProcess(&g_video);
         }},
        {"SetDeintInterWND", [] { return MDIN3xx_SetDeintInterWND(&g_wnd, 0); }},
        {"EnableDeintInterWND", [] { return MDIN3xx_EnableDeintInterWND(0, 0); }},
        {"AUX EnableFrontNRFilter", [] { return MDINAUX_EnableFrontNRFilter(&g_video, 1); }},
        {"SetScaleProcess", [] { return MDIN3xx_SetScaleProcess(&g_video); }},
        {"EnableAuxWithMainOSD", [] { return MDIN3xx_EnableAuxWithMainOSD(&g_video, 0); }},
        {"EnableMainFreeze", [] { return MDIN3xx_EnableMainFreeze(1); }},
        {"SetSrcYCOffset", [] { return MDIN3xx_SetSrcYCOffset(&g_video, 5); }},
        {"SetSrcCbCrSwap", [] { return MDIN3xx_SetSrcCbCrSwap(&g_video, 1); }},
        {"SetOutTestPattern", [] { return MDIN3xx_SetOutTestPattern(13); }},
        {"UpdateOutVideoCSC", [] { return CRACK_UpdateOutVideoCSC(&g_video); }},
        {"UpdateAUXVideoCSC", [] { return CRACK_UpdateAUXVideoCSC(&g_video); }},
        {"SetBGLayerColor", [] { return MDINOSD_SetBGLayerColor(0x808080); }},
        {"SetBGBoxColor", [] { return MDINOSD_SetBGBoxColor(0x4080); }},
        {"EnableBGBox", [] { return MDINOSD_EnableBGBox(0, 1); }},
        {"SetSpriteConfig", [] { return MDINOSD_SetSpriteConfig(&g_sprite, 0); }},
        {"EnableSprite", [] { return MDINOSD_EnableSprite(&g_sprite, 1); }},
        {"SetLayerConfig", [] { return MDINOSD_SetLayerConfig(&g_layer, 0); }},
        {"SetLayerPalette", [] { return MDINOSD_SetLayerPalette(&g_layer, 0, 64, kPalette); }},
        {"EnableLayerRepeat", [] { return MDINOSD_EnableLayerRepeat(&g_layer, 1, 0); }},
        {"SetBitmapData", [] { return MDINOSD_SetBitmapData(0x100, sizeof kBitmap, kBitmap); }},
        {"SetSBoxConfig", [] { return MDINOSD_SetSBoxConfig(&g_box, 0); }},
        {"SetFontMode",
         [] {
             g_sprite.w = 432;
             return MDINGAC_SetFontMode(&g_font, &g_sprite);
         }},
        {"SetDrawXYMode", [] { return MDINGAC_SetDrawXYMode(0, 0, kCells, 3, 0x13); }},
    };
    return ops;
}

// Gives each test an empty access list. The preparation itself uses the bus, so the list is
// cleared after it.
class SdkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MDIN3xxTesting_ForgetChipState();
        g_sprite.w = 432;
        MDINGAC_SetFontMode(&g_font, &g_sprite);  // the text engine needs a bound sprite
        g_accesses.clear();
        g_fail = false;
        g_failOnly = FailOnly::Nothing;
        g_status = 1;
    }
};

// The chip state is not forgotten between rows, so an operation may find its page already
// selected. The list must still not be empty, which means the operation's own data went out as
// well.
TEST_F(SdkTest, EveryOperationGoesThroughTheTransport)
{
    for (const Op& op : Ops()) {
        SCOPED_TRACE(op.name);
        g_accesses.clear();
        EXPECT_EQ(op.call(), MDIN_NO_ERROR);
        EXPECT_FALSE(g_accesses.empty());
    }
}

TEST_F(SdkTest, EveryOperationReportsAFailedTransfer)
{
    g_fail = true;
    for (const Op& op : Ops()) {
        SCOPED_TRACE(op.name);
        // Each row starts from an unknown page and no font binding, so earlier failures do not
        // influence it.
        MDIN3xxTesting_ForgetChipState();
        g_sprite.w = 432;
        // The bus works while the font is bound. Otherwise the text row could fail for want of a
        // sprite and say nothing about the failed transfer.
        g_fail = false;
        MDINGAC_SetFontMode(&g_font, &g_sprite);
        g_fail = true;
        EXPECT_NE(op.call(), MDIN_NO_ERROR);
    }
}

// With STATUS stuck at 0 the reset must return an error after a limited number of polls. The
// bounds ask for at least one retry and at most ten reads, and leave the exact number to the SDK.
TEST_F(SdkTest, HardResetGivesUpOnAChipThatNeverSaysReady)
{
    g_status = 0;
    EXPECT_NE(MDIN3xx_HardReset(), MDIN_NO_ERROR);
    size_t reads = 0;
    for (const Access& a : g_accesses) {
        reads += a.write ? 0 : 1;
    }
    EXPECT_GT(reads, 1u);
    EXPECT_LE(reads, 10u);
}

// The first two calls use the host space, the last two the local one. The expected 2 also needs
// SetUp not to leave the host page selected, or the first call would need no page write and the
// count would be 1.
TEST_F(SdkTest, PageRegisterIsWrittenOnlyWhenTheSpaceChanges)
{
    MDIN3xx_EnableMainDisplay(1);
    MDIN3xx_EnableLTI(0);
    MDINOSD_SetBGBoxColor(1);
    MDINOSD_SetBGBoxColor(2);
    size_t pageWrites = 0;
    for (const Access& a : g_accesses) {
        pageWrites += a.reg == MdinRegs::kPageRegister ? 1 : 0;
    }
    EXPECT_EQ(pageWrites, 2u);  // host once, local once
}

// After a failed transfer nobody knows what the page register holds (the failure may have
// been another master's page write, or a chip reset): the next access selects its page again.
TEST_F(SdkTest, PageRegisterIsWrittenAgainAfterAFailedTransfer)
{
    // Each row makes a different kind of transfer fail while the host page is selected. The first
    // two calls stay on that page, so it is their own data write or read that fails. The third
    // needs the local page, so it already fails at the page write.
    const struct {
        const char* name;
        FailOnly failing;
        std::function<MDIN_ERROR_t()> call;
    } rows[] = {
        {"data write", FailOnly::DataWrites, [] { return MDIN3xx_EnableLTI(0); }},
        {"read", FailOnly::Reads, [] { return MDIN3xx_GetChipID(nullptr); }},
        {"page write", FailOnly::PageWrites, [] { return MDINOSD_SetBGBoxColor(1); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MDIN3xxTesting_ForgetChipState();
        ASSERT_EQ(MDIN3xx_EnableMainDisplay(1), MDIN_NO_ERROR);  // the host page is selected
        g_failOnly = row.failing;
        EXPECT_NE(row.call(), MDIN_NO_ERROR);
        // Back to a working bus before the next access, which must now succeed.
        g_failOnly = FailOnly::Nothing;

        // Only what follows the failure counts: one page write, then one data write. The size is
        // asserted first because the entries are indexed below.
        g_accesses.clear();
        ASSERT_EQ(MDIN3xx_EnableMainDisplay(1), MDIN_NO_ERROR);
        ASSERT_EQ(g_accesses.size(), 2u);
        EXPECT_TRUE(g_accesses[0].write);
        EXPECT_EQ(g_accesses[0].id, MDIN_HOST_ID);
        EXPECT_EQ(g_accesses[0].reg, MdinRegs::kPageRegister);
        // The page number goes out as a 16-bit word, low byte first, so the high byte 0 comes
        // second.
        EXPECT_EQ(g_accesses[0].bytes, (std::vector<BYTE>{static_cast<BYTE>(MdinRegs::kHostPage), 0}));
        EXPECT_NE(g_accesses[1].reg, MdinRegs::kPageRegister);

        // Known again from there on: the next access on the page writes only its data.
        g_accesses.clear();
        ASSERT_EQ(MDIN3xx_EnableMainDisplay(0), MDIN_NO_ERROR);
        ASSERT_EQ(g_accesses.size(), 1u);
        EXPECT_NE(g_accesses[0].reg, MdinRegs::kPageRegister);
    }
}

TEST_F(SdkTest, BitmapBytesKeepTheirOrderInChipMemory)
{
    MDINOSD_SetBitmapData(0x100, sizeof kBitmap, kBitmap);
    // Host order words: the transport sends byte 2k+1 first, so byte 0 must sit there.
    const Access& data = g_accesses.back();
    // 5 bytes padded to 3 words.
    ASSERT_EQ(data.bytes.size(), 6u);
    // Bitmap bytes 1 and 2 form the word 0x0102, which lies in the buffer low byte first as 2, 1.
    // The fifth byte is the high half of the last word and so ends up at index 5, with the padding
    // at index 4.
    EXPECT_EQ(data.bytes[1], 1);
    EXPECT_EQ(data.bytes[0], 2);
    EXPECT_EQ(data.bytes[5], 5);
}

TEST_F(SdkTest, RecordingListsCallsWithArgumentsOnlyWhenSwitchedOn)
{
    MDIN3xx_EnableMainDisplay(0);
    // Holds only if no earlier test left recorded calls behind, which is why this test clears its
    // own at the end.
    EXPECT_TRUE(MDIN3xxTesting_Calls().empty());
    MDIN3xxTesting_Record(true);
    MDIN3xx_EnableClockDrive(16, 1);
    MDIN3xx_SetOutTestPattern(13);
    // Switching recording off keeps what was collected, so the list can be read afterwards.
    MDIN3xxTesting_Record(false);
    EXPECT_EQ(MDIN3xxTesting_Calls(),
              (std::vector<std::string>{"MDIN3xx_EnableClockDrive(16, 1)", "MDIN3xx_SetOutTestPattern(13)"}));
    MDIN3xxTesting_ClearCalls();
}

TEST_F(SdkTest, FormatTablesCoverEveryNumberAndNoMore)
{
    MDIN_FORMAT_INFO f{};
    // A lookup returns non-zero when it has filled the record. It is asserted where fields are
    // read next, since they would otherwise be left over from the previous lookup.
    ASSERT_TRUE(MDIN3xx_GetSrcFormatInfo(14, &f));
    EXPECT_EQ(f.w, 1280);
    EXPECT_EQ(f.h, 720);
    EXPECT_TRUE(f.progressive);
    ASSERT_TRUE(MDIN3xx_GetSrcFormatInfo(7, &f));
    EXPECT_FALSE(f.progressive);
    // 82 is the last source number and 83 the first refused; for outputs the same edge lies
    // between 34 and 35.
    EXPECT_TRUE(MDIN3xx_GetSrcFormatInfo(82, &f));
    EXPECT_EQ(f.w, 1600);
    EXPECT_FALSE(MDIN3xx_GetSrcFormatInfo(83, &f));
    ASSERT_TRUE(MDIN3xx_GetOutFormatInfo(10, &f));
    EXPECT_EQ(f.w, 1920);
    EXPECT_FALSE(f.progressive);
    EXPECT_TRUE(MDIN3xx_GetOutFormatInfo(34, &f));
    EXPECT_FALSE(MDIN3xx_GetOutFormatInfo(35, &f));
}

}  // namespace
