// The integer constants the module sets as globals, in the order it sets them.
#include "Constants.h"

namespace Vproc {

namespace {

// The values run from 0 without a gap and equal the row numbers, so VIDSRC_FORMAT_END at 83 is
// also the number of real formats, and 82 is the last one. A format added before the end marker
// moves the marker up by one; one inserted further up would renumber everything after it.
const Constant kSource[] = {
    {"VIDSRC_720x480i60", 0},     {"VIDSRC_720x576i50", 1},     {"VIDSRC_720x480p60", 2},
    {"VIDSRC_720x576p50", 3},     {"VIDSRC_1280x720p60", 4},    {"VIDSRC_1280x720p50", 5},
    {"VIDSRC_1920x1080i60", 6},   {"VIDSRC_1920x1080i50", 7},   {"VIDSRC_1920x1080p60", 8},
    {"VIDSRC_1920x1080p50", 9},   {"VIDSRC_640x480p60", 10},    {"VIDSRC_800x600p60", 11},
    {"VIDSRC_1024x768p60", 12},   {"VIDSRC_1280x1024p60", 13},  {"VIDSRC_1280x720pRGB", 14},
    {"VIDSRC_1280x960p60", 15},   {"VIDSRC_1360x768p60", 16},   {"VIDSRC_1440x900p60", 17},
    {"VIDSRC_640x480p72", 18},    {"VIDSRC_640x480p75", 19},    {"VIDSRC_800x600p56", 20},
    {"VIDSRC_800x600p72", 21},    {"VIDSRC_800x600p75", 22},    {"VIDSRC_1024x768p70", 23},
    {"VIDSRC_1024x768p75", 24},   {"VIDSRC_1152x864p75", 25},   {"VIDSRC_1280x800p60", 26},
    {"VIDSRC_1280x960p60X", 27},  {"VIDSRC_1280x960p85", 28},   {"VIDSRC_1280x960p72", 29},
    {"VIDSRC_1280x960p75", 30},   {"VIDSRC_1280x960p100", 31},  {"VIDSRC_640x350p70", 32},
    {"VIDSRC_640x350p85", 33},    {"VIDSRC_640x400p70", 34},    {"VIDSRC_640x400p85", 35},
    {"VIDSRC_720x400p85", 36},    {"VIDSRC_640x480p85", 37},    {"VIDSRC_640x480p100", 38},
    {"VIDSRC_800x600p85", 39},    {"VIDSRC_800x600p100", 40},   {"VIDSRC_1024x768p85", 41},
    {"VIDSRC_1024x768p100", 42},  {"VIDSRC_1152x864p60", 43},   {"VIDSRC_1152x864p85", 44},
    {"VIDSRC_1152x864p100", 45},  {"VIDSRC_1280x600p60", 46},   {"VIDSRC_1280x720p75", 47},
    {"VIDSRC_1280x768p60", 48},   {"VIDSRC_1280x768p59", 49},   {"VIDSRC_1280x768p75", 50},
    {"VIDSRC_1280x1024p75", 51},  {"VIDSRC_1280x1024p85", 52},  {"VIDSRC_1280x1024p100", 53},
    {"VIDSRC_1600x1200p60", 54},  {"VIDSRC_1600x1200p65", 55},  {"VIDSRC_1600x1200p70", 56},
    {"VIDSRC_1600x1200p72", 57},  {"VIDSRC_1600x1200p75", 58},  {"VIDSRC_1600x1200p85", 59},
    {"VIDSRC_1600x1200p100", 60}, {"VIDSRC_1792x1344p60", 61},  {"VIDSRC_1792x1344p75", 62},
    {"VIDSRC_1856x1392p60", 63},  {"VIDSRC_1856x1392p75", 64},  {"VIDSRC_1800x1440p60", 65},
    {"VIDSRC_1920x1200p60", 66},  {"VIDSRC_1920x1440p60", 67},  {"VIDSRC_1920x1440p75", 68},
    {"VIDSRC_768x576p60", 69},    {"VIDSRC_768x576p72", 70},    {"VIDSRC_768x576p75", 71},
    {"VIDSRC_768x576p85", 72},    {"VIDSRC_768x576p100", 73},   {"VIDSRC_1368x768p60", 74},
    {"VIDSRC_1400x1050p60", 75},  {"VIDSRC_1400x1050p72", 76},  {"VIDSRC_1400x1050p75", 77},
    {"VIDSRC_1400x1050p85", 78},  {"VIDSRC_1400x1050p100", 79}, {"VIDSRC_1680x1050p60", 80},
    {"VIDSRC_1920x1080p75", 81},  {"VIDSRC_1600x900p60", 82},   {"VIDSRC_FORMAT_END", 83},
};

// A numbering of its own, not interchangeable with the source formats: 1920x1080p60 is 13 here but
// 8 as a source, and only 0 to 4 mean the same in both. The rows of OutFrameRateTable and the
// cases of AuxDownFilterSet in Controller.cpp follow these numbers, so a change of order here has
// to be made there too.
const Constant kOutput[] = {
    {"VIDOUT_720x480i60", 0},    {"VIDOUT_720x576i50", 1},    {"VIDOUT_720x480p60", 2},
    {"VIDOUT_720x576p50", 3},    {"VIDOUT_1280x720p60", 4},   {"VIDOUT_1280x720p59", 5},
    {"VIDOUT_1280x720p50", 6},   {"VIDOUT_1280x720p30", 7},   {"VIDOUT_1280x720p25", 8},
    {"VIDOUT_1280x720p24", 9},   {"VIDOUT_1920x1080i60", 10}, {"VIDOUT_1920x1080i59", 11},
    {"VIDOUT_1920x1080i50", 12}, {"VIDOUT_1920x1080p60", 13}, {"VIDOUT_1920x1080p59", 14},
    {"VIDOUT_1920x1080p50", 15}, {"VIDOUT_1920x1080p30", 16}, {"VIDOUT_1920x1080p25", 17},
    {"VIDOUT_1920x1080p24", 18}, {"VIDOUT_640x480p60", 19},   {"VIDOUT_640x480p75", 20},
    {"VIDOUT_800x600p60", 21},   {"VIDOUT_800x600p75", 22},   {"VIDOUT_1024x768p60", 23},
    {"VIDOUT_1024x768p75", 24},  {"VIDOUT_1280x1024p60", 25}, {"VIDOUT_1280x1024p75", 26},
    {"VIDOUT_1360x768p60", 27},  {"VIDOUT_1600x1200p60", 28}, {"VIDOUT_1440x900p60", 29},
    {"VIDOUT_1440x900p75", 30},  {"VIDOUT_1680x1050p60", 31}, {"VIDOUT_1680x1050pRB", 32},
    {"VIDOUT_1920x1080pRB", 33}, {"VIDOUT_1920x1200pRB", 34}, {"VIDOUT_FORMAT_END", 35},
};

// Has no end marker, unlike the two format tables. The controller starts out with OUTCTRL_ASPECT,
// and VPROC_SetOutMode replaces it.
const Constant kOutControl[] = {
    {"OUTCTRL_STRETCH", 0},
    {"OUTCTRL_ASPECT", 1},
    {"OUTCTRL_P2P", 2},
    {"OUTCTRL_PADDING", 3},
};

// From 2 on, the even values are the EMB and MUX variants and each odd value is the SEP variant of
// the one before: 4 is EMB422_10 and 5 is SEP422_10.
const Constant kSourceMode[] = {
    {"MDIN_SRC_RGB444_8", 0},  {"MDIN_SRC_YUV444_8", 1},  {"MDIN_SRC_EMB422_8", 2}, {"MDIN_SRC_SEP422_8", 3},
    {"MDIN_SRC_EMB422_10", 4}, {"MDIN_SRC_SEP422_10", 5}, {"MDIN_SRC_MUX656_8", 6}, {"MDIN_SRC_SEP656_8", 7},
    {"MDIN_SRC_MUX656_10", 8}, {"MDIN_SRC_SEP656_10", 9},
};

// The one table whose values do not all match their rows: 0 to 13 are consecutive, then
// BLUE_CUSTOM jumps to 100 although it sits in row 14. Look entries up by value, not by position.
const Constant kBlue[] = {
    {"BLUE_DEFAULT", 0},   {"BLUE_WHITE", 1},  {"BLUE_CROSS", 2},  {"BLUE_HATCH", 3},   {"BLUE_COLORBAR", 4},
    {"BLUE_GRAY", 5},      {"BLUE_WINDOW", 6}, {"BLUE_H_RAMP", 7}, {"BLUE_WH_RAMP", 8}, {"BLUE_WV_RAMP", 9},
    {"BLUE_DIAGONAL", 10}, {"BLUE_RED", 11},   {"BLUE_GREEN", 12}, {"BLUE_BLUE", 13},   {"BLUE_CUSTOM", 100},
};

}  // namespace

// The counts come from sizeof, so a row added above is picked up by itself. A new table needs an
// entry here and a higher kConstantTableCount: with the old count the extra entry does not
// compile, and a count raised alone leaves an entry with a null pointer and zero rows. The row
// arrays are static, so the pointers stay valid for the whole run.
const ConstantTable kConstantTables[kConstantTableCount] = {
    {kSource, sizeof kSource / sizeof kSource[0]},
    {kOutput, sizeof kOutput / sizeof kOutput[0]},
    {kOutControl, sizeof kOutControl / sizeof kOutControl[0]},
    {kSourceMode, sizeof kSourceMode / sizeof kSourceMode[0]},
    {kBlue, sizeof kBlue / sizeof kBlue[0]},
};

}  // namespace Vproc
