// Bring-up and processing of the controller over the simulated chip, checked on the SDK
// calls the stand-in records and on the published values.
#include <gtest/gtest.h>

#include <vesper_testsupport/FdCapture.h>
#include <vesper_testsupport/Process.h>

#include "ChipSimFixture.h"
#include "Controller.h"
#include "Geometry.h"
#include "I2cTransport.h"
#include "Osd.h"
#include "SdkCalls.h"

using namespace VprocTest;
using Vproc::stVideo;

namespace {

// Puts the simulated chip back to answering with the expected id and to an undisturbed bus before
// a test. The module's own state, such as the open transport, the recorded formats and stVideo, is
// global and outlives a test. That is why the tests below begin with BringUp and why some put
// their settings back at the end.
class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Later tests set another id or silence the chip. Without this line the next BringUp would
        // meet that chip.
        chipsim_set_chip_id(0x0085);
        chipsim_fail_next(0, 0);
    }
};

// The calls a bring-up must begin with, in this order. Arguments are recorded in decimal: 8421504
// is 0x808080 and 16512 is 0x4080.
const std::vector<std::string> kBringUpVideo = {
    "MDIN3xx_GetChipID()",
    "MDIN3xx_EnableMainDisplay(0)",
    "MDIN3xx_SetMemoryConfig()",
    "MDIN3xx_SetVCLKPLLSource(1)",
    "MDIN3xx_EnableClockDrive(16, 1)",
    "MDIN3xx_SetInDataMapMode(7)",
    "MDIN3xx_SetDIGOutMapMode(5)",
    "MDINOSD_SetBGLayerColor(8421504)",
    "MDINOSD_SetBGBoxColor(16512)",
    "MDIN3xx_SetFrontNRFilterCoef(0)",
    "MDINAUX_SetFrontNRFilterCoef(0)",
    "MDIN3xx_SetPeakingFilterCoef(0)",
    "MDIN3xx_SetColorEnFilterCoef(0)",
    "MDIN3xx_SetBlockNRFilterCoef(0)",
    "MDIN3xx_SetMosquitFilterCoef(0)",
    "MDIN3xx_SetColorTonFilterCoef(0)",
    "MDIN3xx_EnableLTI(0)",
    "MDIN3xx_EnableCTI(0)",
    "MDIN3xx_SetPeakingFilterLevel(0)",
    "MDIN3xx_EnablePeakingFilter(1)",
    "MDIN3xx_EnableFrontNRFilter(0)",
    "MDIN3xx_EnableBWExtension(0)",
    "MDIN3xx_SetIPCBlock()",
    "MDIN3xx_SetMFCHYFilterCoef(0)",
    "MDIN3xx_SetMFCHCFilterCoef(0)",
    "MDIN3xx_SetMFCVYFilterCoef(0)",
    "MDIN3xx_SetMFCVCFilterCoef(0)",
    "MDIN3xx_VideoProcess(193, 4, 4, 4, 2, 0)",
    "MDIN3xx_SetDeintInterWND(315, 90, 405, 150, 0)",
    "MDIN3xx_EnableDeintInterWND(0, 0)",
};

// Runs first, while the transport is still closed.
TEST_F(Controller, ProcessingBeforeBringUpOnlyPublishesTheOutputSize)
{
    // GoogleTest runs the tests of a suite in the order they are defined, so this one has to stay
    // first. After a bring-up the transport remains open, and the zeros expected below would no
    // longer be the start values.
    ASSERT_FALSE(Vproc::I2cIsOpen());
    // Starting from 1 makes the zeros below proof that the getter wrote all three values.
    unsigned short w = 1, h = 1;
    double rate = 1;
    VPROC_GetOutputInfo(&w, &h, &rate);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(rate, 0.0);
    SdkCalls calls;
    // With the transport closed, Care still succeeds and makes no SDK call, yet it publishes the
    // size and rate of the selected output format.
    EXPECT_EQ(VPROC_Care(), 0);
    EXPECT_TRUE(calls.All().empty());
    VPROC_GetOutputInfo(&w, &h, &rate);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(rate, 60.0);
}

