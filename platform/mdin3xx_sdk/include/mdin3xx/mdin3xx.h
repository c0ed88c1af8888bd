// MDIN3xx video processor SDK: the interface the vproc module programs the scaler chip
// through. Every operation does its register accesses through the two transport functions
// the user of the SDK supplies (MDINI2C_Write, MDINI2C_Read), so their status is the
// outcome of the operation's bus traffic.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint8_t BOOL;

// Result of the SDK's operations: 0 success, non-zero a failed bus access.
typedef enum { MDIN_NO_ERROR = 0, MDIN_I2C_ERROR = 1 } MDIN_ERROR_t;

// Transport supplied by the SDK's user. slaveId names the register space (0xC0 host,
// 0xC2 local, 0xC6 memory); the SDK selects the space itself through the chip's page
// register. Both return 0 on success.
BYTE MDINI2C_Write(BYTE slaveId, WORD regAddr, BYTE* data, WORD bytes);
BYTE MDINI2C_Read(BYTE slaveId, WORD regAddr, BYTE* data, WORD bytes);

#define MDIN_HOST_ID 0xC0
#define MDIN_LOCAL_ID 0xC2
#define MDIN_MEMORY_ID 0xC6

// ---- records --------------------------------------------------------------------------
typedef struct {
    WORD w, h, x, y;
} MDIN_VIDEO_WINDOW, *PMDIN_VIDEO_WINDOW;

typedef struct {
    BYTE frmt;    // VIDSRC_* number
    BYTE mode;    // MDIN_SRC_* input bus format
    WORD stATTB;  // control word (Y/C offset, Cb/Cr swap)
} MDIN_SRCVIDEO_INFO;

typedef struct {
    BYTE brightness, contrast, saturation, hue;
} MDIN_PICTURE_INFO;

typedef struct {
    BYTE frmt;    // VIDOUT_* number
    BYTE mode;    // output bus format; 0 is RGB
    WORD stATTB;  // control word
    MDIN_PICTURE_INFO stPIC;
} MDIN_OUTVIDEO_INFO;

typedef struct {
    BYTE mode, film, gain, fine;
} MDIN_DEINT_INFO;

typedef struct {
    BYTE exeFLAG;  // what VideoProcess must do; cleared when it has done it
    BYTE auxFLAG;
    BYTE srcPATH;  // 0..2 both paths from the main source slot, 3..5 main path from the aux slot
    BYTE dacPATH;  // output path mode
    BYTE auxPATH;
    BYTE encFRMT;
    MDIN_SRCVIDEO_INFO stSRC_a;  // main source slot
    MDIN_SRCVIDEO_INFO stSRC_b;  // aux source slot
    BYTE auxInFRMT;              // set by VideoProcess: the source format feeding the aux path
    MDIN_OUTVIDEO_INFO stOUT_m;
    MDIN_VIDEO_WINDOW stCROP_m;
    MDIN_VIDEO_WINDOW stVIEW_m;
    MDIN_OUTVIDEO_INFO stOUT_x;
    MDIN_VIDEO_WINDOW stCROP_x;
    MDIN_VIDEO_WINDOW stVIEW_x;
    BYTE frmtMEM;
    MDIN_DEINT_INFO stIPC;
    const WORD* pHY;  // scaler coefficient selections; null: the SDK's defaults
    const WORD* pHC;
    const WORD* pVY;
    const WORD* pVC;
} MDIN_VIDEO_INFO, *PMDIN_VIDEO_INFO;

#define MDIN_EXE_MAIN_SRC 0x81
#define MDIN_EXE_MAIN_OUT 0x41
#define MDIN_EXE_AUX_SRC 0x82
#define MDIN_EXE_AUX_OUT 0x42

typedef struct {
    WORD ctrl;  // bit 0: enabled
    WORD x, y;
    BYTE alpha;  // 0..31
    BYTE index;  // sprite number
    WORD w, h;
    DWORD addr;  // bitmap address in chip memory, one byte (palette index) per pixel
} SPRITE_CTL_INFO, *PSPRITE_CTL_INFO;

