#include "Osd.h"

#include <string.h>
#include <time.h>

#include <initializer_list>

#include "Controller.h"
#include "OsdFont.h"

namespace Vproc {

SPRITE_CTL_INFO stOSD[12]{};
LAYER_CTL_INFO stLayer[3]{};
GACMAP_FONT_INFO stFONT{};
SBOX_CTL_INFO stSBOX{};

int PromptShown = 0;
int64_t PromptShownAt = 0;
int PromptLock = 0;
int BlueShown = 0;
int BluePattern = 0;
uint16_t BlueColor[4] = {0, 0, 0, 0};

// Four bytes an entry: blue (Cb), alpha, red (Cr), green (Y).
#define RGBA(r, g, b, a) b, a, r, g
#define YCCA(y, cb, cr, a) cb, a, cr, y
const BYTE OsdPaletteRGB[64] = {
    RGBA(0, 0, 0, 0),        RGBA(90, 64, 41, 128),    RGBA(195, 195, 195, 240), RGBA(14, 201, 255, 128),
    RGBA(29, 230, 181, 240), RGBA(190, 146, 112, 240), RGBA(0, 0, 0, 240),       RGBA(255, 255, 255, 240),
    RGBA(21, 0, 136, 240),   RGBA(36, 28, 237, 240),   RGBA(39, 127, 255, 240),  RGBA(76, 177, 34, 240),
    RGBA(232, 162, 0, 240),  RGBA(204, 72, 63, 240),   RGBA(164, 73, 163, 240),  RGBA(127, 127, 127, 240),
};
const BYTE OsdPaletteYUV[64] = {
    YCCA(16, 128, 128, 0),   YCCA(68, 116, 143, 128),  YCCA(184, 128, 128, 240), YCCA(184, 165, 38, 128),
    YCCA(181, 121, 47, 240), YCCA(137, 110, 152, 240), YCCA(16, 128, 128, 240),  YCCA(235, 128, 128, 240),
    YCCA(53, 186, 117, 240), YCCA(95, 219, 101, 240),  YCCA(149, 190, 70, 240),  YCCA(121, 72, 105, 240),
    YCCA(120, 52, 183, 240), YCCA(88, 115, 187, 240),  YCCA(111, 161, 155, 240), YCCA(126, 128, 128, 240),
};
#undef RGBA
#undef YCCA

namespace {

constexpr DWORD kPromptBitmapFromEnd = 0x3AB20;
constexpr DWORD kFontFromEnd = 0x1720;  // 5920 bytes
static_assert(kFontFromEnd == kOsdFontBytes, "font area holds the font");

DWORD MemoryEnd()
{
    return static_cast<DWORD>(MDIN3xx_GetSizeOfBank()) * 16384u;
}

const BYTE kBlankRow[kPromptColumns] = {0};

void DrawBlanks(WORD row, WORD col, int count, BYTE attr)
{
    if (count > 0) {
        MDINGAC_SetDrawXYMode(row, col, kBlankRow, static_cast<WORD>(count), attr);
    }
}

// Length of the UTF-8 sequence a lead byte announces; 0 when it announces none (a
// continuation byte or an invalid lead standing first).
int SequenceLength(unsigned char b)
{
    if (b >= 0xC0 && b <= 0xDF) {
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF7) {
        return 4;
    }
    return 0;
}

bool IsContinuation(unsigned char b)
{
    return b >= 0x80 && b <= 0xBF;
}

int GlyphCell(const unsigned char* ch, size_t length)
{
    for (const OsdGlyph& g : OsdGlyphMap) {
        if (strlen(g.utf8) == length && memcmp(g.utf8, ch, length) == 0) {
            return g.code - 32;
        }
    }
    return -1;
}

}  // namespace

int64_t MonotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

void SetBlueDefaults()
{
    BluePattern = 13;
    BlueColor[0] = 0;
    BlueColor[1] = 0;
    BlueColor[2] = 255;
    BlueColor[3] = 255;
}

void CreateOSDInstance()
{
    const DWORD end = MemoryEnd();
    for (BYTE n : {BYTE{0}, BYTE{8}}) {
        SPRITE_CTL_INFO& s = stOSD[n];
        s = SPRITE_CTL_INFO{};
        s.x = 104;
        s.y = 60;
        s.alpha = 31;
        s.w = 432;
        s.h = 272;
        s.addr = end - kPromptBitmapFromEnd;
        MDINOSD_SetSpriteConfig(&s, n);  // disabled until a prompt is shown
    }
    // The sprites are off: no prompt is shown after a bring-up.
    PromptShown = 0;
    PromptLock = 0;
    for (BYTE n = 0; n < 3; ++n) {
        stLayer[n] = LAYER_CTL_INFO{};
        MDINOSD_SetLayerConfig(&stLayer[n], n);
    }
    MDINOSD_SetLayerPalette(&stLayer[0], 0, 64, OsdPaletteRGB);
    MDINOSD_SetLayerPalette(&stLayer[2], 0, 32, OsdPaletteRGB);
    OSD_SetFontMAP();
    // A bring-up of a chip that is already running (a second createNew) starts with the
    // blue test pattern: a colour box left from before would cover it.
    stSBOX = SBOX_CTL_INFO{};
    stSBOX.alpha = 31;
    MDINOSD_SetSBoxConfig(&stSBOX, 0);
}

MDIN_ERROR_t OSD_SetFontMAP()
{
    const DWORD addr = MemoryEnd() - kFontFromEnd;
    // Every step is made even after a failed one; the first failure is the result.
    MDIN_ERROR_t rc = MDINOSD_SetBitmapData(addr, kOsdFontBytes, OsdFontBitmap);
    stFONT = GACMAP_FONT_INFO{1, 4, 12, 16, addr};
    const MDIN_ERROR_t rc0 = MDINGAC_SetFontMode(&stFONT, &stOSD[0]);
    const MDIN_ERROR_t rc8 = MDINGAC_SetFontMode(&stFONT, &stOSD[8]);
    if (rc == MDIN_NO_ERROR) {
        rc = rc0 != MDIN_NO_ERROR ? rc0 : rc8;
    }
    return rc;
}

MDIN_ERROR_t OSD_ModifyPalette_M(unsigned char yuv)
{
    const BYTE* table = yuv ? OsdPaletteYUV : OsdPaletteRGB;
    return MDINOSD_SetLayerPalette(&stLayer[0], 0, 64, table);
}

MDIN_ERROR_t OSD_ModifyPalette_X(unsigned char yuv)
{
    const BYTE* table = yuv ? OsdPaletteYUV : OsdPaletteRGB;
    return MDINOSD_SetLayerPalette(&stLayer[2], 0, 32, table);
}

int ConvertOSDString(const char* text, unsigned char* out, int max)
{
    if (max < 1 || text == nullptr || out == nullptr) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    int n = 0;
    while (*p != 0 && n < max) {
        const unsigned char b = *p;
        if (b <= 136) {
            // 0x20-0x7E are the ASCII cells, 127-136 the block, gauge and arrow cells.
            // Bytes 1-31 would fall before the font's first cell: they write nothing.
            if (b >= 32) {
                out[n++] = static_cast<unsigned char>(b - 32);
            }
            ++p;
            continue;
        }
        // A multi-byte character: the lead and the continuation bytes behind it (as many as
        // the lead announces, or all of them behind a lead that announces none).
        const int want = SequenceLength(b);
        size_t length = 1;
        while ((want == 0 || static_cast<int>(length) < want) && IsContinuation(p[length])) {
            ++length;
        }
        if (p[length] == 0 && want != 0 && static_cast<int>(length) < want) {
            break;  // cut short by the end of the text
        }
        const int cell = GlyphCell(p, length);
        if (cell >= 0) {
            out[n++] = static_cast<unsigned char>(cell);
        }
        p += length;
    }
    return n;
}

void PromptTimeoutHandler()
{
    if (PromptLock != 0 || PromptShown == 0) {
        return;
    }
    // Measured on the monotonic clock; taken as unsigned seconds like the time-outs of the
    // appliance's other loops.
    const uint64_t elapsed = static_cast<uint64_t>(MonotonicSeconds() - PromptShownAt);
    if (elapsed >= static_cast<uint64_t>(kPromptHideSeconds)) {
        VPROC_HidePrompt();
    }
}

}  // namespace Vproc

