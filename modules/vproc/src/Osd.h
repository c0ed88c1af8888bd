// The chip's on-screen display as the module uses it: the font and palettes, the text
// prompt (title and one message line on both outputs, hidden after 5 seconds unless
// locked) and the test screens (an output test pattern or a full-screen colour box).
#pragma once

#include <stdint.h>

#include <mdin3xx/mdin3xx.h>

namespace Vproc {

extern SPRITE_CTL_INFO stOSD[12];  // 0-7 main output, 8-11 aux output
extern LAYER_CTL_INFO stLayer[3];  // 0 main palette, 2 aux palette
extern GACMAP_FONT_INFO stFONT;
extern SBOX_CTL_INFO stSBOX;

extern int PromptShown;
extern int64_t PromptShownAt;  // monotonic seconds
extern int PromptLock;
extern int BlueShown;
extern int BluePattern;
extern uint16_t BlueColor[4];  // red, green, blue, alpha

constexpr int kPromptColumns = 36;
constexpr int kPromptRows = 17;
constexpr int kPromptHideSeconds = 5;
constexpr int kBlueCustom = 100;  // patterns from here on are the colour box

// Entry b of the palette in the chip's byte order (blue/Cb, alpha, red/Cr, green/Y).
extern const BYTE OsdPaletteRGB[64];
extern const BYTE OsdPaletteYUV[64];

void CreateOSDInstance();
MDIN_ERROR_t OSD_SetFontMAP();
MDIN_ERROR_t OSD_ModifyPalette_M(unsigned char yuv);
MDIN_ERROR_t OSD_ModifyPalette_X(unsigned char yuv);
int ConvertOSDString(const char* text, unsigned char* out, int max);
void SetBlueDefaults();
// The automatic hide, run by VPROC_Care.
void PromptTimeoutHandler();
// Seconds on the monotonic clock: the wall clock jumps when it is first set after boot.
int64_t MonotonicSeconds();

}  // namespace Vproc

int VPROC_ShowPrompt(const char* title, const char* message, int lock);
int VPROC_HidePrompt();
int VPROC_ShowBlue();
int VPROC_HideBlue();
int VPROC_SetBluePattern(int p);
int VPROC_SetBluePatternColor(unsigned short r, unsigned short g, unsigned short b, unsigned short a);
int VPROC_IsBlue();
