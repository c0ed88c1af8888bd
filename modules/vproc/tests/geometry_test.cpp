// Picture geometry, row by row: the worked examples and the cases between them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Geometry.h"

using Vproc::ComputeGeometry;
using Vproc::GeometryInput;
using Vproc::GeometryResult;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Sets the sizes and the output format and leaves the rest at the defaults of GeometryInput. Rows
// that use it unchanged therefore test the aspect mode with the whole source and the full window.
GeometryInput Frame(uint16_t sw, uint16_t sh, uint16_t ow, uint16_t oh)
{
    GeometryInput in;
    in.srcW = sw;
    in.srcH = sh;
    in.outW = ow;
    in.outH = oh;
    in.outMainFormat = 4;  // a progressive output other than 720x480i60
    return in;
}

// Filled by position in the table, so the order matters: the first group has the crop position
// before its size, while the two windows have their size before the position. The first crop is
// the request turned into pixels; the crop window is what remains after the output mode has
// trimmed it.
struct Expect {
    uint16_t cropX, cropY, cropW, cropH;
    uint16_t dstW, dstH, offX, offY;
    uint16_t cw, ch, cx, cy;  // crop window
    uint16_t vw, vh, vx, vy;  // view window
};

struct Row {
    const char* name;
    GeometryInput in;
    Expect e;
};

// Takes the input by value, lets the callable change the copy and returns it, so a row can adjust
// a few fields inside one initialiser. The callable is a template parameter because each lambda
// has a type of its own.
template <typename F>
GeometryInput With(GeometryInput in, F f)
{
    f(in);
    return in;
}