using namespace Vproc;

int VPROC_ShowPrompt(const char* title, const char* message, int lock)
{
    stLayer[0].ctrl = 0;
    MDINOSD_SetLayerConfig(&stLayer[0], 0);
    stLayer[1].ctrl = 0;
    MDINOSD_SetLayerConfig(&stLayer[1], 1);
    for (BYTE n : {BYTE{0}, BYTE{8}}) {
        stOSD[n].x = 64;
        stOSD[n].y = 64;
        MDINOSD_SetSpriteConfig(&stOSD[n], n);
    }
    unsigned char cells[kPromptColumns + 1] = {0};
    // Row 0: the title bar.
    const int n = ConvertOSDString(title ? title : "", cells, kPromptColumns);
    if (n > 0) {
        MDINGAC_SetDrawXYMode(0, 0, cells, static_cast<WORD>(n), 0x13);
    }
    DrawBlanks(0, static_cast<WORD>(n), kPromptColumns - n, 3);
    // Rows 1-3: the message box, the message indented by one cell on row 2.
    DrawBlanks(1, 0, kPromptColumns, 0x71);
    cells[0] = 0;
    const int m = ConvertOSDString(message ? message : "", cells + 1, kPromptColumns - 1);
    MDINGAC_SetDrawXYMode(2, 0, cells, static_cast<WORD>(m + 1), 0x71);
    DrawBlanks(2, static_cast<WORD>(m + 1), kPromptColumns - 1 - m, 1);
    DrawBlanks(3, 0, kPromptColumns, 0x71);
    for (WORD row = 4; row < kPromptRows; ++row) {
        DrawBlanks(row, 0, kPromptColumns, 0);
    }
    MDINOSD_EnableSprite(&stOSD[0], 1);
    MDINOSD_EnableSprite(&stOSD[8], 1);
    PromptShown = 1;
    PromptShownAt = MonotonicSeconds();
    PromptLock = lock;
    return 0;
}