TEST_F(Controller, BringUpOfAChipThatAnswersAtOnceHasNoReset)
{
    // Created before BringUp so that the bring-up itself is recorded. Most other tests create it
    // afterwards, and their expected lists then hold only what follows.
    SdkCalls calls;
    BringUp();
    const auto all = calls.All();
    // Has to be an ASSERT: with a shorter record, the iterator range below would run past its end.
    ASSERT_GE(all.size(), kBringUpVideo.size());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(kBringUpVideo.size())),
              kBringUpVideo);
    EXPECT_EQ(calls.Count("MDIN3xx_SoftReset"), 0u);
    // Then the OSD set-up, the output pads and the blue test screen.
    const auto tail =
        calls.Matching({"MDIN3xx_EnableOutputPAD", "MDIN3xx_SetOutTestPattern", "MDINGAC_SetFontMode"});
    // The font is attached to sprites 0 and 8, one for each output, before the pads are enabled,
    // and the test pattern comes last. Pattern 13 is below kBlueCustom, so VPROC_ShowBlue takes
    // the test pattern and not the colour box. The font address depends on the chip's memory size,
    // so it is read from stFONT.
    EXPECT_EQ(tail,
              (std::vector<std::string>{"MDINGAC_SetFontMode(" + std::to_string(Vproc::stFONT.addr) + ", 0)",
                                        "MDINGAC_SetFontMode(" + std::to_string(Vproc::stFONT.addr) + ", 8)",
                                        "MDIN3xx_EnableOutputPAD(0, 0)", "MDIN3xx_SetOutTestPattern(13)"}));
    EXPECT_EQ(VPROC_IsBlue(), 1);
    // 255 lies outside the 0 to 82 that VPROC_SetSourceFormat accepts, so it equals no selectable
    // source format.
    EXPECT_EQ(Vproc::PrevSrcMainFrmt, 255);
    EXPECT_EQ(Vproc::fSyncParsed, 1);
}

TEST_F(Controller, SecondInitReusesTheDeviceAndBringsTheChipUpAgain)
{
    BringUp();
    // Moves the format away from its start value 4, so that the return to 4 below can be seen.
    VPROC_SetSourceFormat(9);
    std::string out;
    {
        VesperTest::FdCapture o(1);
        EXPECT_EQ(VPROC_Init("/dev/i2c-other", 0x20), 0);
        // Standard output is buffered by the C library. Unflushed text would not have reached the
        // descriptor when the capture is read.
        fflush(stdout);
        out = o.Text();
    }
    EXPECT_EQ(out, "VPROC:I2C Already initialized.\n");
    EXPECT_EQ(Vproc::I2cBusAddress(), kBusAddress8);
    EXPECT_EQ(Vproc::SrcMainFrmt, 4);  // formats back at their start values
    EXPECT_EQ(chipsim_open_count(), 1);
}

TEST_F(Controller, ChipWithAnotherIdIsResetReadThreeTimesAndRefused)
{
    // Opens the transport with a good id first, which is why the refused attempt below reports the
    // device as already initialized.
    BringUp();
    chipsim_set_chip_id(0x0084);
    SdkCalls calls;
    std::string out;
    {
        VesperTest::FdCapture o(1);
        EXPECT_EQ(VPROC_Init(kDevice, kBusAddress8), -1);
        fflush(stdout);
        out = o.Text();
    }
    EXPECT_EQ(out, "VPROC:I2C Already initialized.\nGet chip id = 0x0084\nGet chip id = 0x0084\n"
                   "Get chip id = 0x0084\nVPROC:WARNING: The VPROC  initialize fail!\n");
    // Three reads, a soft and a hard reset, then three more reads. The set-up that follows a good
    // id never starts: no MDIN3xx_EnableMainDisplay is recorded. Of the six reads only three print
    // a line.
    EXPECT_EQ(calls.All(),
              (std::vector<std::string>{"MDIN3xx_GetChipID()", "MDIN3xx_GetChipID()", "MDIN3xx_GetChipID()",
                                        "MDIN3xx_SoftReset()", "MDIN3xx_HardReset()", "MDIN3xx_GetChipID()",
                                        "MDIN3xx_GetChipID()", "MDIN3xx_GetChipID()"}));
}

TEST_F(Controller, SilentChipStopsAtTheFirstReadAndTheFailedReset)
{
    BringUp();
    chipsim_set_chip_id(-1);
    SdkCalls calls;
    {
        VesperTest::FdCapture o(1), e(2);
        EXPECT_EQ(VPROC_Init(kDevice, kBusAddress8), -1);
    }
    // A read that fails on the bus is not repeated, unlike one that returns a wrong id. The soft
    // reset fails as well, which ends the attempt before the hard reset and the second round of
    // reads.
    EXPECT_EQ(calls.All(), (std::vector<std::string>{"MDIN3xx_GetChipID()", "MDIN3xx_SoftReset()"}));
    EXPECT_GT(LAST_I2C_NACK, 0);
    EXPECT_TRUE(Vproc::I2cIsOpen());  // the device stays open
}

