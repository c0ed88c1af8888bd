// The main output as a picture: test pattern or background with the source area, the
// selection boxes, then the main output's sprites through the main layer's palette.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "Chip.h"
#include "chipsim/testing/Control.h"

namespace ChipSim {

using namespace MdinRegs;

namespace {

// Packs a pixel as 0xRRGGBB; the masks keep an oversized component from spilling into its
// neighbour.
uint32_t Rgb(unsigned r, unsigned g, unsigned b)
{
    return (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
}

unsigned Clamp(double v)
{
    // The range test comes before the cast because converting a negative or too large double to
    // unsigned is undefined. Adding 0.5 rounds to nearest, so 127.5 becomes 128.
    return v < 0 ? 0 : v > 255 ? 255 : static_cast<unsigned>(v + 0.5);
}

// Mixes channel by channel: black under 0xFF at alpha 0.5 gives 127.5, stored as 128. Alphas at or
// beyond the ends return one input unchanged.
uint32_t Blend(uint32_t under, uint32_t over, double alpha)
{
    if (alpha >= 1.0) {
        return over;
    }
    if (alpha <= 0.0) {
        return under;
    }
    auto mix = [&](int shift) {
        const double a = (under >> shift) & 0xFF, b = (over >> shift) & 0xFF;
        return Clamp(a + (b - a) * alpha);
    };
    return Rgb(mix(16), mix(8), mix(0));
}

// The chip's output test patterns, as far as a picture needs them.
uint32_t Pattern(unsigned p, unsigned x, unsigned y, unsigned w, unsigned h)
{
    static const uint32_t bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                     0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
    switch (p) {
    case 1:
        return 0xFFFFFF;
    case 2:
        return (x == w / 2 || y == h / 2) ? 0xFFFFFF : 0x000000;
    case 3:
        return (x % 64 == 0 || y % 64 == 0) ? 0xFFFFFF : 0x000000;
    case 4:
        // Eight equal columns: with w = 640, x = 80 picks bar 1 and x = 639 picks bar 7. The index
        // stays below 8 as long as x < w.
        return bars[w ? x * 8 / w : 0];
    case 5:
        return 0x808080;
    case 6:
        return (x >= w / 4 && x < w * 3 / 4 && y >= h / 4 && y < h * 3 / 4) ? 0xFFFFFF : 0x000000;
    case 7:
    case 8: {
        // The ramp stops just short of white: at w = 640 the last column gives 639 * 255 / 640 =
        // 254.
        const unsigned v = w ? x * 255 / w : 0;
        return Rgb(v, v, v);
    }
    case 9: {
        const unsigned v = h ? y * 255 / h : 0;
        return Rgb(v, v, v);
    }
    case 10:
        // Diagonal lines two pixels wide, repeating every 32 pixels along a row.
        return ((x + y) % 32 < 2) ? 0xFFFFFF : 0x000000;
    case 11:
        return 0xFF0000;
    case 12:
        return 0x00FF00;
    case 13:
        return 0x0000FF;
    default:
        return 0x404040;
    }
}

// A palette entry in YCbCr form (output mode not 0) shown as RGB.
uint32_t YcbcrToRgb(unsigned y, unsigned cb, unsigned cr)
{
    // Video range luma: 16 maps to 0 and 235 to about 254.9, which Clamp rounds to 255. Chroma is
    // centred on 128, so Cb = Cr = 128 gives a grey.
    const double Y = 1.164 * (static_cast<double>(y) - 16);
    const double B = static_cast<double>(cb) - 128, R = static_cast<double>(cr) - 128;
    return Rgb(Clamp(Y + 1.596 * R), Clamp(Y - 0.392 * B - 0.813 * R), Clamp(Y + 2.017 * B));
}

}  // namespace

void Chip::Render()
{
    const auto& h = m_regs[kHostPage];
    const auto& l = m_regs[kLocalPage];
    unsigned w = h[OUT_MAIN_H_ACTIVE], ht = h[OUT_MAIN_V_ACTIVE];
    if (w == 0 || ht == 0) {
        w = 640;
        ht = 480;
    }
    frameW = w;
    frameH = ht;
    frame.assign(static_cast<size_t>(w) * ht, 0);
    const unsigned pattern = h[TEST_PATTERN];
    const uint32_t bg = (static_cast<uint32_t>(l[BG_LAYER_COLOR]) << 16 | l[BG_LAYER_COLOR + 1]) & 0xFFFFFF;
    const unsigned vw = h[MAIN_VIEW], vh = h[MAIN_VIEW + 1], vx = h[MAIN_VIEW + 2], vy = h[MAIN_VIEW + 3];
    for (unsigned y = 0; y < ht; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            uint32_t c = 0;
            if (pattern != 0) {
                c = Pattern(pattern, x, y, w, ht);
            } else if (h[MAIN_DISPLAY] != 0) {
                // No video comes in: the source area shows a dark grey ramp on the background.
                const bool inView = x >= vx && x < vx + vw && y >= vy && y < vy + vh;
                c = inView ? Rgb(32 + (vw ? (x - vx) * 64 / vw : 0), 32, 48) : bg;
            }
            frame[static_cast<size_t>(y) * w + x] = c;
        }
    }
    // Selection boxes with a filled plane.
    for (unsigned b = 0; b < 4; ++b) {
        const unsigned base = SBOXES + b * kSBoxWords;
        if ((l[base] & 2u) == 0) {
            continue;
        }
        const double alpha = (l[base + 1] & 31u) / 31.0;
        const uint32_t pc = (static_cast<uint32_t>(l[base + 9]) << 16 | l[base + 10]) & 0xFFFFFF;
        for (unsigned y = l[base + 4]; y < l[base + 6] && y < ht; ++y) {
            for (unsigned x = l[base + 3]; x < l[base + 5] && x < w; ++x) {
                uint32_t& px = frame[static_cast<size_t>(y) * w + x];
                px = Blend(px, pc, alpha);
            }
        }
    }
    // Sprites of the main output (0..7) through layer 0's palette.
    const bool yuv = h[OUT_MAIN_MODE] != 0;
    uint32_t palette[16];
    double palAlpha[16];
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned w0 = l[PALETTES + i * 2], w1 = l[PALETTES + i * 2 + 1];
        const unsigned b = w0 >> 8, a = w0 & 0xFF, r = w1 >> 8, g = w1 & 0xFF;
        palette[i] = yuv ? YcbcrToRgb(g, b, r) : Rgb(r, g, b);
        palAlpha[i] = a / 255.0;
    }
    for (unsigned s = 0; s < 8; ++s) {
        const unsigned base = SPRITES + s * kSpriteWords;
        if ((l[base] & 1u) == 0) {
            continue;
        }
        const unsigned sx = l[base + 1], sy = l[base + 2];
        const double salpha = (l[base + 3] & 31u) / 31.0;
        const unsigned sw = l[base + 4], sh = l[base + 5];
        const unsigned long addr = (static_cast<unsigned long>(l[base + 6]) << 16) | l[base + 7];
        for (unsigned y = 0; y < sh && sy + y < ht; ++y) {
            for (unsigned x = 0; x < sw && sx + x < w; ++x) {
                const unsigned idx = Memory(addr + static_cast<unsigned long>(y) * sw + x) & 0xF;
                uint32_t& px = frame[static_cast<size_t>(sy + y) * w + sx + x];
                px = Blend(px, palette[idx], palAlpha[idx] * salpha);
            }
        }
    }
}

}  // namespace ChipSim