const Row kRows[] = {
    {"aspect 1080p source on 720p output: equal ratios take the pillar branch",
     Frame(1920, 1080, 1280, 720),
     {0, 0, 1920, 1080, 1280, 720, 0, 0, 1920, 1080, 0, 0, 1280, 720, 0, 0}},
    {"aspect 720x576 on 1080p: pillars of 280",
     Frame(720, 576, 1920, 1080),
     {0, 0, 720, 576, 1920, 1080, 0, 0, 720, 576, 0, 0, 1360, 1080, 280, 0}},
    {"crop x 0.5 is a fraction, width 0 the rest of the source",
     With(Frame(1920, 1080, 1920, 1080),
          [](GeometryInput& i) {
              // 0.5 * 1920 = 960 for the position, and the unset width becomes the remainder, 1920
              // - 960 = 960.
              i.cropX = 0.5;
              i.outControl = 0;
          }),
     {960, 0, 960, 1080, 1920, 1080, 0, 0, 960, 1080, 960, 0, 1920, 1080, 0, 0}},
    {"crop x 1.0 is one pixel, width 1.0 the full width (cut to fit)",
     With(Frame(1920, 1080, 1920, 1080),
          [](GeometryInput& i) {
              // The same 1.0 is read in two ways: as a position it is one pixel, as a size it is
              // the whole source. The full 1920 then no longer fits behind x 1 and is cut to 1919.
              i.cropX = 1.0;
              i.cropW = 1.0;
              i.outControl = 0;
          }),
     {1, 0, 1919, 1080, 1920, 1080, 0, 0, 1919, 1080, 1, 0, 1920, 1080, 0, 0}},
    {"crop width 1.0 alone is the full width, height 1.0 the full height",
     With(Frame(1920, 1080, 1920, 1080),
          [](GeometryInput& i) {
              i.cropW = 1.0;
              i.cropH = 1.0;
              i.outControl = 0;
          }),
     {0, 0, 1920, 1080, 1920, 1080, 0, 0, 1920, 1080, 0, 0, 1920, 1080, 0, 0}},
    {"crop beyond the source is clamped to it",
     With(Frame(1920, 1080, 1920, 1080),
          [](GeometryInput& i) {
              // The position is limited first, to 1920 and 1080, which leaves no room, so the
              // requested 100 x 50 shrinks to 0 x 0. The window on the output is unaffected.
              i.cropX = 5000;
              i.cropY = 2000;
              i.cropW = 100;
              i.cropH = 50;
              i.outControl = 0;
          }),
     {1920, 1080, 0, 0, 1920, 1080, 0, 0, 0, 0, 1920, 1080, 1920, 1080, 0, 0}},
    {"window -1 with pixel repeat 2 halves the displayed source width",
     With(Frame(1440, 480, 1280, 720),
          [](GeometryInput& i) {
              // -1 asks for the native width, here 1440 / 2 = 720 because every pixel is sent
              // twice, and 1 for the full height. The rest of the line is split evenly: (1280 -
              // 720) / 2 = 280.
              i.dstW = -1;
              i.dstH = 1;
              i.pixelRepeat = 2;
              i.outControl = 0;
          }),
     {0, 0, 1440, 480, 720, 720, 280, 0, 1440, 480, 0, 0, 720, 720, 280, 0}},
    {"window 0 is the native size, the same as -1",
     With(Frame(1440, 480, 1280, 720),
          [](GeometryInput& i) {
              // Now the height is native too: 480 lines, centred at (720 - 480) / 2 = 120.
              i.dstW = 0;
              i.dstH = 0;
              i.pixelRepeat = 2;
              i.outControl = 0;
          }),
     {0, 0, 1440, 480, 720, 480, 280, 120, 1440, 480, 0, 0, 720, 480, 280, 120}},
    {"window 0.5 of a 1920 output is centred at 480",
     With(Frame(1920, 1080, 1920, 1080),
          [](GeometryInput& i) {
              i.dstW = 0.5;
              i.outControl = 0;
          }),
     {0, 0, 1920, 1080, 960, 1080, 480, 0, 1920, 1080, 0, 0, 960, 1080, 480, 0}},
    {"an odd margin of 405 puts the window at 202",
     With(Frame(1920, 1080, 1920, 1080),
          [](GeometryInput& i) {
              // 1920 - 1515 = 405, and half of that, 202.5, is cut to 202; the odd pixel ends up
              // on the right.
              i.dstW = 1515;
              i.outControl = 0;
          }),
     {0, 0, 1920, 1080, 1515, 1080, 202, 0, 1920, 1080, 0, 0, 1515, 1080, 202, 0}},
    {"window 5000 pixels is clamped to the output",
     With(Frame(1920, 1080, 1280, 720),
          [](GeometryInput& i) {
              i.dstW = 5000;
              i.dstH = 5000;
              i.outControl = 0;
          }),
     {0, 0, 1920, 1080, 1280, 720, 0, 0, 1920, 1080, 0, 0, 1280, 720, 0, 0}},
    {"p2p shows the centre of a 1080p crop on 720p",
     With(Frame(1920, 1080, 1280, 720), [](GeometryInput& i) { i.outControl = 2; }),
     {0, 0, 1920, 1080, 1280, 720, 0, 0, 1280, 720, 320, 180, 1280, 720, 0, 0}},
    {"p2p with a crop smaller than the window leaves a border",
     With(Frame(720, 480, 1280, 720), [](GeometryInput& i) { i.outControl = 2; }),
     {0, 0, 720, 480, 1280, 720, 0, 0, 720, 480, 0, 0, 720, 480, 280, 120}},
    {"padding cuts the sides of a 4:3 crop to fill 16:9",
     With(Frame(1920, 1080, 1280, 720),
          [](GeometryInput& i) {
              i.outControl = 3;
              i.cropW = 1440;
          }),
     {0, 0, 1440, 1080, 1280, 720, 0, 0, 1440, 810, 0, 135, 1280, 720, 0, 0}},
    {"padding cuts top and bottom of a wide crop shown 4:3",
     With(Frame(1920, 1080, 1024, 768), [](GeometryInput& i) { i.outControl = 3; }),
     {0, 0, 1920, 1080, 1024, 768, 0, 0, 1440, 1080, 240, 0, 1024, 768, 0, 0}},
    {"aspect letterbox when the window is relatively taller",
     Frame(1920, 1080, 1024, 768),
     {0, 0, 1920, 1080, 1024, 768, 0, 0, 1920, 1080, 0, 0, 1024, 576, 0, 96}},
    {"aspect on 720x480i60 fills the window",
     With(Frame(720, 576, 720, 480),
          [](GeometryInput& i) {
              // Keeping the ratio would make the picture 480 * 720 / 576 = 600 wide. Output format
              // 0 is exempt from that and uses all 720 pixels.
              i.outMainFormat = 0;
              i.outInterlaced = true;
              i.srcProgressive = false;
          }),
     {0, 0, 720, 576, 720, 480, 0, 0, 720, 576, 0, 0, 720, 480, 0, 0}},
    {"an unknown output control mode behaves as aspect",
     With(Frame(720, 576, 1920, 1080), [](GeometryInput& i) { i.outControl = 77; }),
     {0, 0, 720, 576, 1920, 1080, 0, 0, 720, 576, 0, 0, 1360, 1080, 280, 0}},
    {"left-top corner: aspect pillars start at the origin",
     With(Frame(720, 576, 1920, 1080), [](GeometryInput& i) { i.leftTop = 1; }),
     {0, 0, 720, 576, 1920, 1080, 0, 0, 720, 576, 0, 0, 1360, 1080, 0, 0}},
    {"left-top corner: aspect letterbox starts at the origin",
     With(Frame(720, 576, 1920, 1080),
          [](GeometryInput& i) {
              // The window is 960 x 1080, and the picture in it is 960 * 576 / 720 = 768 lines
              // high. Centring would put it at x 480 and y 156; with leftTop both are 0.
              i.leftTop = 1;
              i.dstW = 0.5;
          }),
     {0, 0, 720, 576, 960, 1080, 0, 0, 720, 576, 0, 0, 960, 768, 0, 0}},
    {"left-top corner: p2p starts at the origin",
     With(Frame(720, 480, 1280, 720),
          [](GeometryInput& i) {
              // Without leftTop the same sizes give the offsets 280 and 120, as in the earlier row
              // with a border.
              i.leftTop = 1;
              i.outControl = 2;
          }),
     {0, 0, 720, 480, 1280, 720, 0, 0, 720, 480, 0, 0, 720, 480, 0, 0}},
    {"left-top corner: stretch window at the origin",
     With(Frame(1920, 1080, 1920, 1080),
          [](GeometryInput& i) {
              i.leftTop = 1;
              i.dstW = 0.5;
              i.dstH = 0.5;
              i.outControl = 0;
          }),
     {0, 0, 1920, 1080, 960, 540, 0, 0, 1920, 1080, 0, 0, 960, 540, 0, 0}},
    {"progressive to interlaced: the vertical reduction stops at 0.4",
     With(Frame(1920, 1080, 720, 576),
          [](GeometryInput& i) {
              // The picture in the 360 x 288 window is 202 lines high, at 144 + (288 - 202) / 2 =
              // 187. Squeezing 1080 lines into 202 would go below the factor 0.4, so only 202 /
              // 0.4 = 505 source lines are used, from (1080 - 505) / 2 = 287 on. The width is
              // reduced along with them, to 912 at x 504.
              i.outInterlaced = true;
              i.outMainFormat = 1;
              i.dstW = 0.5;
              i.dstH = 0.5;
          }),
     {0, 0, 1920, 1080, 360, 288, 180, 144, 912, 505, 504, 287, 360, 202, 180, 187}},
    {"interlaced source to interlaced output is not limited",
     With(Frame(1920, 1080, 720, 576),
          [](GeometryInput& i) {
              // Differs from the row above only in srcProgressive. The view window stays the same,
              // but the whole source is used, so the limit applies only to a progressive source on
              // an interlaced output.
              i.outInterlaced = true;
              i.srcProgressive = false;
              i.outMainFormat = 1;
              i.dstW = 0.5;
              i.dstH = 0.5;
          }),
     {0, 0, 1920, 1080, 360, 288, 180, 144, 1920, 1080, 0, 0, 360, 202, 180, 187}},
    {"negative crop values are the origin and the whole source",
     With(Frame(1280, 720, 1280, 720),
          [](GeometryInput& i) {
              // -0.5 is not taken as a fraction: a negative position becomes 0 and a negative size
              // the whole source, whatever the amount.
              i.cropX = -3;
              i.cropY = -0.5;
              i.cropW = -10;
              i.cropH = -1;
              i.outControl = 0;
          }),
     {0, 0, 1280, 720, 1280, 720, 0, 0, 1280, 720, 0, 0, 1280, 720, 0, 0}},
    {"not-a-number crop and window values convert to 0",
     With(Frame(1280, 720, 1280, 720),
          [](GeometryInput& i) {
              // Not-a-number differs from 0 here: a size of 0 asks for the rest or the native
              // size, but these end up truly empty. An empty window is still centred, at 1280 / 2
              // = 640 and 720 / 2 = 360.
              i.cropX = kNaN;
              i.cropW = kNaN;
              i.dstW = kNaN;
              i.dstH = kNaN;
              i.outControl = 0;
          }),
     {0, 0, 0, 720, 0, 0, 640, 360, 0, 720, 0, 0, 0, 0, 640, 360}},
    {"not-a-number and zero pixel repeat become 1.0",
     With(Frame(1440, 480, 1280, 720),
          [](GeometryInput& i) {
              // With a repeat of 1.0 the native width is 1440, which is then limited to the 1280
              // of the output. A repeat of 2 would have given 720.
              i.pixelRepeat = kNaN;
              i.dstW = 0;
              i.outControl = 0;
          }),
     {0, 0, 1440, 480, 1280, 720, 0, 0, 1440, 480, 0, 0, 1280, 720, 0, 0}},
    {"infinite window values are clamped to the output",
     With(Frame(1280, 720, 1280, 720),
          [](GeometryInput& i) {
              // The two signs take different ways to a full window: plus infinity is cut to 1280,
              // while minus infinity counts as negative and gives the native 720 lines.
              i.dstW = kInf;
              i.dstH = -kInf;
              i.outControl = 0;
          }),
     {0, 0, 1280, 720, 1280, 720, 0, 0, 1280, 720, 0, 0, 1280, 720, 0, 0}},
    {"zero sizes everywhere: aspect falls back to 0.75 ratios",
     Frame(0, 0, 0, 0),
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"padding with an empty window divides by zero without undefined conversions",
     With(Frame(1280, 720, 1280, 720),
          [](GeometryInput& i) {
              // 0.0001 * 1280 is cut to 0, and so is the height, so the ratio of the window is 0 /
              // 0. The expected result is a crop window without lines in the middle of the source,
              // at y 360.
              i.outControl = 3;
              i.dstW = 0.0001;
              i.dstH = 0.0001;
          }),
     {0, 0, 1280, 720, 0, 0, 640, 360, 1280, 0, 0, 360, 0, 0, 640, 360}},
};

