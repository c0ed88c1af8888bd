/*
 * Turns requested video formats, crop, window and output settings into register work on the MDIN
 * video chip over I2C. Format and mode setters only store a value in shared variables;
 * VideoProcessHandler later compares these with the Prev* copies and does a full pass, a
 * geometry-only pass or nothing. Crop, window and pixel repeat setters run that handler at once,
 * while picture, freeze and colour-order calls go straight to the driver. InitOnDevice must
 * succeed first, since the handler stops early until fSyncParsed is set. No lock guards the shared
 * state, so calls must not overlap.
 */
#include "Controller.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "Geometry.h"
#include "I2cTransport.h"
#include "Osd.h"

namespace Vproc {

// Wanted formats and modes. Writing one has no effect on the chip until VideoProcessHandler finds
// it different from its Prev* copy.
uint8_t SrcMainFrmt = 4, SrcMainMode = 4, OutMainFrmt = 4, OutMainMode = 2;
uint8_t SrcAuxFrmt = 1, SrcAuxMode = 6, OutAuxFrmt = 1, OutAuxMode = 4, EncVideoFrmt = 13;
// What the last completed pass applied. 255 means nothing applied yet: it lies outside the
// accepted main formats, so the next comparison reports a change.
uint8_t PrevSrcMainFrmt = 255, PrevSrcMainMode = 255, PrevOutMainFrmt = 255, PrevOutMainMode = 255;
uint8_t PrevSrcAuxFrmt = 255, PrevSrcAuxMode = 255, PrevOutAuxFrmt = 255, PrevOutAuxMode = 255,
        PrevEncFrmt = 255;
// fSyncParsed opens VideoProcessHandler and is set once the chip is found. PictureUpdate = 1 asks
// for a geometry pass even when no format changed.
uint8_t fSyncParsed = 0, PictureUpdate = 1, OutAtLeftTopCorner = 0;
uint16_t OutControl = OUTCTRL_ASPECT;
// Requested geometry, kept as given; ComputeGeometry turns it into the whole numbers below.
double SrcPixelRepeat = 1.0, SrcCropX = 0, SrcCropY = 0, SrcCropW = 0, SrcCropH = 0, DstWndW = 1.0,
       DstWndH = 1.0;
// Results of the last ApplyGeometry, which the getters report. They stay 0 until a first pass has
// run.
uint16_t SrcCropX_val = 0, SrcCropY_val = 0, SrcCropW_val = 0, SrcCropH_val = 0;
uint16_t DstWndW_val = 0, DstWndH_val = 0, OutCropX_val = 0, OutCropY_val = 0;
uint16_t OutW = 0, OutH = 0;
double OutFRate = 0;
MDIN_VIDEO_INFO stVideo{};

namespace {

uint8_t InputSelect = 0, InputSelOld = 255;  // kept for the record; nothing reads them

const WORD kAuxDown480i[14] = {96, 67, 15, 1022, 0, 96, 70, 10, 0, 114, 66, 5, 114, 71};
const WORD kAuxDown576i[14] = {96, 67, 15, 1022, 0, 96, 70, 10, 0, 136, 63, 1021, 138, 59};
const WORD kAuxDown800[14] = {106, 68, 10, 1021, 0, 108, 68, 6, 0, 142, 61, 1020, 142, 57};
const WORD kAuxDown1024[14] = {138, 81, 1016, 1010, 0, 136, 62, 1022, 0, 182, 52, 1009, 182, 37};
const WORD kAuxDown1280[14] = {170, 71, 996, 0, 0, 170, 71, 996, 0, 244, 11, 1019, 242, 7};

constexpr WORD kChipId = 0x0085;

// nanosleep stores the unslept remainder back in `left`, so a signal does not shorten the wait.
// The whole time goes into the nanosecond field, which must stay below one second: 10 ms gives
// 10000000, but ms must be under 1000.
void SleepMs(long ms)
{
    timespec left{0, ms * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// Chip detection: up to three reads; a chip that does not identify itself is reset
// (soft, then hard) and read up to three times again.
bool DetectChip()
{
    // Starts at 0, which is not kChipId, so a read that stores nothing cannot pass for a match.
    WORD id = 0;
    SleepMs(10);
    for (int i = 0; i < 3; ++i) {
        MDIN3xx_GetChipID(&id);
        // A NACK ends the first round early as well; the id is then judged after the loop, and a
        // mismatch leads on to the resets.
        if (LAST_I2C_NACK > 0 || id == kChipId) {
            break;
        }
        SleepMs(10);
    }
    if (id == kChipId) {
        return true;
    }
    // Both resets are issued in turn, with no id read between them. A NACK after either one gives
    // up, as the chip is then not answering on the bus.
    MDIN3xx_SoftReset();
    if (LAST_I2C_NACK > 0) {
        return false;
    }
    MDIN3xx_HardReset();
    if (LAST_I2C_NACK > 0) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        MDIN3xx_GetChipID(&id);
        printf("Get chip id = 0x%04x\n", id);
        if (id == kChipId) {
            return true;
        }
        SleepMs(10);
    }
    return false;
}

// Start-up defaults. CreateVideoInstance copies the formats and modes back into the shared
// variables, so these numbers, not the initializers above, decide the state after a bring-up.
void FillVideoRecord()
{
    MDIN_VIDEO_INFO& v = stVideo;
    v.exeFLAG = 0xC1;
    v.auxFLAG = 2;
    v.srcPATH = 0;
    v.dacPATH = 1;
    v.auxPATH = 2;
    v.encFRMT = 13;
    v.stSRC_a = {4, 4, 0x0020};
    v.stSRC_b = {1, 6, 0x0020};
    v.stOUT_m = {4, 2, 0x0040, {128, 128, 128, 128}};
    v.stCROP_m = {0, 0, 0, 0};
    v.stVIEW_m = {0, 0, 0, 0};
    v.stOUT_x = {1, 4, 0x0040, {128, 128, 128, 128}};
    v.frmtMEM = 1;
    v.stIPC = {1, 4, 34, 2};  // deinterlacer: mode, film mode, 3DNR gain, options (CCS on)
}

bool Changed(uint8_t now, uint8_t prev, uint8_t now2, uint8_t prev2)
{
    return now != prev || now2 != prev2;
}

// Needs OutW and OutH already set for the current output format, which VideoProcessHandler does
// first. It only fills variables and stVideo; MDIN3xx_SetScaleProcess, called afterwards, takes
// the record on to the driver.
void ApplyGeometry(uint16_t srcW, uint16_t srcH, bool srcProgressive, bool outInterlaced)
{
    GeometryInput in;
    in.srcW = srcW;
    in.srcH = srcH;
    in.outW = OutW;
    in.outH = OutH;
    in.srcProgressive = srcProgressive;
    in.outInterlaced = outInterlaced;
    in.outMainFormat = OutMainFrmt;
    in.pixelRepeat = SrcPixelRepeat;
    in.cropX = SrcCropX;
    in.cropY = SrcCropY;
    in.cropW = SrcCropW;
    in.cropH = SrcCropH;
    in.dstW = DstWndW;
    in.dstH = DstWndH;
    in.leftTop = OutAtLeftTopCorner;
    in.outControl = OutControl;
    const GeometryResult r = ComputeGeometry(in);
    // The computed repeat replaces the requested one, so VPROC_SetSourcePixelRepeat later compares
    // against this result and not against the caller's earlier argument.
    SrcPixelRepeat = r.pixelRepeat;
    SrcCropX_val = r.cropX;
    SrcCropY_val = r.cropY;
    SrcCropW_val = r.cropW;
    SrcCropH_val = r.cropH;
    DstWndW_val = r.dstW;
    DstWndH_val = r.dstH;
    OutCropX_val = r.offX;
    OutCropY_val = r.offY;
    // The record wants width and height before x and y, unlike the order used by the getters.
    stVideo.stCROP_m = {r.crop.w, r.crop.h, r.crop.x, r.crop.y};
    stVideo.stVIEW_m = {r.view.w, r.view.h, r.view.x, r.view.y};
}

}  // namespace

// Frame rate by output format number: format 4, the default, gives 60. Rows must stay in format
// order; a missing row at the end would read as 0.
const double OutFrameRateTable[VIDOUT_FORMAT_END] = {
    29.97, 25, 59.94, 50, 60, 59.94, 50, 30, 25, 24, 30, 29.97, 25, 60, 59.94, 50, 30, 25,
    24,    60, 75,    60, 75, 60,    75, 60, 75, 60, 60, 60,    75, 60, 60,    60, 60,
};

// Null means no filter set exists for this auxiliary output format, and the caller then switches
// the filter off.
const WORD* AuxDownFilterSet(uint8_t auxOutFormat)
{
    switch (auxOutFormat) {
    case 0:
        return kAuxDown480i;
    case 1:
        return kAuxDown576i;
    case 21:
        return kAuxDown800;
    case 23:
        return kAuxDown1024;
    case 25:
        return kAuxDown1280;
    default:
        return nullptr;
    }
}

// Maps -3..3 to the chip's code through index offset + 3: -3 gives 7, -1 gives 5, 1 gives 3 and 3
// gives 1. Offsets outside the range get 0, the same code as no offset.
BYTE YCOffsetCode(int offset)
{
    static const BYTE kCodes[7] = {7, 6, 5, 0, 3, 2, 1};
    return offset >= -3 && offset <= 3 ? kCodes[offset + 3] : 0;
}

// Returns 1 on success and 0 when no chip is detected, the reverse of the 0 and -1 used by the
// VPROC_ functions.
int CreateVideoInstance()
{
    if (!DetectChip()) {
        return 0;
    }
    // The main display goes off during set-up; VideoProcessHandler switches it on again once the
    // geometry is in place.
    MDIN3xx_EnableMainDisplay(0);
    MDIN3xx_SetMemoryConfig();
    MDIN3xx_SetVCLKPLLSource(1);
    MDIN3xx_EnableClockDrive(16, 1);
    MDIN3xx_SetInDataMapMode(7);
    MDIN3xx_SetDIGOutMapMode(5);

    MDINOSD_SetBGLayerColor(0x808080);
    MDINOSD_SetBGBoxColor(0x4080);

    MDIN3xx_SetFrontNRFilterCoef(nullptr);
    MDINAUX_SetFrontNRFilterCoef(nullptr);
    MDIN3xx_SetPeakingFilterCoef(nullptr);
    MDIN3xx_SetColorEnFilterCoef(nullptr);
    MDIN3xx_SetBlockNRFilterCoef(nullptr);
    MDIN3xx_SetMosquitFilterCoef(nullptr);
    MDIN3xx_SetColorTonFilterCoef(nullptr);

    MDIN3xx_EnableLTI(0);
    MDIN3xx_EnableCTI(0);
    MDIN3xx_SetPeakingFilterLevel(0);
    MDIN3xx_EnablePeakingFilter(1);
    MDIN3xx_EnableFrontNRFilter(0);
    MDIN3xx_EnableBWExtension(0);
    MDIN3xx_SetIPCBlock();

    // Cleared first, so that a repeated bring-up keeps nothing from the earlier one in fields that
    // FillVideoRecord does not set.
    stVideo = MDIN_VIDEO_INFO{};
    MDIN3xx_SetMFCHYFilterCoef(&stVideo, nullptr);
    MDIN3xx_SetMFCHCFilterCoef(&stVideo, nullptr);
    MDIN3xx_SetMFCVYFilterCoef(&stVideo, nullptr);
    MDIN3xx_SetMFCVCFilterCoef(&stVideo, nullptr);
    FillVideoRecord();
    fSyncParsed = 1;

    MDIN3xx_VideoProcess(&stVideo);

    MDIN_VIDEO_WINDOW inter{405, 150, 315, 90};  // w, h, x, y: (315, 90, 405, 150)
    MDIN3xx_SetDeintInterWND(&inter, 0);
    MDIN3xx_EnableDeintInterWND(0, 0);

    // Formats and modes chosen before this bring-up are dropped here in favour of the record's.
    SrcMainFrmt = stVideo.stSRC_a.frmt;
    SrcMainMode = stVideo.stSRC_a.mode;
    SrcAuxFrmt = stVideo.stSRC_b.frmt;
    SrcAuxMode = stVideo.stSRC_b.mode;
    OutMainFrmt = stVideo.stOUT_m.frmt;
    OutMainMode = stVideo.stOUT_m.mode;
    OutAuxFrmt = stVideo.stOUT_x.frmt;
    OutAuxMode = stVideo.stOUT_x.mode;
    EncVideoFrmt = stVideo.encFRMT;
    // Makes the next VideoProcessHandler see every format as changed and run a full pass.
    PrevSrcMainFrmt = PrevSrcMainMode = PrevOutMainFrmt = PrevOutMainMode = 255;
    PrevSrcAuxFrmt = PrevSrcAuxMode = PrevOutAuxFrmt = PrevOutAuxMode = PrevEncFrmt = 255;
    InputSelOld = 255;
    InputSelect = 0;
    (void)InputSelOld;
    (void)InputSelect;
    return 1;
}

// Brings the chip in line with the shared variables. Changed formats set bits in exeFLAG and lead
// to a full pass; PictureUpdate alone redoes scaling and overlay; with neither, it returns before
// touching the display. The Prev* copies are updated at the end, so the following call finds
// nothing to do.
void VideoProcessHandler()
{
    MDIN_FORMAT_INFO src{}, out{};
    MDIN3xx_GetSrcFormatInfo(SrcMainFrmt, &src);
    MDIN3xx_GetOutFormatInfo(OutMainFrmt, &out);
    // Set before the fSyncParsed check, so VPROC_GetOutputInfo follows the chosen format even when
    // the rest is skipped.
    OutW = out.w;
    OutH = out.h;
    OutFRate = OutMainFrmt < VIDOUT_FORMAT_END ? OutFrameRateTable[OutMainFrmt] : 0;
    if (fSyncParsed == 0) {
        return;
    }
    // The encoder format has no flag of its own. Spoiling PrevSrcMainFrmt makes the check below
    // raise MDIN_EXE_MAIN_SRC, which forces the full pass that carries the new encFRMT.
    if (EncVideoFrmt != PrevEncFrmt) {
        PrevSrcMainFrmt = 255;
    }
    PrevEncFrmt = EncVideoFrmt;
    stVideo.encFRMT = EncVideoFrmt;

    if (Changed(SrcMainFrmt, PrevSrcMainFrmt, SrcMainMode, PrevSrcMainMode)) {
        stVideo.exeFLAG |= MDIN_EXE_MAIN_SRC;
    }
    if (Changed(OutMainFrmt, PrevOutMainFrmt, OutMainMode, PrevOutMainMode)) {
        stVideo.exeFLAG |= MDIN_EXE_MAIN_OUT;
    }
    if (Changed(SrcAuxFrmt, PrevSrcAuxFrmt, SrcAuxMode, PrevSrcAuxMode)) {
        stVideo.exeFLAG |= MDIN_EXE_AUX_SRC;
    }
    if (Changed(OutAuxFrmt, PrevOutAuxFrmt, OutAuxMode, PrevOutAuxMode)) {
        stVideo.exeFLAG |= MDIN_EXE_AUX_OUT;
    }

    // Bits already standing in exeFLAG, not only those added above, also lead to the full pass.
    if (stVideo.exeFLAG != 0) {
        PictureUpdate = 0;
        // For paths 3 to 5 the two inputs trade places: the auxiliary source goes into stSRC_a and
        // the main one into stSRC_b.
        if (stVideo.srcPATH >= 3 && stVideo.srcPATH <= 5) {
            stVideo.stSRC_a.frmt = SrcAuxFrmt;
            stVideo.stSRC_a.mode = SrcAuxMode;
            stVideo.stSRC_b.frmt = SrcMainFrmt;
            stVideo.stSRC_b.mode = SrcMainMode;
        } else {
            stVideo.stSRC_a.frmt = SrcMainFrmt;
            stVideo.stSRC_a.mode = SrcMainMode;
            stVideo.stSRC_b.frmt = SrcAuxFrmt;
            stVideo.stSRC_b.mode = SrcAuxMode;
        }
        stVideo.stOUT_m.frmt = OutMainFrmt;
        stVideo.stOUT_m.mode = OutMainMode;
        stVideo.stOUT_x.frmt = OutAuxFrmt;
        stVideo.stOUT_x.mode = OutAuxMode;
        if (OutMainFrmt != PrevOutMainFrmt) {
            // Coefficient pointers set for the previous output format must not be used with the
            // new one.
            stVideo.pHY = stVideo.pHC = stVideo.pVY = stVideo.pVC = nullptr;
        }
        MDIN3xx_VideoProcess(&stVideo);

        const WORD* set = AuxDownFilterSet(OutAuxFrmt);
        // auxInFRMT is read only after MDIN3xx_VideoProcess has had the record. With a value of 6
        // to 9 and auxiliary output format 1, for example, kAuxDown576i is loaded; otherwise the
        // filter is turned off.
        if (stVideo.auxInFRMT >= 6 && stVideo.auxInFRMT <= 9 && set != nullptr) {
            MDINAUX_EnableFrontNRFilter(&stVideo, 1);
            MDINAUX_SetFrontNRFilterCoef(set);
        } else {
            MDINAUX_EnableFrontNRFilter(&stVideo, 0);
        }
    } else if (PictureUpdate == 0) {
        return;  // nothing changed: no bus traffic at all
    } else {
        PictureUpdate = 0;  // geometry only
    }

    // Runs in full and geometry-only passes alike, since a new format changes the sizes that crop
    // and window are computed from.
    ApplyGeometry(src.w, src.h, src.progressive != 0, out.progressive == 0);
    MDIN3xx_SetScaleProcess(&stVideo);
    MDIN3xx_EnableMainDisplay(1);
    MDIN3xx_EnableAuxDisplay(&stVideo, 1);

    OSD_SetFontMAP();
    OSD_ModifyPalette_M(OutMainMode != 0);
    OSD_ModifyPalette_X(OutAuxMode != 0);
    MDINOSD_EnableLayerRepeat(&stLayer[2], OutAuxMode == 6 || OutAuxMode == 7, 0);
    MDIN3xx_EnableAuxWithMainOSD(&stVideo, stVideo.dacPATH == 4);
    for (BYTE i = 0; i < 4; ++i) {
        MDINOSD_EnableBGBox(i, stVideo.dacPATH == 3);
    }

    // Also puts back the real value where an encoder change had set PrevSrcMainFrmt to 255.
    PrevSrcMainFrmt = SrcMainFrmt;
    PrevSrcMainMode = SrcMainMode;
    PrevOutMainFrmt = OutMainFrmt;
    PrevOutMainMode = OutMainMode;
    PrevSrcAuxFrmt = SrcAuxFrmt;
    PrevSrcAuxMode = SrcAuxMode;
    PrevOutAuxFrmt = OutAuxFrmt;
    PrevOutAuxMode = OutAuxMode;
}

}  // namespace Vproc

using namespace Vproc;

// A null device is passed on with length 0, because strlen must not be given null.
int VPROC_Init(const char* device, int busAddress)
{
    return Vproc::InitOnDevice(device, device != nullptr ? strlen(device) : 0, busAddress);
}

// Returns 0 when the chip is up, otherwise -1. Calling it again on an open bus still repeats the
// whole chip set-up, so formats and picture settings return to their defaults.
int Vproc::InitOnDevice(const char* device, size_t deviceLength, int busAddress)
{
    // Once the chip has come up on a node and address, they are the box's and stay open for
    // the life of the process: a later bring-up ignores its arguments. Until then a failed
    // bring-up keeps the device open only for another try on the same node and address; a
    // createNew naming another one (a script's first guess was wrong) closes it and tries
    // the new one, so that one wrong call is not for ever.
    static bool broughtUp = false;
    if (I2cIsOpen() && !broughtUp && !I2cOpenedWith(device, deviceLength, busAddress)) {
        I2cClose();
    }
    if (I2cIsOpen()) {
        puts("VPROC:I2C Already initialized.");
    } else if (!I2cOpen(device, deviceLength, busAddress)) {
        return -1;
    }
    // The bus stays open and broughtUp is unchanged, which lets the next call retry or switch to
    // another node.
    if (CreateVideoInstance() == 0) {
        puts("VPROC:WARNING: The VPROC  initialize fail!");
        return -1;
    }
    broughtUp = true;
    SetBlueDefaults();
    CreateOSDInstance();
    MDIN3xx_EnableOutputPAD(0, 0);
    VPROC_ShowBlue();
    return 0;
}

// Stores the format only; it reaches the chip with the next VideoProcessHandler, for instance from
// VPROC_Care. A rejected value leaves the old one in force.
int VPROC_SetSourceFormat(int f)
{
    if (f < 0 || f >= VIDSRC_FORMAT_END) {
        return -1;
    }
    SrcMainFrmt = static_cast<uint8_t>(f);
    return 0;
}

int VPROC_SetSourceMode(int m)
{
    SrcMainMode = static_cast<uint8_t>(m);
    return 0;
}

// The range check also keeps the value a valid index into OutFrameRateTable.
int VPROC_SetDestFormat(int f)
{
    if (f < 0 || f >= VIDOUT_FORMAT_END) {
        return -1;
    }
    OutMainFrmt = static_cast<uint8_t>(f);
    return 0;
}

int VPROC_SetSourcePixelRepeat(double r)
{
    if (r == SrcPixelRepeat) {
        return 0;
    }
    SrcPixelRepeat = r;
    PictureUpdate = 1;
    VideoProcessHandler();
    return 0;
}

// The handler runs before returning, so VPROC_GetSourceCrop can report the new result at once, and
// any pending format change goes out too. Before a bring-up the request simply waits, with
// PictureUpdate left at 1.
int VPROC_SetSourceCrop(double x, double y, double w, double h)
{
    SrcCropX = x;
    SrcCropY = y;
    SrcCropW = w;
    SrcCropH = h;
    PictureUpdate = 1;
    VideoProcessHandler();
    return 0;
}

int VPROC_SetDestWindow(double w, double h)
{
    DstWndW = w;
    DstWndH = h;
    PictureUpdate = 1;
    VideoProcessHandler();
    return 0;
}

// Reports the computed crop, not the numbers passed to VPROC_SetSourceCrop. Any pointer may be
// null to skip that value.
int VPROC_GetSourceCrop(unsigned short* x, unsigned short* y, unsigned short* w, unsigned short* h)
{
    if (x) {
        *x = SrcCropX_val;
    }
    if (y) {
        *y = SrcCropY_val;
    }
    if (w) {
        *w = SrcCropW_val;
    }
    if (h) {
        *h = SrcCropH_val;
    }
    return 0;
}

// x and y are the offsets computed by ComputeGeometry; VPROC_SetDestWindow takes only a size.
int VPROC_GetDestWindow(unsigned short* x, unsigned short* y, unsigned short* w, unsigned short* h)
{
    if (x) {
        *x = OutCropX_val;
    }
    if (y) {
        *y = OutCropY_val;
    }
    if (w) {
        *w = DstWndW_val;
    }
    if (h) {
        *h = DstWndH_val;
    }
    return 0;
}

int VPROC_GetOutputInfo(unsigned short* w, unsigned short* h, double* rate)
{
    if (w) {
        *w = OutW;
    }
    if (h) {
        *h = OutH;
    }
    if (rate) {
        *rate = OutFRate;
    }
    return 0;
}

namespace {
// Bypasses VideoProcessHandler: the member pointer selects which field of the main output's
// picture settings to store, and the change is applied immediately. The value lives in stVideo, so
// later passes keep using it until CreateVideoInstance resets the record.
int SetPicture(BYTE MDIN_PICTURE_INFO::*field, unsigned char v)
{
    stVideo.stOUT_m.stPIC.*field = v;
    // Both outputs' colour conversions are re-applied, as the SDK derives them together.
    CRACK_UpdateOutVideoCSC(&stVideo);
    CRACK_UpdateAUXVideoCSC(&stVideo);
    return 0;
}
}  // namespace

int VPROC_SetBrightness(unsigned char v)
{
    return SetPicture(&MDIN_PICTURE_INFO::brightness, v);
}
int VPROC_SetContrast(unsigned char v)
{
    return SetPicture(&MDIN_PICTURE_INFO::contrast, v);
}
int VPROC_SetSaturation(unsigned char v)
{
    return SetPicture(&MDIN_PICTURE_INFO::saturation, v);
}
int VPROC_SetHue(unsigned char v)
{
    return SetPicture(&MDIN_PICTURE_INFO::hue, v);
}

// Only marks the geometry as stale; unlike the crop and window setters, it leaves the work to the
// next handler run.
int VPROC_SetOutMode(int m)
{
    OutControl = static_cast<uint16_t>(m);
    PictureUpdate = 1;
    return 0;
}

int VPROC_SetOutAtLeftTopCorner(unsigned char v)
{
    OutAtLeftTopCorner = v;
    PictureUpdate = 1;
    return 0;
}

int VPROC_FreezeMain(unsigned char v)
{
    return MDIN3xx_EnableMainFreeze(v);
}

int VPROC_SetSrcYCOffset(int off)
{
    return MDIN3xx_SetSrcYCOffset(&stVideo, YCOffsetCode(off));
}

int VPROC_SetSrcCbCrSwap(unsigned char v)
{
    return MDIN3xx_SetSrcCbCrSwap(&stVideo, v);
}

// Meant to be called repeatedly: it applies what the storing setters left pending, and costs no
// display update when nothing changed. The prompt timeout is handled on each call, even if
// VideoProcessHandler returned early.
int VPROC_Care()
{
    VideoProcessHandler();
    // VideoHTXCtrlHandler: the HDMI transmitter needs no care on this board.
    PromptTimeoutHandler();
    return 0;
}
