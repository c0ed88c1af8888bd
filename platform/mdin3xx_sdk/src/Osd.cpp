// On-screen display operations of the SDK stand-in: sprites, layers and palettes, the
// selection boxes, bitmap upload and the text engine.
#include <vector>

#include "Bus.h"

using namespace MdinSdk;
using namespace MdinRegs;

namespace {
// Kept here so that one box's bit can be changed without reading the register back.
WORD g_bgBoxes = 0;  // BG_BOX_ENABLE as last written
WORD Hi(DWORD v)
{
    return static_cast<WORD>(v >> 16);
}
WORD Lo(DWORD v)
{
    return static_cast<WORD>(v);
}
}  // namespace

extern "C" {

MDIN_ERROR_t MDINOSD_SetBGLayerColor(DWORD rgb)
{
    RecordCall("MDINOSD_SetBGLayerColor", {static_cast<long>(rgb)});
    return WriteWords(kLocalPage, BG_LAYER_COLOR, {Hi(rgb), Lo(rgb)});
}

MDIN_ERROR_t MDINOSD_SetBGBoxColor(WORD color)
{
    RecordCall("MDINOSD_SetBGBoxColor", {color});
    return WriteWords(kLocalPage, BG_BOX_COLOR, {color});
}

// Changes one bit and leaves the other boxes as they were: with boxes 0 and 2 on (0x0005),
// enabling box 1 writes 0x0007. The call is recorded before its arguments are checked, as in the
// other operations here, so rejected calls also appear in the log.
MDIN_ERROR_t MDINOSD_EnableBGBox(BYTE index, BOOL on)
{
    RecordCall("MDINOSD_EnableBGBox", {index, on});
    // The register has 16 bits, one per box. Bad arguments share the error code of a failed bus
    // access.
    if (index >= 16) {
        return MDIN_I2C_ERROR;
    }
    const WORD bit = static_cast<WORD>(1u << index);
    const WORD next = static_cast<WORD>(on ? (g_bgBoxes | bit) : (g_bgBoxes & ~bit));
    if (WriteWords(kLocalPage, BG_BOX_ENABLE, {next}) != MDIN_NO_ERROR) {
        return MDIN_I2C_ERROR;
    }
    // Updated only after the write succeeds, so a failed call doesn't leave a box marked as
    // switched when the next call builds on this value.
    g_bgBoxes = next;
    return MDIN_NO_ERROR;
}

// Stores the index in the caller's record, which MDINOSD_EnableSprite later relies on to find the
// sprite. All eight words of the sprite's block go out in one transfer; sprite 3 starts at 0x0100
// + 3 * 8 = 0x0118.
MDIN_ERROR_t MDINOSD_SetSpriteConfig(PSPRITE_CTL_INFO s, BYTE index)
{
    RecordCall("MDINOSD_SetSpriteConfig", {index, s ? s->x : -1, s ? s->y : -1, s ? s->ctrl : -1});
    if (s == nullptr || index >= kSpriteCount) {
        return MDIN_I2C_ERROR;
    }
    s->index = index;
    return WriteWords(kLocalPage, static_cast<WORD>(SPRITES + index * kSpriteWords),
                      {s->ctrl, s->x, s->y, s->alpha, s->w, s->h, Hi(s->addr), Lo(s->addr)});
}

// Rewrites only the control word, the first of the sprite's block, so position and size on the
// chip stay as configured. The record's ctrl changes before the write and keeps the new value even
// if the bus access fails.
MDIN_ERROR_t MDINOSD_EnableSprite(PSPRITE_CTL_INFO s, BOOL on)
{
    RecordCall("MDINOSD_EnableSprite", {s ? s->index : -1, on});
    if (s == nullptr || s->index >= kSpriteCount) {
        return MDIN_I2C_ERROR;
    }
    s->ctrl = static_cast<WORD>(on ? (s->ctrl | 1u) : (s->ctrl & ~1u));
    return WriteWords(kLocalPage, static_cast<WORD>(SPRITES + s->index * kSpriteWords), {s->ctrl});
}

// Sets the record's index, which the palette and repeat calls use to address the layer, so this
// comes before them.
MDIN_ERROR_t MDINOSD_SetLayerConfig(PLAYER_CTL_INFO l, BYTE index)
{
    RecordCall("MDINOSD_SetLayerConfig", {index, l ? l->ctrl : -1});
    if (l == nullptr || index >= 3) {
        return MDIN_I2C_ERROR;
    }
    l->index = index;
    return WriteWords(kLocalPage, static_cast<WORD>(LAYERS + index * kLayerWords),
                      {l->ctrl, l->palStart, l->palSize});
}

// Loads entries into the layer's palette from entry start onwards, two words per entry. For layer
// 1 and start 4 the first word lands at 0x0300 + 32 + 8 = 0x0328. The record keeps the table
// pointer, not a copy of the entries.
MDIN_ERROR_t MDINOSD_SetLayerPalette(PLAYER_CTL_INFO l, BYTE start, WORD bytes, const BYTE* table)
{
    RecordCall("MDINOSD_SetLayerPalette", {l ? l->index : -1, start, bytes, table ? table[0] : -1});
    // A layer has 16 entries: start 12 with 16 bytes ends exactly at 16 and passes, while start 13
    // with the same bytes is refused.
    if (l == nullptr || table == nullptr || l->index >= 3 || start + bytes / 4u > 16) {
        return MDIN_I2C_ERROR;
    }
    l->palStart = start;
    l->palSize = bytes;
    l->pTable = table;
    std::vector<WORD> words;
    // Takes whole entries only; one to three bytes left over at the end are not sent.
    for (unsigned e = 0; e + 4 <= bytes; e += 4) {
        words.push_back(static_cast<WORD>(table[e] << 8 | table[e + 1]));      // blue/Cb, alpha
        words.push_back(static_cast<WORD>(table[e + 2] << 8 | table[e + 3]));  // red/Cr, green/Y
    }
    return WriteWords(kLocalPage, static_cast<WORD>(PALETTES + l->index * kPaletteWords + start * 2u),
                      words.data(), static_cast<unsigned>(words.size()));
}

MDIN_ERROR_t MDINOSD_EnableLayerRepeat(PLAYER_CTL_INFO l, BOOL h, BOOL v)
{
    RecordCall("MDINOSD_EnableLayerRepeat", {l ? l->index : -1, h, v});
    if (l == nullptr || l->index >= 3) {
        return MDIN_I2C_ERROR;
    }
    // Both repeat bits are cleared before being set again, and other control bits survive: 0x000D
    // with h on and v off gives 0x0005.
    l->ctrl = static_cast<WORD>((l->ctrl & ~0x000Cu) | (h ? 4u : 0u) | (v ? 8u : 0u));
    return WriteWords(kLocalPage, static_cast<WORD>(LAYERS + l->index * kLayerWords), {l->ctrl});
}

// Checking bytes first keeps kMemoryBytes - bytes from wrapping below zero. With 0x80000 bytes of
// chip memory, an upload of 0x100 bytes is accepted up to address 0x7FF00.
MDIN_ERROR_t MDINOSD_SetBitmapData(DWORD addr, DWORD bytes, const BYTE* data)
{
    RecordCall("MDINOSD_SetBitmapData", {static_cast<long>(addr), static_cast<long>(bytes)});
    // Compared without adding: addr + bytes would wrap for an address near 2^32 and pass.
    if (data == nullptr || bytes > kMemoryBytes || addr > kMemoryBytes - bytes) {
        return MDIN_I2C_ERROR;
    }
    return WriteMemory(addr, data, bytes);
}

// Writes 11 of the 16 words reserved for each box, so box 2 starts at 0x0420. Each colour is split
// over two words, high half first.
MDIN_ERROR_t MDINOSD_SetSBoxConfig(PSBOX_CTL_INFO b, BYTE index)
{
    RecordCall("MDINOSD_SetSBoxConfig", {index, b ? b->ctrl : -1, b ? b->alpha : -1, b ? b->r : -1,
                                         b ? b->b : -1, b ? static_cast<long>(b->pColor) : -1});
    if (b == nullptr || index >= 4) {
        return MDIN_I2C_ERROR;
    }
    b->index = index;
    return WriteWords(kLocalPage, static_cast<WORD>(SBOXES + index * kSBoxWords),
                      {b->ctrl, b->alpha, b->thick, b->l, b->t, b->r, b->b, Hi(b->bColor), Lo(b->bColor),
                       Hi(b->pColor), Lo(b->pColor)});
}

// Sends the font to the chip and adds the sprite's bitmap address and width to the drawing
// targets. Call it before MDINGAC_SetDrawXYMode, which has nothing to draw into while the target
// list is empty.
MDIN_ERROR_t MDINGAC_SetFontMode(PGACMAP_FONT_INFO f, PSPRITE_CTL_INFO s)
{
    RecordCall("MDINGAC_SetFontMode", {f ? static_cast<long>(f->addr) : -1, s ? s->index : -1});
    if (f == nullptr || s == nullptr) {
        return MDIN_I2C_ERROR;
    }
    FontBinding& b = Binding();
    b.font = *f;
    // Sprites sharing a bitmap are drawn once.
    bool known = false;
    // Bitmaps are matched by address alone, so a second sprite with the same addr adds no target.
    for (unsigned i = 0; i < b.count; ++i) {
        known = known || b.targets[i] == s->addr;
    }
    if (!known && b.count < 12) {
        b.targets[b.count] = s->addr;
        b.widths[b.count] = s->w;
        ++b.count;
    }
    return WriteWords(kLocalPage, FONT, {f->mode, f->attb, f->w, f->h, Hi(f->addr), Lo(f->addr)});
}

// Draws the same row of cells into each bound bitmap, in runs of at most 64. For 100 cells at
// column 5, the first run draws 64 at column 5 and the second 36 at column 69. With no targets or
// a count of zero it succeeds without bus traffic.
MDIN_ERROR_t MDINGAC_SetDrawXYMode(WORD row, WORD col, const BYTE* cells, WORD count, BYTE attr)
{
    RecordCall("MDINGAC_SetDrawXYMode", {row, col, count, attr});
    if (count > 0 && cells == nullptr) {
        return MDIN_I2C_ERROR;
    }
    const FontBinding& b = Binding();
    for (unsigned t = 0; t < b.count; ++t) {
        for (unsigned done = 0; done < count; done += kGacMaxCells) {
            const unsigned n = count - done < kGacMaxCells ? count - done : kGacMaxCells;
            std::vector<WORD> words(cells + done, cells + done + n);
            // The cells must be in place before the second write, whose eighth word, the 1, falls
            // on GAC_START (0x0510 + 7) and starts the drawing.
            if (WriteWords(kLocalPage, GAC_CELLS, words.data(), n) != MDIN_NO_ERROR ||
                WriteWords(kLocalPage, GAC_TARGET,
                           {Hi(b.targets[t]), Lo(b.targets[t]), b.widths[t], row,
                            static_cast<WORD>(col + done), attr, static_cast<WORD>(n), 1}) != MDIN_NO_ERROR) {
                return MDIN_I2C_ERROR;
            }
        }
    }
    return MDIN_NO_ERROR;
}

}  // extern "C"
