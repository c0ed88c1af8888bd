// Chip, video path and picture operations of the SDK stand-in.
#include "Bus.h"

using namespace MdinSdk;
using namespace MdinRegs;

namespace {

const WORD kDefaultCoef[kCoefBlockWords] = {64, 32, 0, 1020, 0, 64, 32, 0, 0, 128, 64, 0, 128, 64, 0, 0};

// Status bits are polled a bounded number of times: a chip that never says ready makes
// the operation fail instead of hanging the caller.
constexpr int kReadyPolls = 10;

// Writes a single register on the host page. Most switches and modes below come down to this call,
// so a failed transfer reaches their caller as the return value.
MDIN_ERROR_t One(WORD reg, WORD value)
{
    return WriteWords(kHostPage, reg, {value});
}

// Sends a filter table to its block, with a null pointer selecting kDefaultCoef. Blocks lie
// kCoefBlockWords apart but 14 words are sent, so a caller's table must hold at least 14 words.
MDIN_ERROR_t Coef(unsigned block, const WORD* coef)
{
    const WORD* c = coef ? coef : kDefaultCoef;
    return WriteWords(kHostPage, static_cast<WORD>(COEF_BLOCKS + block * kCoefBlockWords), c, 14);
}

// Reduces a pointer to given (1) or null (0), so that the call record does not depend on where a
// table lies in memory.
long P(const void* p)
{
    return p ? 1 : 0;
}

// Writes the four picture settings and the output mode to five consecutive registers.
// MDIN3xx_VideoProcess and the two CRACK_Update functions share it, so both ways of setting the
// picture use the same layout.
MDIN_ERROR_t Csc(WORD reg, const MDIN_OUTVIDEO_INFO& out)
{
    return WriteWords(
        kHostPage, reg,
        {out.stPIC.brightness, out.stPIC.contrast, out.stPIC.saturation, out.stPIC.hue, out.mode});
}

}  // namespace