TEST_F(Controller, FirstCareProcessesFullyThenAnIdleCareDoesNothing)
{
    BringUp();
    SdkCalls calls;
    VPROC_Care();
    // No setter has been called since the bring-up, yet the first Care makes the full pass. The
    // displays are enabled only after the scaler has been set, and the font is attached to both
    // sprites again.
    EXPECT_EQ(
        calls.Matching({"MDIN3xx_VideoProcess", "MDINAUX_EnableFrontNRFilter", "MDIN3xx_SetScaleProcess",
                        "MDIN3xx_EnableMainDisplay", "MDIN3xx_EnableAuxDisplay", "MDINGAC_SetFontMode",
                        "MDINOSD_EnableLayerRepeat", "MDIN3xx_EnableAuxWithMainOSD", "MDINOSD_EnableBGBox"}),
        (std::vector<std::string>{"MDIN3xx_VideoProcess(195, 4, 4, 4, 2, 0)",
                                  "MDINAUX_EnableFrontNRFilter(0)",
                                  "MDIN3xx_SetScaleProcess(1280, 720, 0, 0, 1280, 720, 0, 0)",
                                  "MDIN3xx_EnableMainDisplay(1)", "MDIN3xx_EnableAuxDisplay(1)",
                                  "MDINGAC_SetFontMode(" + std::to_string(Vproc::stFONT.addr) + ", 0)",
                                  "MDINGAC_SetFontMode(" + std::to_string(Vproc::stFONT.addr) + ", 8)",
                                  "MDINOSD_EnableLayerRepeat(2, 0, 0)", "MDIN3xx_EnableAuxWithMainOSD(0)",
                                  "MDINOSD_EnableBGBox(0, 0)", "MDINOSD_EnableBGBox(1, 0)",
                                  "MDINOSD_EnableBGBox(2, 0)", "MDINOSD_EnableBGBox(3, 0)"}));
    MDIN3xxTesting_ClearCalls();
    // The SDK calls and the bus transactions are separate records, so each is cleared and checked
    // on its own.
    chipsim_clear_log();
    VPROC_Care();
    EXPECT_TRUE(calls.All().empty());
    EXPECT_EQ(chipsim_transaction_count(), 0u);
}