TEST(Geometry, WorkedExamplesAndEdges)
{
    // Expectations that fail do not stop the loop, so one run reports every wrong number, with the
    // name of its row.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const GeometryResult r = ComputeGeometry(row.in);
        const Expect& e = row.e;
        EXPECT_EQ(r.cropX, e.cropX);
        EXPECT_EQ(r.cropY, e.cropY);
        EXPECT_EQ(r.cropW, e.cropW);
        EXPECT_EQ(r.cropH, e.cropH);
        EXPECT_EQ(r.dstW, e.dstW);
        EXPECT_EQ(r.dstH, e.dstH);
        EXPECT_EQ(r.offX, e.offX);
        EXPECT_EQ(r.offY, e.offY);
        EXPECT_EQ(r.crop.w, e.cw);
        EXPECT_EQ(r.crop.h, e.ch);
        EXPECT_EQ(r.crop.x, e.cx);
        EXPECT_EQ(r.crop.y, e.cy);
        EXPECT_EQ(r.view.w, e.vw);
        EXPECT_EQ(r.view.h, e.vh);
        EXPECT_EQ(r.view.x, e.vx);
        EXPECT_EQ(r.view.y, e.vy);
    }
}

// The native window width is divided by the pixel repeat, so a zero must never get that far.
// Not-a-number is listed separately because a comparison such as pr <= 0 is false for it. The
// result carries the value actually used, and a usable 2.5 passes unchanged.
TEST(Geometry, NonPositivePixelRepeatIsReplacedByOne)
{
    for (double pr : {0.0, -2.0, kNaN}) {
        GeometryInput in = Frame(1280, 720, 1280, 720);
        in.pixelRepeat = pr;
        EXPECT_EQ(ComputeGeometry(in).pixelRepeat, 1.0);
    }
    GeometryInput in = Frame(1280, 720, 1280, 720);
    in.pixelRepeat = 2.5;
    EXPECT_EQ(ComputeGeometry(in).pixelRepeat, 2.5);
}

// In C++ converting a double whose whole part does not fit the integer type is undefined, so these
// helpers limit the value first. Fractions are cut towards zero, values out of range stop at the
// nearest limit and not-a-number gives 0: -1.5 becomes 0 unsigned and -1 signed, and 1e12 becomes
// 65535 and 2147483647.
TEST(Geometry, DoubleConversionsAreDefined)
{
    struct {
        double v;
        uint16_t u16;
        int32_t i32;
    } const rows[] = {
        {kNaN, 0, 0},
        {-1.5, 0, -1},
        {0.99, 0, 0},
        {1.99, 1, 1},
        {65534.9, 65534, 65534},
        {65535.0, 65535, 65535},
        {1e12, 65535, 2147483647},
        {kInf, 65535, 2147483647},
        {-kInf, 0, INT32_MIN},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.v));
        EXPECT_EQ(Vproc::TruncU16(row.v), row.u16);
        EXPECT_EQ(Vproc::TruncI32(row.v), row.i32);
    }
}

}  // namespace
