// Picture geometry: turns the scripts' loose crop, window, pixel-repeat, placement and
// output-control settings into the scaler's crop and view windows and the values reported
// back to scripts. A pure function of its inputs.
#pragma once

#include <stdint.h>

namespace Vproc {

enum OutControlMode : uint16_t {
    OUTCTRL_STRETCH = 0,
    OUTCTRL_ASPECT = 1,
    OUTCTRL_P2P = 2,
    OUTCTRL_PADDING = 3
};

struct GeometryInput {
    uint16_t srcW = 0, srcH = 0;  // active size of the main source format
    uint16_t outW = 0, outH = 0;  // active size of the main output format
    bool srcProgressive = true;
    bool outInterlaced = false;
    uint8_t outMainFormat = 0;  // VIDOUT_* number (0 disables the aspect keeping)
    double pixelRepeat = 1.0;
    double cropX = 0, cropY = 0, cropW = 0, cropH = 0;
    double dstW = 1.0, dstH = 1.0;
    uint8_t leftTop = 0;
    uint16_t outControl = OUTCTRL_ASPECT;
};

struct Window {
    uint16_t w = 0, h = 0, x = 0, y = 0;
};

struct GeometryResult {
    double pixelRepeat = 1.0;  // the factor used: a non-positive (or not-a-number) one becomes 1.0
    uint16_t cropX = 0, cropY = 0, cropW = 0, cropH = 0;
    uint16_t dstW = 0, dstH = 0, offX = 0, offY = 0;
    Window crop;  // the scaler's crop window
    Window view;  // the scaler's view window
};

GeometryResult ComputeGeometry(const GeometryInput& in);

// Double to 16-bit unsigned, dropping the fraction: not-a-number and negative values give 0,
// values beyond the range the largest value (as the appliance's hardware conversion does).
uint16_t TruncU16(double v);
// The same to a signed 32-bit value (not-a-number 0, saturating at both ends).
int32_t TruncI32(double v);

}  // namespace Vproc