TEST_F(Controller, FormatSettersCheckTheirRangeAndTakeEffectAtTheNextCare)
{
    BringUp();
    VPROC_Care();
    // The limits on both sides: source formats run from 0 to 82 and output formats from 0 to 34.
    // The accepted rows come last in each group, so their values are the ones recorded afterwards.
    struct {
        int (*set)(int);
        int value;
        int result;
    } const rows[] = {
        {VPROC_SetSourceFormat, 83, -1}, {VPROC_SetSourceFormat, -1, -1}, {VPROC_SetSourceFormat, 82, 0},
        {VPROC_SetDestFormat, 35, -1},   {VPROC_SetDestFormat, -1, -1},   {VPROC_SetDestFormat, 34, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(row.set(row.value), row.result);
    }
    EXPECT_EQ(Vproc::SrcMainFrmt, 82);
    EXPECT_EQ(Vproc::OutMainFrmt, 34);
    SdkCalls calls;
    VPROC_SetDestFormat(10);
    EXPECT_TRUE(calls.All().empty());  // only recorded
    unsigned short w = 0, h = 0;
    double rate = 0;
    VPROC_Care();
    VPROC_GetOutputInfo(&w, &h, &rate);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_EQ(rate, 30.0);
    EXPECT_EQ(calls.Count("MDIN3xx_VideoProcess"), 1u);
    MDIN3xxTesting_ClearCalls();
    VPROC_SetSourceFormat(82);  // the same again: nothing to process
    VPROC_Care();
    EXPECT_EQ(calls.Count("MDIN3xx_VideoProcess"), 0u);
}

TEST_F(Controller, OutputFormatChangeClearsTheScalerCoefficientsBeforeProcessing)
{
    // Static because stVideo keeps pointers to it, which may outlast this function.
    static const WORD kCoef[16] = {1};
    BringUp();
    VPROC_Care();
    stVideo.pHY = stVideo.pHC = stVideo.pVY = stVideo.pVC = kCoef;
    SdkCalls calls;
    VPROC_SetSourceMode(2);  // a source change keeps the selections
    VPROC_Care();
    // The fourth argument is the output format and the last one is 1 while the selections are
    // kept. The first argument is 129 (0x81) after a source change and 65 (0x41) after an output
    // change. The full pass of a first Care, 195 (0xC3), has both 0x80 and 0x40 set.
    EXPECT_EQ(calls.Matching({"MDIN3xx_VideoProcess"}),
              (std::vector<std::string>{"MDIN3xx_VideoProcess(129, 4, 2, 4, 2, 1)"}));
    MDIN3xxTesting_ClearCalls();
    VPROC_SetDestFormat(13);
    VPROC_Care();
    EXPECT_EQ(calls.Matching({"MDIN3xx_VideoProcess"}),
              (std::vector<std::string>{"MDIN3xx_VideoProcess(65, 4, 2, 13, 2, 0)"}));
    EXPECT_EQ(stVideo.pVC, nullptr);
}

TEST_F(Controller, GeometrySettersProcessAtOnceOutModeAtTheNextCare)
{
    BringUp();
    VPROC_SetDestFormat(4);
    VPROC_SetSourceFormat(8);  // 1920x1080p60
    VPROC_Care();
    SdkCalls calls;
    VPROC_SetSourceCrop(0.5, 0, 0, 0);
    // Cropping half of 1920 from the left leaves 960x1080 starting at x 960. Fitted to the 720
    // output lines with its shape kept, it becomes 720 * 960 / 1080 = 640 wide, centred at (1280 -
    // 640) / 2 = 320. Only the scaler is set again, without a MDIN3xx_VideoProcess.
    EXPECT_EQ(calls.Matching({"MDIN3xx_SetScaleProcess", "MDIN3xx_VideoProcess"}),
              (std::vector<std::string>{"MDIN3xx_SetScaleProcess(960, 1080, 960, 0, 640, 720, 320, 0)"}));
    unsigned short x = 0, y = 0, w = 0, h = 0;
    VPROC_GetSourceCrop(&x, &y, &w, &h);
    EXPECT_EQ(x, 960);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 1080);
    VPROC_SetSourceCrop(0, 0, 0, 0);
    MDIN3xxTesting_ClearCalls();
    VPROC_SetOutMode(Vproc::OUTCTRL_P2P);
    EXPECT_TRUE(calls.All().empty());
    VPROC_Care();
    // Pixel for pixel, a 1280x720 part is cut from the middle of the 1920x1080 source: (1920 -
    // 1280) / 2 = 320 and (1080 - 720) / 2 = 180.
    EXPECT_EQ(calls.Matching({"MDIN3xx_SetScaleProcess"}),
              (std::vector<std::string>{"MDIN3xx_SetScaleProcess(1280, 720, 320, 180, 1280, 720, 0, 0)"}));
    MDIN3xxTesting_ClearCalls();
    EXPECT_EQ(VPROC_SetSourcePixelRepeat(1.0), 0);  // the current value: nothing
    EXPECT_TRUE(calls.All().empty());
    // Half of 1280x720 is 640x360, centred at 320, 180.
    VPROC_SetDestWindow(0.5, 0.5);
    VPROC_GetDestWindow(&x, &y, &w, &h);
    EXPECT_EQ(x, 320);
    EXPECT_EQ(y, 180);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    // Restores the mode and the full window, and the Care carries out the pending mode change, so
    // nothing is left over for the next test.
    VPROC_SetOutMode(Vproc::OUTCTRL_ASPECT);
    VPROC_SetDestWindow(1.0, 1.0);
    VPROC_Care();
}

TEST_F(Controller, YCOffsetMapHandsTheSdkItsCodes)
{
    BringUp();
    const int offsets[] = {-4, -3, -2, -1, 0, 1, 2, 3, 4};
    SdkCalls calls;
    for (int off : offsets) {
        EXPECT_EQ(VPROC_SetSrcYCOffset(off), 0);
    }
    // Offsets from -3 to 3 other than 0 become 4 minus the offset: -3 gives 7, -1 gives 5 and 3
    // gives 1. Both 0 and the out-of-range -4 and 4 give code 0, and the setter still returns 0.
    EXPECT_EQ(calls.All(), (std::vector<std::string>{"MDIN3xx_SetSrcYCOffset(0)", "MDIN3xx_SetSrcYCOffset(7)",
                                                     "MDIN3xx_SetSrcYCOffset(6)", "MDIN3xx_SetSrcYCOffset(5)",
                                                     "MDIN3xx_SetSrcYCOffset(0)", "MDIN3xx_SetSrcYCOffset(3)",
                                                     "MDIN3xx_SetSrcYCOffset(2)", "MDIN3xx_SetSrcYCOffset(1)",
                                                     "MDIN3xx_SetSrcYCOffset(0)"}));
}