extern "C" {

MDIN_ERROR_t MDIN3xx_GetChipID(WORD* id)
{
    RecordCall("MDIN3xx_GetChipID", {});
    // Read into a local first, so the caller's variable stays untouched when the transfer fails. A
    // null id is accepted; the chip is read all the same.
    WORD v = 0;
    if (ReadWord(kHostPage, CHIP_ID, &v) != MDIN_NO_ERROR) {
        return MDIN_I2C_ERROR;
    }
    if (id) {
        *id = v;
    }
    return MDIN_NO_ERROR;
}

MDIN_ERROR_t MDIN3xx_SoftReset(void)
{
    RecordCall("MDIN3xx_SoftReset", {});
    // The value written selects the kind of reset: 1 here, 2 in MDIN3xx_HardReset. The soft reset
    // does not wait for the ready bit.
    if (One(RESET, 1) != MDIN_NO_ERROR) {
        return MDIN_I2C_ERROR;
    }
    PageIs(kHostPage);  // a reset selects the host page
    return MDIN_NO_ERROR;
}

MDIN_ERROR_t MDIN3xx_HardReset(void)
{
    RecordCall("MDIN3xx_HardReset", {});
    if (One(RESET, 2) != MDIN_NO_ERROR) {
        return MDIN_I2C_ERROR;
    }
    // The page bookkeeping has to be corrected before the status is read. Otherwise the read could
    // rely on a page the reset has just deselected.
    PageIs(kHostPage);
    // The limit counts reads, not time. A failed read ends the loop at once, and running out of
    // polls gives the same error code as a failed transfer.
    for (int i = 0; i < kReadyPolls; ++i) {
        WORD status = 0;
        if (ReadWord(kHostPage, STATUS, &status) != MDIN_NO_ERROR) {
            return MDIN_I2C_ERROR;
        }
        // Bit 0 alone decides that the chip is ready; other status bits are ignored.
        if (status & 1u) {
            return MDIN_NO_ERROR;
        }
    }
    return MDIN_I2C_ERROR;
}

MDIN_ERROR_t MDIN3xx_EnableOutputPAD(BYTE main, BYTE aux)
{
    RecordCall("MDIN3xx_EnableOutputPAD", {main, aux});
    // Main goes to bit 0 and aux to bit 1, with any nonzero argument counting as on: main 0 and
    // aux 1 writes 2. Both pads are set by every call.
    return One(OUTPUT_PAD, static_cast<WORD>((main ? 1 : 0) | (aux ? 2 : 0)));
}

WORD MDIN3xx_GetSizeOfBank(void)
{
    // Answered from a constant, the same one MDIN3xx_SetMemoryConfig writes; there is no transfer
    // and no entry in the call record.
    return kBanks;
}

MDIN_ERROR_t MDIN3xx_EnableMainDisplay(BOOL on)
{
    RecordCall("MDIN3xx_EnableMainDisplay", {on});
    return One(MAIN_DISPLAY, on ? 1 : 0);
}

// The video info is not used, so this operation neither reads nor changes the caller's struct.
MDIN_ERROR_t MDIN3xx_EnableAuxDisplay(PMDIN_VIDEO_INFO, BOOL on)
{
    RecordCall("MDIN3xx_EnableAuxDisplay", {on});
    return One(AUX_DISPLAY, on ? 1 : 0);
}

MDIN_ERROR_t MDIN3xx_SetMemoryConfig(void)
{
    RecordCall("MDIN3xx_SetMemoryConfig", {});
    return One(MEM_CONFIG, kBanks);
}

MDIN_ERROR_t MDIN3xx_SetVCLKPLLSource(BYTE src)
{
    RecordCall("MDIN3xx_SetVCLKPLLSource", {src});
    return One(VCLK_PLL_SRC, src);
}

MDIN_ERROR_t MDIN3xx_EnableClockDrive(BYTE strength, BOOL on)
{
    RecordCall("MDIN3xx_EnableClockDrive", {strength, on});
    // Bit 0 is the switch and the strength sits above it: strength 16 switched on gives 16 * 2 + 1
    // = 33.
    return One(CLOCK_DRIVE, static_cast<WORD>(strength << 1 | (on ? 1 : 0)));
}

MDIN_ERROR_t MDIN3xx_SetInDataMapMode(BYTE mode)
{
    RecordCall("MDIN3xx_SetInDataMapMode", {mode});
    return One(IN_DATA_MAP, mode);
}

MDIN_ERROR_t MDIN3xx_SetDIGOutMapMode(BYTE mode)
{
    RecordCall("MDIN3xx_SetDIGOutMapMode", {mode});
    return One(DIG_OUT_MAP, mode);
}

// Generates one exported function per filter block. #name puts the function's own name into the
// call record, so the record cannot drift from the code when an operation is renamed.
#define COEF_OP(name, block)                                                                                 \
    MDIN_ERROR_t name(const WORD* coef)                                                                      \
    {                                                                                                        \
        RecordCall(#name, {P(coef)});                                                                        \
        return Coef(block, coef);                                                                            \
    }
COEF_OP(MDIN3xx_SetFrontNRFilterCoef, COEF_FRONT_NR)
COEF_OP(MDINAUX_SetFrontNRFilterCoef, COEF_AUX_FRONT_NR)
COEF_OP(MDIN3xx_SetPeakingFilterCoef, COEF_PEAKING)
COEF_OP(MDIN3xx_SetColorEnFilterCoef, COEF_COLOR_EN)
COEF_OP(MDIN3xx_SetBlockNRFilterCoef, COEF_BLOCK_NR)
COEF_OP(MDIN3xx_SetMosquitFilterCoef, COEF_MOSQUITO)
COEF_OP(MDIN3xx_SetColorTonFilterCoef, COEF_COLOR_TONE)
#undef COEF_OP

#define FLAG_OP(name, reg)                                                                                   \
    MDIN_ERROR_t name(BOOL on)                                                                               \
    {                                                                                                        \
        RecordCall(#name, {on});                                                                             \
        return One(reg, on ? 1 : 0);                                                                         \
    }
FLAG_OP(MDIN3xx_EnableLTI, LTI)
FLAG_OP(MDIN3xx_EnableCTI, CTI)
FLAG_OP(MDIN3xx_EnablePeakingFilter, PEAK_ENABLE)
FLAG_OP(MDIN3xx_EnableFrontNRFilter, FRONT_NR)
FLAG_OP(MDIN3xx_EnableBWExtension, BW_EXTENSION)
FLAG_OP(MDIN3xx_EnableMainFreeze, MAIN_FREEZE)
#undef FLAG_OP

MDIN_ERROR_t MDIN3xx_SetPeakingFilterLevel(BYTE level)
{
    RecordCall("MDIN3xx_SetPeakingFilterLevel", {level});
    return One(PEAK_LEVEL, level);
}

MDIN_ERROR_t MDIN3xx_SetIPCBlock(void)
{
    RecordCall("MDIN3xx_SetIPCBlock", {});
    return One(IPC_BLOCK, 1);
}

// Unlike COEF_OP, these also store the table pointer in the video info, because
// MDIN3xx_VideoProcess sends the four scaler tables again from there. The pointer is kept, not the
// contents, so the table must stay alive as long as the struct is used. A null coef is stored too
// and selects the default again; a null pINFO only skips the storing.
#define MFC_OP(name, field, block)                                                                           \
    MDIN_ERROR_t name(PMDIN_VIDEO_INFO pINFO, const WORD* coef)                                              \
    {                                                                                                        \
        RecordCall(#name, {P(coef)});                                                                        \
        if (pINFO) {                                                                                         \
            pINFO->field = coef;                                                                             \
        }                                                                                                    \
        return Coef(block, coef);                                                                            \
    }
MFC_OP(MDIN3xx_SetMFCHYFilterCoef, pHY, COEF_MFC_HY)
MFC_OP(MDIN3xx_SetMFCHCFilterCoef, pHC, COEF_MFC_HC)
MFC_OP(MDIN3xx_SetMFCVYFilterCoef, pVY, COEF_MFC_VY)
MFC_OP(MDIN3xx_SetMFCVCFilterCoef, pVC, COEF_MFC_VC)
#undef MFC_OP

MDIN_ERROR_t MDIN3xx_VideoProcess(PMDIN_VIDEO_INFO p)
{
    // Checked before recording, since the record reads fields of p; a call with null therefore
    // leaves no entry.
    if (p == nullptr) {
        return MDIN_I2C_ERROR;
    }
    RecordCall("MDIN3xx_VideoProcess",
               {p->exeFLAG, p->stSRC_a.frmt, p->stSRC_a.mode, p->stOUT_m.frmt, p->stOUT_m.mode, P(p->pHY)});
    // exeFLAG marks pending changes. The caller sets it nonzero after editing the struct; with 0
    // the call succeeds without touching the chip.
    if (p->exeFLAG == 0) {
        return MDIN_NO_ERROR;
    }
    // The aux path is fed from the main source slot, except in path modes 3..5.
    p->auxInFRMT = p->srcPATH >= 3 && p->srcPATH <= 5 ? p->stSRC_b.frmt : p->stSRC_a.frmt;
    // The struct names the output only by format number, so width and height are looked up here
    // for the register block.
    MDIN_FORMAT_INFO out{};
    MDIN3xx_GetOutFormatInfo(p->stOUT_m.frmt, &out);
    // Thirteen words in register order, starting at SRC_MAIN_FMT. The third is the stATTB that
    // MDIN3xx_SetSrcYCOffset and MDIN3xx_SetSrcCbCrSwap edit, so their settings are sent again
    // here. The last packs two paths: srcPATH 3 and dacPATH 1 give 0x0301.
    const WORD block[] = {p->stSRC_a.frmt,
                          p->stSRC_a.mode,
                          p->stSRC_a.stATTB,
                          p->stSRC_b.frmt,
                          p->stSRC_b.mode,
                          p->stOUT_m.frmt,
                          p->stOUT_m.mode,
                          out.w,
                          out.h,
                          p->stOUT_x.frmt,
                          p->stOUT_x.mode,
                          p->encFRMT,
                          static_cast<WORD>(p->srcPATH << 8 | p->dacPATH)};
    // The || chain stops at the first failed transfer, leaving the later blocks unsent.
    if (WriteWords(kHostPage, SRC_MAIN_FMT, block, sizeof block / sizeof block[0]) != MDIN_NO_ERROR ||
        Coef(COEF_MFC_HY, p->pHY) != MDIN_NO_ERROR || Coef(COEF_MFC_HC, p->pHC) != MDIN_NO_ERROR ||
        Coef(COEF_MFC_VY, p->pVY) != MDIN_NO_ERROR || Coef(COEF_MFC_VC, p->pVC) != MDIN_NO_ERROR ||
        Csc(MAIN_CSC, p->stOUT_m) != MDIN_NO_ERROR || Csc(AUX_CSC, p->stOUT_x) != MDIN_NO_ERROR) {
        return MDIN_I2C_ERROR;
    }
    // Cleared only when everything was sent. After a failure the flag is still set, so calling
    // again repeats the whole sequence.
    p->exeFLAG = 0;
    return MDIN_NO_ERROR;
}

MDIN_ERROR_t MDIN3xx_SetDeintInterWND(PMDIN_VIDEO_WINDOW w, BYTE block)
{
    RecordCall("MDIN3xx_SetDeintInterWND",
               {w ? w->x : -1, w ? w->y : -1, w ? w->w : -1, w ? w->h : -1, block});
    if (w == nullptr) {
        return MDIN_I2C_ERROR;
    }
    // Each block has four registers, so block 2 starts at DEINT_WND + 8. The order is position,
    // then size.
    return WriteWords(kHostPage, static_cast<WORD>(DEINT_WND + block * 4), {w->x, w->y, w->w, w->h});
}

MDIN_ERROR_t MDIN3xx_EnableDeintInterWND(BYTE block, BOOL on)
{
    RecordCall("MDIN3xx_EnableDeintInterWND", {block, on});
    return One(DEINT_WND_ENABLE, static_cast<WORD>((on ? 1 : 0) << block));
}

MDIN_ERROR_t MDINAUX_EnableFrontNRFilter(PMDIN_VIDEO_INFO, BOOL on)
{
    RecordCall("MDINAUX_EnableFrontNRFilter", {on});
    return One(AUX_FRONT_NR, on ? 1 : 0);
}

MDIN_ERROR_t MDIN3xx_SetScaleProcess(PMDIN_VIDEO_INFO p)
{
    if (p == nullptr) {
        return MDIN_I2C_ERROR;
    }
    // The main crop and view windows go out together in one write. Here size comes before
    // position, the reverse of MDIN3xx_SetDeintInterWND, so the two lists cannot be swapped for
    // one another.
    const MDIN_VIDEO_WINDOW& c = p->stCROP_m;
    const MDIN_VIDEO_WINDOW& v = p->stVIEW_m;
    RecordCall("MDIN3xx_SetScaleProcess", {c.w, c.h, c.x, c.y, v.w, v.h, v.x, v.y});
    return WriteWords(kHostPage, MAIN_CROP, {c.w, c.h, c.x, c.y, v.w, v.h, v.x, v.y, 1});
}

MDIN_ERROR_t MDIN3xx_EnableAuxWithMainOSD(PMDIN_VIDEO_INFO, BOOL on)
{
    RecordCall("MDIN3xx_EnableAuxWithMainOSD", {on});
    return One(AUX_WITH_MAIN_OSD, on ? 1 : 0);
}

MDIN_ERROR_t MDIN3xx_SetSrcYCOffset(PMDIN_VIDEO_INFO p, BYTE code)
{
    RecordCall("MDIN3xx_SetSrcYCOffset", {code});
    if (p == nullptr) {
        return MDIN_I2C_ERROR;
    }
    // The code occupies bits 8 to 10; the mask clears the old one and keeps all other attributes.
    // Code 5 on an empty word gives 0x0500, and only the low three bits of code count.
    p->stSRC_a.stATTB = static_cast<WORD>((p->stSRC_a.stATTB & ~0x0700u) | (code & 7u) << 8);
    return One(SRC_MAIN_ATTB, p->stSRC_a.stATTB);
}

MDIN_ERROR_t MDIN3xx_SetSrcCbCrSwap(PMDIN_VIDEO_INFO p, BOOL on)
{
    RecordCall("MDIN3xx_SetSrcCbCrSwap", {on});
    if (p == nullptr) {
        return MDIN_I2C_ERROR;
    }
    // Bit 11 holds the swap, next to the offset code: 0x0500 becomes 0x0D00 when switched on. The
    // struct is changed as well as the register, so a later MDIN3xx_VideoProcess does not undo it.
    p->stSRC_a.stATTB =
        static_cast<WORD>(on ? (p->stSRC_a.stATTB | 0x0800u) : (p->stSRC_a.stATTB & ~0x0800u));
    return One(SRC_MAIN_ATTB, p->stSRC_a.stATTB);
}

MDIN_ERROR_t MDIN3xx_SetOutTestPattern(BYTE pattern)
{
    RecordCall("MDIN3xx_SetOutTestPattern", {pattern});
    return One(TEST_PATTERN, pattern);
}

MDIN_ERROR_t CRACK_UpdateOutVideoCSC(PMDIN_VIDEO_INFO p)
{
    if (p == nullptr) {
        return MDIN_I2C_ERROR;
    }
    RecordCall("CRACK_UpdateOutVideoCSC", {p->stOUT_m.stPIC.brightness, p->stOUT_m.stPIC.contrast,
                                           p->stOUT_m.stPIC.saturation, p->stOUT_m.stPIC.hue});
    // Sends the main picture settings at once, without looking at exeFLAG or clearing it, so a
    // brightness change needs no full MDIN3xx_VideoProcess.
    return Csc(MAIN_CSC, p->stOUT_m);
}

MDIN_ERROR_t CRACK_UpdateAUXVideoCSC(PMDIN_VIDEO_INFO p)
{
    if (p == nullptr) {
        return MDIN_I2C_ERROR;
    }
    RecordCall("CRACK_UpdateAUXVideoCSC", {p->stOUT_x.stPIC.brightness, p->stOUT_x.stPIC.contrast,
                                           p->stOUT_x.stPIC.saturation, p->stOUT_x.stPIC.hue});
    // Same as the main variant, but takes stOUT_x and writes to the aux registers.
    return Csc(AUX_CSC, p->stOUT_x);
}

}  // extern "C"
