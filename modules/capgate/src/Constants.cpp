/*
 * Holds a fixed table that pairs script-visible names with 32-bit driver values, and hands it out
 * as a plain array. The module's Register function asks for the array once and sets one Lua global
 * per entry from first to last, so if a name were listed twice the later value would win.
 * Different names may share a value. The table is constant data with no set-up step, and nothing
 * here touches Lua. Values must fit int32_t, because brace initialisation rejects a narrowing
 * constant: the pattern 0x80000000 is therefore written as INT32_MIN.
 */
#include "Constants.h"

namespace Capgate {

namespace {

// Added to the list number of each STANDARD entry. The MISC entries use their numbers as they
// stand, 1 to 50, so this offset of 131072 keeps the two families apart: MISC("VGA", 8) is 8,
// while STANDARD("720P50", 8) is 0x20008, or 131080. Changing it moves every STANDARD value at
// once, including the PAL names and STANDARD_MAX.
constexpr int32_t kModeStandardBase = 0x20000;

// Mode numbers relative to their family's base, one apart in list order.
#define MISC(name, n)                                                                                        \
    {                                                                                                        \
        "AMBA_VIDEO_MODE_" name, n                                                                           \
    }
// The name must be a string literal, since it is joined to the prefix by literal concatenation at
// compile time. STANDARD("720P60", 10) becomes the entry "AMBA_VIDEO_MODE_720P60" with value
// 0x2000A. Numbers are given by hand, not counted from the position in the list, so an alias
// repeats the number of its twin: 720P_PAL and 720P50 both pass 8 and come out equal. A new mode
// at the end of the family also needs STANDARD_MAX raised, as that stands one past the last
// number, 25 after 24.
#define STANDARD(name, n)                                                                                    \
    {                                                                                                        \
        "AMBA_VIDEO_MODE_" name, kModeStandardBase + (n)                                                     \
    }

// clang-format off
const Constant kConstants[] = {
    {"AMBA_VIDEO_FORMAT_AUTO", 0},
    {"AMBA_VIDEO_FORMAT_INTERLACE", 1},
    {"AMBA_VIDEO_FORMAT_PROGRESSIVE", 2},

    {"AMBA_VIDEO_TYPE_AUTO", 0},
    {"AMBA_VIDEO_TYPE_YUV_601", 1},
    {"AMBA_VIDEO_TYPE_YUV_656", 2},
    {"AMBA_VIDEO_TYPE_RGB_601", 3},
    {"AMBA_VIDEO_TYPE_RGB_656", 4},
    {"AMBA_VIDEO_TYPE_RGB_RAW", 5},
    {"AMBA_VIDEO_TYPE_YUV_BT1120", 6},
    {"AMBA_VIDEO_TYPE_RGB_BT1120", 7},

    // Frame periods in ticks of the 512 MHz clock: fixed values, rounded as the drivers
    // expect them, not computed.
    {"AMBA_VIDEO_FPS_AUTO", 0},
    {"AMBA_VIDEO_FPS_1", 512000000},
    {"AMBA_VIDEO_FPS_2", 256000000},
    {"AMBA_VIDEO_FPS_3", 170666667},
    {"AMBA_VIDEO_FPS_4", 128000000},
    {"AMBA_VIDEO_FPS_5", 102400000},
    {"AMBA_VIDEO_FPS_6", 85333333},
    {"AMBA_VIDEO_FPS_10", 51200000},
    {"AMBA_VIDEO_FPS_12", 42666667},
    {"AMBA_VIDEO_FPS_13", 39384615},
    {"AMBA_VIDEO_FPS_14", 36571428},
    {"AMBA_VIDEO_FPS_15", 34133333},
    {"AMBA_VIDEO_FPS_20", 25600000},
    {"AMBA_VIDEO_FPS_24", 21333333},
    {"AMBA_VIDEO_FPS_25", 20480000},
    {"AMBA_VIDEO_FPS_30", 17066667},
    {"AMBA_VIDEO_FPS_50", 10240000},
    {"AMBA_VIDEO_FPS_60", 8533333},
    {"AMBA_VIDEO_FPS_120", 4266667},
    {"AMBA_VIDEO_FPS_29_97", 17083750},
    {"AMBA_VIDEO_FPS_59_94", 8541875},
    {"AMBA_VIDEO_FPS_23_976", 21354688},
    {"AMBA_VIDEO_FPS_12_5", 40960000},
    {"AMBA_VIDEO_FPS_6_25", 81920000},
    {"AMBA_VIDEO_FPS_3_125", 163840000},
    {"AMBA_VIDEO_FPS_7_5", 68266667},
    {"AMBA_VIDEO_FPS_3_75", 136533333},

    {"AMBA_VIDEO_MODE_AUTO", 0},
    MISC("320_240", 1),    MISC("320_288", 2),    MISC("360_240", 3),    MISC("360_288", 4),
    MISC("480_240", 5),    MISC("720_240", 6),    MISC("960_240", 7),    MISC("VGA", 8),
    MISC("SVGA", 9),       MISC("XGA", 10),       MISC("SXGA", 11),      MISC("UXGA", 12),
    MISC("QXGA", 13),      MISC("WVGA", 14),      MISC("WSVGA", 15),     MISC("1280_960", 16),
    MISC("WXGA", 17),      MISC("WSXGA", 18),     MISC("WSXGAP", 19),    MISC("WUXGA", 20),
    MISC("480_640", 21),   MISC("SXGAP", 22),     MISC("QSXGA", 23),     MISC("HVGA", 24),
    MISC("480_800", 25),   MISC("2048_1152", 26), MISC("1920_1440", 27), MISC("2560_1440", 28),
    MISC("2208_1242", 29), MISC("2304_1296", 30), MISC("2304_1536", 31), MISC("240_400", 32),
    MISC("1152_648", 33),  MISC("4096_2160", 34), MISC("4016_3016", 35), MISC("4000_3000", 36),
    MISC("960_540", 37),   MISC("3280_2464", 38), MISC("3280_1852", 39), MISC("2520_1424", 40),
    MISC("1640_1232", 41), MISC("2048_1080", 42), MISC("3840_2160", 43), MISC("3072_2048", 44),
    MISC("2688_1512", 45), MISC("2304_1728", 46), MISC("2688_1520", 47), MISC("1296_1032", 48),
    MISC("2560_2048", 49),
    MISC("MISC_MAX", 50),

    STANDARD("480I", 0),        STANDARD("576I", 1),     STANDARD("D1_NTSC", 2),
    STANDARD("D1_PAL", 3),      STANDARD("480P60", 4),   STANDARD("720P24", 5),
    STANDARD("720P25", 6),      STANDARD("720P30", 7),   STANDARD("720P50", 8),
    STANDARD("720P", 9),        STANDARD("720P60", 10),  STANDARD("1080I48", 11),
    STANDARD("1080I50", 12),    STANDARD("1080I", 13),   STANDARD("1080I60", 14),
    STANDARD("1080P24", 15),    STANDARD("1080P25", 16), STANDARD("1080P30", 17),
    STANDARD("1080P50", 18),    STANDARD("1080P", 19),   STANDARD("1080P60", 20),
    STANDARD("2160P24", 21),    STANDARD("2160P24_SE", 22), STANDARD("2160P25", 23),
    STANDARD("2160P30", 24),
    STANDARD("STANDARD_MAX", 25),

    // The PAL names of the 50 Hz modes.
    STANDARD("720P_PAL", 8),
    STANDARD("1080I_PAL", 12),
    STANDARD("1080P_PAL", 18),

    {"AMBA_VIDEO_MODE_OFF", 0x10000000},
    {"AMBA_VIDEO_MODE_TEST", 0x10000001},
    {"AMBA_VIDEO_MODE_CURRENT", 0x70000000},
    {"AMBA_VIDEO_MODE_HDMI_NATIVE", 0x70000001},
    {"AMBA_VIDEO_MODE_MAX", INT32_MIN},
    {"AMBA_VIDEO_MODE_INVALID", -1},

    {"AMBA_VIDEO_BITS_AUTO", 0},
    {"AMBA_VIDEO_BITS_8", 8},
    {"AMBA_VIDEO_BITS_10", 10},
    {"AMBA_VIDEO_BITS_12", 12},
    {"AMBA_VIDEO_BITS_14", 14},
    {"AMBA_VIDEO_BITS_16", 16},

    {"AMBA_VIDEO_RATIO_AUTO", 0},
    {"AMBA_VIDEO_RATIO_4_3", 1},
    {"AMBA_VIDEO_RATIO_16_9", 2},
    {"AMBA_VIDEO_RATIO_1_1", 4},

    {"AMBA_VIDEO_SYSTEM_AUTO", 0},
    {"AMBA_VIDEO_SYSTEM_NTSC", 1},
    {"AMBA_VIDEO_SYSTEM_PAL", 2},
    {"AMBA_VIDEO_SYSTEM_SECAM", 4},
    {"AMBA_VIDEO_SYSTEM_ALL", 15},

    {"AMBA_VIDEO_LINEAR_MODE", 0},
    {"AMBA_VIDEO_2X_HDR_MODE", 1},
    {"AMBA_VIDEO_3X_HDR_MODE", 2},
    {"AMBA_VIDEO_4X_HDR_MODE", 3},
    {"AMBA_VIDEO_INT_HDR_MODE", 15},
    {"AMBA_VIDEO_MODE_TOTAL_NUM", 16},
    {"AMBA_VIDEO_HDR_MODE_INVALID", 255},
    {"AMBA_VIDEO_MODE_FIRST", 0},
    {"AMBA_VIDEO_MODE_LAST", 16},

    {"AMBA_VIN_INPUT_FORMAT_RGB_RAW", 0},
    {"AMBA_VIN_INPUT_FORMAT_YUV_422_INTLC", 1},
    {"AMBA_VIN_INPUT_FORMAT_YUV_422_PROG", 2},
};
// clang-format on

#undef MISC
#undef STANDARD

}  // namespace

// The count is written unconditionally, so the pointer must not be null. It comes from the array's
// own size, which works only where the array type is visible, and it follows the table by itself
// when entries are added or removed.
const Constant* Constants(size_t* count)
{
    *count = sizeof(kConstants) / sizeof(kConstants[0]);
    // The array decays to a pointer here and has no terminating entry, so the count is the
    // caller's only bound. The storage is static: the pointer stays valid for as long as the
    // module is loaded and must not be freed.
    return kConstants;
}

}  // namespace Capgate