TEST_F(Controller, BusFailureShowsInFreezeOffsetAndSwapResults)
{
    BringUp();
    // Keeps failures armed across the three setters below, which report a failed bus as 1 and not
    // as -1.
    chipsim_fail_next(0, 100);
    {
        VesperTest::FdCapture o(1), e(2);
        EXPECT_EQ(VPROC_FreezeMain(1), 1);
        EXPECT_EQ(VPROC_SetSrcYCOffset(1), 1);
        EXPECT_EQ(VPROC_SetSrcCbCrSwap(1), 1);
    }
    chipsim_fail_next(0, 0);
    EXPECT_EQ(VPROC_FreezeMain(0), 0);
}

TEST_F(Controller, BrightnessTouchesTheMainOutputButReappliesBothConversions)
{
    BringUp();
    SdkCalls calls;
    VPROC_SetBrightness(44);
    VPROC_SetHue(10);
    // Each setter hands over the whole set of four values for both outputs. The brightness of 44
    // therefore appears again in the hue call, while the aux values stay at 128.
    EXPECT_EQ(calls.All(), (std::vector<std::string>{"CRACK_UpdateOutVideoCSC(44, 128, 128, 128)",
                                                     "CRACK_UpdateAUXVideoCSC(128, 128, 128, 128)",
                                                     "CRACK_UpdateOutVideoCSC(44, 128, 128, 10)",
                                                     "CRACK_UpdateAUXVideoCSC(128, 128, 128, 128)"}));
    // Reads the simulated register, so the value is checked beyond the recorded call.
    EXPECT_EQ(chipsim_register(0, 0x0050), 44u);  // the chip got it
}

