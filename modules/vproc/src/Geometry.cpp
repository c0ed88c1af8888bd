#include "Geometry.h"

#include <cmath>

namespace Vproc {

uint16_t TruncU16(double v)
{
    if (std::isnan(v) || v <= 0.0) {
        return 0;
    }
    if (v >= 65535.0) {
        return 65535;
    }
    return static_cast<uint16_t>(v);
}

int32_t TruncI32(double v)
{
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483647.0) {
        return 2147483647;
    }
    if (v <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

namespace {

// The small integer helpers work on signed values (differences may be negative) and
// every result is stored as a 16-bit unsigned value.
int Half(int n)
{
    return n / 2;
}
uint16_t Even(int n)
{
    return static_cast<uint16_t>(n & 0xFFFE);
}
uint16_t Align16(int n)
{
    return static_cast<uint16_t>((n + 15) & 0xFFF0);
}

// A position: at or below 0 the origin, below 1 a fraction of the size, else pixels;
// never beyond the size.
uint16_t CropPosition(double v, uint16_t size)
{
    uint16_t r;
    if (v <= 0) {
        r = 0;
    } else if (v < 1) {
        r = TruncU16(v * size);
    } else {
        r = TruncU16(v);
    }
    return r > size ? size : r;
}

// A length: at or below 0 the whole size, up to 1 a fraction, else pixels; cut so that
// position + length stays inside the size.
uint16_t CropLength(double v, uint16_t size, uint16_t pos)
{
    uint16_t r;
    if (v <= 0) {
        r = size;
    } else if (v <= 1) {
        r = TruncU16(v * size);
    } else {
        r = TruncU16(v);
    }
    if (pos + r > size) {
        r = static_cast<uint16_t>(size - pos);
    }
    return r;
}

uint16_t Min(uint16_t a, uint16_t b)
{
    return a < b ? a : b;
}

}  // namespace

GeometryResult ComputeGeometry(const GeometryInput& in)
{
    GeometryResult r;
    const double pr = in.pixelRepeat > 0 ? in.pixelRepeat : 1.0;  // also replaces not-a-number
    r.pixelRepeat = pr;

    // Source crop.
    r.cropX = CropPosition(in.cropX, in.srcW);
    r.cropY = CropPosition(in.cropY, in.srcH);
    r.cropW = CropLength(in.cropW, in.srcW, r.cropX);
    r.cropH = CropLength(in.cropH, in.srcH, r.cropY);

    // Destination size: negative a scale factor on the displayed source, 0 native size,
    // up to 1 a fraction of the output, above 1 pixels.
    uint16_t dstW;
    if (in.dstW < 0) {
        dstW = TruncU16(-in.dstW * in.srcW / pr);
    } else if (in.dstW == 0) {
        dstW = TruncU16(in.srcW / pr);
    } else if (in.dstW <= 1) {
        dstW = TruncU16(in.dstW * in.outW);
    } else {
        dstW = TruncU16(in.dstW);
    }
    uint16_t dstH;
    if (in.dstH < 0) {
        dstH = TruncU16(-in.dstH * in.srcH);
    } else if (in.dstH == 0) {
        dstH = in.srcH;
    } else if (in.dstH <= 1) {
        dstH = TruncU16(in.dstH * in.outH);
    } else {
        dstH = TruncU16(in.dstH);
    }
    r.dstW = Min(dstW, in.outW);
    r.dstH = Min(dstH, in.outH);

    // Destination position.
    const int outW = in.outW, outH = in.outH;
    const int cropX = r.cropX, cropY = r.cropY, cropW = r.cropW, cropH = r.cropH;
    const int dW = r.dstW, dH = r.dstH;
    if (in.leftTop != 0) {
        r.offX = r.offY = 0;
    } else {
        r.offX = Even(Half(outW - dW) + 1);
        r.offY = static_cast<uint16_t>(Half(outH - dH));
    }
    const int offX = r.offX, offY = r.offY;

    Window crop{r.cropW, r.cropH, r.cropX, r.cropY};
    Window view{r.dstW, r.dstH, r.offX, r.offY};
    switch (in.outControl) {
    case OUTCTRL_STRETCH:
        break;
    case OUTCTRL_P2P: {
        const int need = TruncU16(dW * pr);
        if (need <= cropW) {
            crop.w = static_cast<uint16_t>(need);
            crop.x = Even(cropX + 1 + Half(cropW - need));
        }
        if (cropH >= dH) {
            crop.h = r.dstH;
            crop.y = static_cast<uint16_t>(cropY + Half(cropH - dH));
        }
        view.w = TruncU16(crop.w / pr);
        view.h = crop.h;
        if (in.leftTop != 0) {
            view.x = view.y = 0;
        } else {
            view.x = Even(offX + 1 + Half(dW - view.w));
            view.y = static_cast<uint16_t>(offY + Half(dH - view.h));
        }
        break;
    }
    case OUTCTRL_PADDING: {
        const double ad = static_cast<double>(dH) / dW;
        const double as = static_cast<double>(cropH) / cropW * pr;
        if (ad > as) {
            crop.w = Align16(TruncU16(pr * cropH / ad));
            crop.x = Even(cropX + 1 + Half(cropW - crop.w));
        } else {
            crop.w = Align16(cropW);
            crop.h = TruncU16(cropW * ad / pr);
            crop.y = static_cast<uint16_t>(cropY + Half(cropH - crop.h));
        }
        break;
    }
    default:  // OUTCTRL_ASPECT and every unknown mode
        if (in.outMainFormat == 0) {
            break;  // 720x480i60: the window is filled
        }
        {
            const double as = cropW == 0 ? 0.75 : cropH / (cropW / pr);
            const double ad = dW == 0 ? 0.75 : static_cast<double>(dH) / dW;
            if (ad > as) {  // bars above and below
                view.w = r.dstW;
                view.h = Even(TruncU16(as * dW));
                view.x = r.offX;
                view.y = static_cast<uint16_t>(Half(outH - dH) + Half(dH - view.h));
            } else {  // bars left and right
                view.h = r.dstH;
                view.w = Align16(TruncU16(dH / as));
                view.x = Even(Half(outW - dW) + 1 + Half(dW - view.w));
                view.y = r.offY;
            }
            if (in.leftTop != 0) {
                view.x = view.y = 0;
            }
        }
        break;
    }

    // A progressive source shown interlaced is never reduced vertically by more than 0.4:
    // a larger source area is narrowed around its centre, keeping its shape.
    if (in.srcProgressive && in.outInterlaced) {
        const int vh = view.h ? view.h : dH;
        const int cw = crop.w ? crop.w : cropW;
        const int vw = view.w ? view.w : dW;
        const int ch = crop.h ? crop.h : cropH;
        if (vh != 0 && cw != 0 && vw != 0 && ch != 0 && static_cast<double>(vh) / ch < 0.4) {
            const int nh = TruncI32(vh / 0.4);
            const int cy = crop.y, cx = crop.x;
            crop.h = static_cast<uint16_t>(nh);
            crop.y = static_cast<uint16_t>(cy + Half(ch - nh));
            const double a = ch / (cw / pr);
            const int nw = Align16(TruncU16(nh / a));
            crop.w = static_cast<uint16_t>(nw);
            crop.x = Even(cx + 1 + Half(cw - nw));
        }
    }
    r.crop = crop;
    r.view = view;
    return r;
}

}  // namespace Vproc
