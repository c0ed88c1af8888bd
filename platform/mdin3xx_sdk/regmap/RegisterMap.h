// Register map of our simulated MDIN3xx chip: what the SDK stand-in programs and what the
// simulated chip (platform/chipsim) decodes. Registers are 16-bit words at 16-bit word
// addresses; three pages (host, local, memory) selected by the page register, which every
// page has at the same address. In the memory page, word k is memory bytes
// base + 2k (high byte) and base + 2k + 1 (low byte), base set by MEM_BASE_HI/LO.
#pragma once

namespace MdinRegs {

constexpr unsigned kPageRegister = 0xFFFF;
enum Page : unsigned { kHostPage = 0, kLocalPage = 1, kMemoryPage = 2, kPageCount = 3 };

constexpr unsigned kChipIdValue = 0x0085;
constexpr unsigned kBanks = 32;  // memory size: banks x 16384 bytes
constexpr unsigned kMemoryBytes = kBanks * 16384u;

// ---- host page ------------------------------------------------------------------------
enum Host : unsigned {
    CHIP_ID = 0x0000,  // read only
    RESET = 0x0001,    // 1 soft reset, 2 hard reset
    STATUS = 0x0002,   // bit 0: ready
    MEM_BANKS = 0x0003,
    MEM_BASE_HI = 0x0004,
    MEM_BASE_LO = 0x0005,
    MAIN_DISPLAY = 0x0010,
    AUX_DISPLAY = 0x0011,
    MEM_CONFIG = 0x0012,
    VCLK_PLL_SRC = 0x0013,
    CLOCK_DRIVE = 0x0014,
    IN_DATA_MAP = 0x0015,
    DIG_OUT_MAP = 0x0016,
    OUTPUT_PAD = 0x0017,
    MAIN_FREEZE = 0x0018,
    TEST_PATTERN = 0x0019,
    LTI = 0x001A,
    CTI = 0x001B,
    PEAK_LEVEL = 0x001C,
    PEAK_ENABLE = 0x001D,
    FRONT_NR = 0x001E,
    BW_EXTENSION = 0x001F,
    IPC_BLOCK = 0x0020,
    AUX_FRONT_NR = 0x0021,
    AUX_WITH_MAIN_OSD = 0x0022,
    DEINT_WND_ENABLE = 0x0023,
    DEINT_WND = 0x0024,  // x, y, w, h
    SRC_MAIN_FMT = 0x0030,
    SRC_MAIN_MODE = 0x0031,
    SRC_MAIN_ATTB = 0x0032,
    SRC_AUX_FMT = 0x0033,
    SRC_AUX_MODE = 0x0034,
    OUT_MAIN_FMT = 0x0035,
    OUT_MAIN_MODE = 0x0036,
    OUT_MAIN_H_ACTIVE = 0x0037,
    OUT_MAIN_V_ACTIVE = 0x0038,
    OUT_AUX_FMT = 0x0039,
    OUT_AUX_MODE = 0x003A,
    ENC_FMT = 0x003B,
    PATHS = 0x003C,        // srcPATH << 8 | dacPATH
    MAIN_CROP = 0x0040,    // w, h, x, y
    MAIN_VIEW = 0x0044,    // w, h, x, y
    SCALE_APPLY = 0x0048,  // written last: the scaler takes the windows
    MAIN_CSC = 0x0050,     // brightness, contrast, saturation, hue, mode
    AUX_CSC = 0x0058,      // brightness, contrast, saturation, hue, mode
    COEF_BLOCKS = 0x0100,  // 16 blocks of 16 words: filter coefficients
};
enum CoefBlock : unsigned {
    COEF_FRONT_NR = 0,
    COEF_AUX_FRONT_NR,
    COEF_PEAKING,
    COEF_COLOR_EN,
    COEF_BLOCK_NR,
    COEF_MOSQUITO,
    COEF_COLOR_TONE,
    COEF_MFC_HY,
    COEF_MFC_HC,
    COEF_MFC_VY,
    COEF_MFC_VC,
};
constexpr unsigned kCoefBlockWords = 16;

// ---- local page (on-screen display) ----------------------------------------------------
enum Local : unsigned {
    BG_LAYER_COLOR = 0x0000,  // hi, lo (0xRRGGBB)
    BG_BOX_COLOR = 0x0002,
    BG_BOX_ENABLE = 0x0003,  // bit per box
    SPRITES = 0x0100,        // 12 sprites of 8 words: ctrl, x, y, alpha, w, h, addr hi, addr lo
    LAYERS = 0x0200,         // 3 layers of 4 words: ctrl, palette start, palette bytes
    PALETTES = 0x0300,       // 3 layers of 32 words: 16 entries of (blue << 8 | alpha, red << 8 | green)
    SBOXES = 0x0400,      // 4 boxes of 16 words: ctrl, alpha, thick, l, t, r, b, border hi, lo, plane hi, lo
    FONT = 0x0500,        // mode, attb, cell w, cell h, addr hi, addr lo
    GAC_TARGET = 0x0510,  // bitmap addr hi, lo, bitmap width, row, col, attr, count
    GAC_START = 0x0517,   // written last: the engine draws the cells below
    GAC_CELLS = 0x0600,   // one cell number per word, up to 64
};
constexpr unsigned kSpriteWords = 8;
constexpr unsigned kSpriteCount = 12;
constexpr unsigned kLayerWords = 4;
constexpr unsigned kPaletteWords = 32;
constexpr unsigned kSBoxWords = 16;
constexpr unsigned kGacMaxCells = 64;

}  // namespace MdinRegs