int VPROC_HidePrompt()
{
    MDINOSD_EnableSprite(&stOSD[0], 0);
    MDINOSD_EnableSprite(&stOSD[8], 0);
    PromptShown = 0;
    PromptLock = 0;
    return 0;
}

int VPROC_ShowBlue()
{
    if (BluePattern >= kBlueCustom) {
        stSBOX = SBOX_CTL_INFO{};
        stSBOX.ctrl = 2;  // filled plane, no border
        stSBOX.alpha = static_cast<BYTE>(BlueColor[3] >> 3);
        stSBOX.l = 0;
        stSBOX.t = 0;
        stSBOX.r = OutW ? OutW : 1920;
        stSBOX.b = OutH ? OutH : 1080;
        const DWORD color = (static_cast<DWORD>(BlueColor[0]) << 16) |
                            ((static_cast<DWORD>(BlueColor[1]) << 8 | BlueColor[2]) & 0xFFFFu);
        stSBOX.bColor = color;
        stSBOX.pColor = color;
        MDINOSD_SetSBoxConfig(&stSBOX, 0);
    } else {
        MDIN3xx_SetOutTestPattern(static_cast<BYTE>(BluePattern == 0 ? 13 : BluePattern));
    }
    BlueShown = 1;
    return 0;
}

int VPROC_HideBlue()
{
    if (BluePattern >= kBlueCustom) {
        stSBOX = SBOX_CTL_INFO{};
        stSBOX.alpha = 31;
        stSBOX.ctrl = 0;
        MDINOSD_SetSBoxConfig(&stSBOX, 0);
    } else {
        MDIN3xx_SetOutTestPattern(0);
    }
    BlueShown = 0;
    return 0;
}

int VPROC_SetBluePattern(int p)
{
    if (BlueShown && p != BluePattern) {
        VPROC_HideBlue();
        BluePattern = p;
        VPROC_ShowBlue();
    } else {
        BluePattern = p;
    }
    return 0;
}

int VPROC_SetBluePatternColor(unsigned short r, unsigned short g, unsigned short b, unsigned short a)
{
    BlueColor[0] = r;
    BlueColor[1] = g;
    BlueColor[2] = b;
    BlueColor[3] = a;
    if (BlueShown) {
        VPROC_ShowBlue();
    }
    return 0;
}

int VPROC_IsBlue()
{
    return BlueShown;
}