typedef struct {
    WORD ctrl;  // bit 2 horizontal repeat, bit 3 vertical repeat
    BYTE index;
    BYTE palStart;
    WORD palSize;        // bytes
    const BYTE* pTable;  // entries of four bytes: blue/Cb, alpha, red/Cr, green/Y
} LAYER_CTL_INFO, *PLAYER_CTL_INFO;

typedef struct {
    BYTE mode, attb;
    WORD w, h;   // cell size
    DWORD addr;  // font bitmap address in chip memory
} GACMAP_FONT_INFO, *PGACMAP_FONT_INFO;

typedef struct {
    WORD ctrl;   // bit 0 border, bit 1 filled plane, bit 2 blink
    BYTE alpha;  // 0..31
    BYTE index;
    BYTE thick;
    WORD l, t, r, b;
    DWORD bColor, pColor;  // 0xRRGGBB
} SBOX_CTL_INFO, *PSBOX_CTL_INFO;

// ---- format tables --------------------------------------------------------------------
typedef struct {
    WORD w, h;  // active size (frame size for interlaced formats)
    BOOL progressive;
} MDIN_FORMAT_INFO;

#define VIDSRC_FORMAT_END 83
#define VIDOUT_FORMAT_END 35

// Fill *info for a VIDSRC_* / VIDOUT_* number; 0 for a number outside the table.
BOOL MDIN3xx_GetSrcFormatInfo(BYTE frmt, MDIN_FORMAT_INFO* info);
BOOL MDIN3xx_GetOutFormatInfo(BYTE frmt, MDIN_FORMAT_INFO* info);

// ---- chip -----------------------------------------------------------------------------
MDIN_ERROR_t MDIN3xx_GetChipID(WORD* id);
MDIN_ERROR_t MDIN3xx_SoftReset(void);
MDIN_ERROR_t MDIN3xx_HardReset(void);
MDIN_ERROR_t MDIN3xx_EnableOutputPAD(BYTE main, BYTE aux);
WORD MDIN3xx_GetSizeOfBank(void);

