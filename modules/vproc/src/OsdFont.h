// The on-screen display font and the glyph map of its multi-byte characters. The data
// are generated (tools/gen_osd_font.py) and committed.
#pragma once

namespace Vproc {

// 185 cells of 12 x 16 pixels, 32 bytes each: sixteen 16-bit rows, high byte first,
// bit 15 the leftmost pixel, stored in four groups of four rows, last row of a group first.
constexpr unsigned kOsdFontCells = 185;
constexpr unsigned kOsdCellBytes = 32;
constexpr unsigned kOsdFontBytes = kOsdFontCells * kOsdCellBytes;  // 5920
extern const unsigned char OsdFontBitmap[kOsdFontBytes];

struct OsdGlyph {
    const char* utf8;    // the character, UTF-8
    unsigned char code;  // glyph code 140..216; its cell is code - 32
};
constexpr unsigned kOsdGlyphCount = 77;
extern const OsdGlyph OsdGlyphMap[kOsdGlyphCount];

}  // namespace Vproc