namespace {

// PNG lengths and checksums, and the zlib trailer, are stored high byte first.
void Be32(std::string& out, uint32_t v)
{
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// The image data as one zlib stream at the usual level (a picture of large plain areas packs
// to a few kilobytes); empty when zlib fails.
std::string Deflate(const std::string& raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 6) != Z_OK) {
        return std::string();
    }
    out.resize(size);
    return out;
}

void Chunk(std::string& out, const char* type, const std::string& data)
{
    Be32(out, static_cast<uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    Be32(out, static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()),
                                          static_cast<uInt>(body.size()))));
}

// Writes `bytes` to a new file beside `path` and renames it over `path` once it is complete
// and closed, so that a write that fails (a full disk, a file-size limit) leaves the old
// picture as it was and no piece of the new one. An existing `path` that is not a regular
// file (a device, a FIFO, a folder, a symbolic link) is refused: the rename would replace
// it rather than write into it.
bool ReplaceFile(const std::string& path, const std::string& bytes)
{
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        return false;
    }
    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // the disk is full or the size limit reached
        }
    }
    const bool closed = close(fd) == 0;
    if (done != bytes.size() || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int chipsim_write_png(const char* path)
{
    ChipSim::Chip& c = ChipSim::TheChip();
    std::string raw;
    unsigned w, h;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.Render();
        w = c.frameW;
        h = c.frameH;
        raw.reserve(static_cast<size_t>(w * 3 + 1) * h);
        for (unsigned y = 0; y < h; ++y) {
            raw.push_back('\0');  // filter: none
            for (unsigned x = 0; x < w; ++x) {
                const uint32_t px = c.frame[static_cast<size_t>(y) * w + x];
                raw.push_back(static_cast<char>(px >> 16));
                raw.push_back(static_cast<char>(px >> 8));
                raw.push_back(static_cast<char>(px));
            }
        }
    }
    const std::string packed = Deflate(raw);
    if (packed.empty()) {
        return -1;
    }
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    Be32(ihdr, w);
    Be32(ihdr, h);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", std::string());
    return path != nullptr && ReplaceFile(path, png) ? 0 : -1;
}