TEST_F(Controller, AuxDownFilterFollowsTheAuxInputAndOutputFormats)
{
    BringUp();
    // The filter is switched on only when a 1080 source meets an aux format that has a coefficient
    // set. The first and last rows share aux format 1 and differ only in the source.
    struct {
        const char* name;
        uint8_t source;
        uint8_t auxOut;
        std::vector<std::string> calls;
    } const rows[] = {
        {"1080 source, aux 576i: the set of format 1",
         8,
         1,
         {"MDINAUX_EnableFrontNRFilter(1)", "MDINAUX_SetFrontNRFilterCoef(1)"}},
        {"1080 source, aux 800x600",
         6,
         21,
         {"MDINAUX_EnableFrontNRFilter(1)", "MDINAUX_SetFrontNRFilterCoef(1)"}},
        {"1080 source, aux output without a set", 9, 4, {"MDINAUX_EnableFrontNRFilter(0)"}},
        {"720p source, aux 576i", 4, 1, {"MDINAUX_EnableFrontNRFilter(0)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row selects a source format different from the one before, starting from 4 after
        // the bring-up, so the Care below always has a change to process.
        VPROC_SetSourceFormat(row.source);
        Vproc::OutAuxFrmt = row.auxOut;
        SdkCalls calls;
        VPROC_Care();
        EXPECT_EQ(calls.Matching({"MDINAUX_"}), row.calls);
    }
    EXPECT_EQ(Vproc::AuxDownFilterSet(25)[13], 7);
    EXPECT_EQ(Vproc::AuxDownFilterSet(0)[3], 1022);
    EXPECT_EQ(Vproc::AuxDownFilterSet(2), nullptr);
}

TEST_F(Controller, RecordSettingsSteerPathsRepeatAndBackgroundBoxes)
{
    // Source format 8 shows as the second argument of MDIN3xx_VideoProcess for path 0 and gives
    // way to 1 for the swapped paths. The third argument is 6 in both swapped rows although
    // auxMode is 6 and then 7, so it does not follow OutAuxMode.
    struct {
        const char* name;
        uint8_t srcPath, dacPath, auxMode;
        std::vector<std::string> calls;
    } const rows[] = {
        {"path 0: main source in the main slot",
         0,
         1,
         4,
         {"MDIN3xx_VideoProcess(195, 8, 4, 4, 2, 0)", "MDINOSD_EnableLayerRepeat(2, 0, 0)",
          "MDIN3xx_EnableAuxWithMainOSD(0)", "MDINOSD_EnableBGBox(0, 0)"}},
        {"path 3 swaps the slots; output path 3 shows the background boxes",
         3,
         3,
         6,
         {"MDIN3xx_VideoProcess(195, 1, 6, 4, 2, 0)", "MDINOSD_EnableLayerRepeat(2, 1, 0)",
          "MDIN3xx_EnableAuxWithMainOSD(0)", "MDINOSD_EnableBGBox(0, 1)"}},
        {"path 5 swaps too; output path 4 puts the main OSD on the aux output",
         5,
         4,
         7,
         {"MDIN3xx_VideoProcess(195, 1, 6, 4, 2, 0)", "MDINOSD_EnableLayerRepeat(2, 1, 0)",
          "MDIN3xx_EnableAuxWithMainOSD(1)", "MDINOSD_EnableBGBox(0, 0)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh bring-up for each row drops the previous row's settings and makes the next Care
        // a full pass.
        BringUp();
        VPROC_SetSourceFormat(8);
        stVideo.srcPATH = row.srcPath;
        stVideo.dacPATH = row.dacPath;
        Vproc::OutAuxMode = row.auxMode;
        SdkCalls calls;
        VPROC_Care();
        // The last prefix includes the box number, so only the first of the four background boxes
        // is compared.
        EXPECT_EQ(calls.Matching({"MDIN3xx_VideoProcess", "MDINOSD_EnableLayerRepeat",
                                  "MDIN3xx_EnableAuxWithMainOSD", "MDINOSD_EnableBGBox(0"}),
                  row.calls);
    }
    BringUp();  // back to the start record
}

}  // namespace

// A long-running box re-processes thousands of times; the simulated chip's record of its bus
// traffic must not grow with it: exact counts, the recent transactions whole, memory flat.
TEST_F(Controller, TwoThousandProcessingRoundsKeepTheChipRecordBounded)
{
    BringUp();
    VPROC_Care();
    // What one pair of rounds costs on the bus (format 10, then back to 13).
    VPROC_SetDestFormat(13);
    // Settles on format 13 before measuring. The measured pair then starts and ends in the same
    // state as each pair in the loop, and the two costs can be compared exactly.
    VPROC_Care();
    chipsim_clear_log();
    VPROC_SetDestFormat(10);
    VPROC_Care();
    VPROC_SetDestFormat(13);
    VPROC_Care();
    const unsigned pairTransactions = chipsim_transaction_count();
    const unsigned long pairBytes = chipsim_byte_count();
    // Guards the exact comparison below, which would hold trivially if a pair cost nothing.
    ASSERT_GT(pairTransactions, 100u);

    chipsim_clear_log();
    // Taken after the warm-up and the clearing, so that growth during the loop is what the
    // difference shows.
    const std::size_t residentBefore = VesperTest::ResidentKiB();
    constexpr unsigned kPairs = 1000;
    for (unsigned i = 0; i < kPairs; ++i) {
        VPROC_SetDestFormat(10);
        VPROC_Care();
        VPROC_SetDestFormat(13);
        VPROC_Care();
    }
    const std::size_t residentAfter = VesperTest::ResidentKiB();
    const unsigned total = chipsim_transaction_count();
    EXPECT_EQ(total, kPairs * pairTransactions) << "counts stay exact";
    EXPECT_EQ(chipsim_byte_count(), kPairs * pairBytes);
    const unsigned first = chipsim_first_recorded();
    // Transactions keep their running number when older ones are dropped. The record covers first
    // up to total - 1, so first - 1 is the newest one dropped and reports no messages.
    EXPECT_EQ(total - first, chipsim_record_window()) << "the window is full, no larger";
    EXPECT_EQ(chipsim_message_count(first - 1), 0u);
    EXPECT_GT(chipsim_message_count(total - 1), 0u) << "the latest transaction is kept";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Kept whole, the 426,000 transactions took about 68 MB. (Sanitizer builds hold freed
    // memory back on purpose: there the window's size above is the check.)
    EXPECT_LT(residentAfter, residentBefore + 16 * 1024) << residentBefore << " KiB before";
#else
    (void)residentBefore;
    (void)residentAfter;
#endif
}