// ---- video ----------------------------------------------------------------------------
MDIN_ERROR_t MDIN3xx_EnableMainDisplay(BOOL on);
MDIN_ERROR_t MDIN3xx_EnableAuxDisplay(PMDIN_VIDEO_INFO pINFO, BOOL on);
MDIN_ERROR_t MDIN3xx_SetMemoryConfig(void);
MDIN_ERROR_t MDIN3xx_SetVCLKPLLSource(BYTE src);
MDIN_ERROR_t MDIN3xx_EnableClockDrive(BYTE strength, BOOL on);
MDIN_ERROR_t MDIN3xx_SetInDataMapMode(BYTE mode);
MDIN_ERROR_t MDIN3xx_SetDIGOutMapMode(BYTE mode);
MDIN_ERROR_t MDIN3xx_SetFrontNRFilterCoef(const WORD* coef);
MDIN_ERROR_t MDINAUX_SetFrontNRFilterCoef(const WORD* coef);
MDIN_ERROR_t MDIN3xx_SetPeakingFilterCoef(const WORD* coef);
MDIN_ERROR_t MDIN3xx_SetColorEnFilterCoef(const WORD* coef);
MDIN_ERROR_t MDIN3xx_SetBlockNRFilterCoef(const WORD* coef);
MDIN_ERROR_t MDIN3xx_SetMosquitFilterCoef(const WORD* coef);
MDIN_ERROR_t MDIN3xx_SetColorTonFilterCoef(const WORD* coef);
MDIN_ERROR_t MDIN3xx_EnableLTI(BOOL on);
MDIN_ERROR_t MDIN3xx_EnableCTI(BOOL on);
MDIN_ERROR_t MDIN3xx_SetPeakingFilterLevel(BYTE level);
MDIN_ERROR_t MDIN3xx_EnablePeakingFilter(BOOL on);
MDIN_ERROR_t MDIN3xx_EnableFrontNRFilter(BOOL on);
MDIN_ERROR_t MDIN3xx_EnableBWExtension(BOOL on);
MDIN_ERROR_t MDIN3xx_SetIPCBlock(void);
MDIN_ERROR_t MDIN3xx_SetMFCHYFilterCoef(PMDIN_VIDEO_INFO pINFO, const WORD* coef);
MDIN_ERROR_t MDIN3xx_SetMFCHCFilterCoef(PMDIN_VIDEO_INFO pINFO, const WORD* coef);
MDIN_ERROR_t MDIN3xx_SetMFCVYFilterCoef(PMDIN_VIDEO_INFO pINFO, const WORD* coef);
MDIN_ERROR_t MDIN3xx_SetMFCVCFilterCoef(PMDIN_VIDEO_INFO pINFO, const WORD* coef);
MDIN_ERROR_t MDIN3xx_VideoProcess(PMDIN_VIDEO_INFO pINFO);
MDIN_ERROR_t MDIN3xx_SetDeintInterWND(PMDIN_VIDEO_WINDOW pWND, BYTE block);
MDIN_ERROR_t MDIN3xx_EnableDeintInterWND(BYTE block, BOOL on);
MDIN_ERROR_t MDINAUX_EnableFrontNRFilter(PMDIN_VIDEO_INFO pINFO, BOOL on);
MDIN_ERROR_t MDIN3xx_SetScaleProcess(PMDIN_VIDEO_INFO pINFO);
MDIN_ERROR_t MDIN3xx_EnableAuxWithMainOSD(PMDIN_VIDEO_INFO pINFO, BOOL on);
MDIN_ERROR_t MDIN3xx_EnableMainFreeze(BOOL on);
MDIN_ERROR_t MDIN3xx_SetSrcYCOffset(PMDIN_VIDEO_INFO pINFO, BYTE code);
MDIN_ERROR_t MDIN3xx_SetSrcCbCrSwap(PMDIN_VIDEO_INFO pINFO, BOOL on);
MDIN_ERROR_t MDIN3xx_SetOutTestPattern(BYTE pattern);
MDIN_ERROR_t CRACK_UpdateOutVideoCSC(PMDIN_VIDEO_INFO pINFO);
MDIN_ERROR_t CRACK_UpdateAUXVideoCSC(PMDIN_VIDEO_INFO pINFO);

// ---- on-screen display ----------------------------------------------------------------
MDIN_ERROR_t MDINOSD_SetBGLayerColor(DWORD rgb);
MDIN_ERROR_t MDINOSD_SetBGBoxColor(WORD color);
MDIN_ERROR_t MDINOSD_EnableBGBox(BYTE index, BOOL on);
MDIN_ERROR_t MDINOSD_SetSpriteConfig(PSPRITE_CTL_INFO pINFO, BYTE index);
MDIN_ERROR_t MDINOSD_EnableSprite(PSPRITE_CTL_INFO pINFO, BOOL on);
MDIN_ERROR_t MDINOSD_SetLayerConfig(PLAYER_CTL_INFO pINFO, BYTE index);
MDIN_ERROR_t MDINOSD_SetLayerPalette(PLAYER_CTL_INFO pINFO, BYTE start, WORD bytes, const BYTE* table);
MDIN_ERROR_t MDINOSD_EnableLayerRepeat(PLAYER_CTL_INFO pINFO, BOOL h, BOOL v);
MDIN_ERROR_t MDINOSD_SetBitmapData(DWORD addr, DWORD bytes, const BYTE* data);
MDIN_ERROR_t MDINOSD_SetSBoxConfig(PSBOX_CTL_INFO pINFO, BYTE index);
MDIN_ERROR_t MDINGAC_SetFontMode(PGACMAP_FONT_INFO pFONT, PSPRITE_CTL_INFO pSPRITE);
MDIN_ERROR_t MDINGAC_SetDrawXYMode(WORD row, WORD col, const BYTE* cells, WORD count, BYTE attr);

#ifdef __cplusplus
}
#endif
