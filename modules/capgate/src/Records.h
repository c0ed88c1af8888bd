// The two argument records the capture drivers read from their arguments files: the
// video-input record (152 bytes) and the audio-input record (44 bytes).
//
// A record is handed over as raw bytes in the processor's byte order (little-endian), every
// field at a fixed offset and every padding byte 0. The layouts are data: one table of
// fields per record (name, kind, offset, width, default), walked by the reset, the field
// writers and the lookup by name. The driver sees the same bytes as a plain C structure;
// the mirror structures below are that view, and the compile-time checks keep the tables
// and the C layout in step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Capgate {

enum class FieldKind : uint8_t {
    Text,    // fixed width, at most width - 1 characters, the rest zero
    Number,  // unsigned, 1, 2 or 4 bytes, little-endian; wider values keep their low bits
};

struct FieldSpec {
    const char* name;
    FieldKind kind;
    uint16_t offset;
    uint16_t width;
    uint32_t defaultNumber;   // Number fields
    const char* defaultText;  // Text fields
};

struct RecordLayout {
    const char* name;         // "VIN" or "AIN", as the log lines name the driver
    size_t size;              // bytes of one hand-over
    const FieldSpec* fields;  // in offset order
    size_t fieldCount;
    const char* writeFailure;  // the message of a failed hand-over
};

constexpr size_t kVinRecordSize = 152;
constexpr size_t kAinRecordSize = 44;
constexpr size_t kMaxRecordSize = kVinRecordSize;

// The default frame period: AMBA_VIDEO_FPS_60, in ticks of the 512 MHz clock.
constexpr uint32_t kDefaultFramePeriod = 8533333;

constexpr FieldKind kText = FieldKind::Text;
constexpr FieldKind kNumber = FieldKind::Number;

// clang-format off
inline constexpr FieldSpec kVinFields[] = {
    {"video_src",         kText,    0,  32, 0,                   "unknown"},
    {"cap_start_x",       kNumber, 32,   2, 0,                   nullptr},
    {"cap_start_y",       kNumber, 34,   2, 0,                   nullptr},
    {"cap_cap_w",         kNumber, 36,   2, 1280,                nullptr},
    {"cap_cap_h",         kNumber, 38,   2, 720,                 nullptr},
    {"sync_start",        kNumber, 40,   2, 0,                   nullptr},
    {"video_system",      kNumber, 42,   1, 0,                   nullptr},
    // 43: padding
    {"frame_rate",        kNumber, 44,   4, kDefaultFramePeriod, nullptr},
    {"aspect_ratio",      kNumber, 48,   1, 0,                   nullptr},
    {"input_type",        kNumber, 49,   1, 2,                   nullptr},
    {"video_format",      kNumber, 50,   1, 2,                   nullptr},
    {"bit_resolution",    kNumber, 51,   1, 16,                  nullptr},
    {"input_format",      kNumber, 52,   1, 2,                   nullptr},
    // 53: padding
    {"line_width",        kNumber, 54,   2, 1280,                nullptr},
    {"f0_height",         kNumber, 56,   2, 720,                 nullptr},
    {"f1_height",         kNumber, 58,   2, 720,                 nullptr},
    {"hs_front_porch",    kNumber, 60,   2, 0,                   nullptr},
    {"hs_pulse_width",    kNumber, 62,   2, 0,                   nullptr},
    {"hs_back_porch",     kNumber, 64,   2, 0,                   nullptr},
    {"f0_vs_front_porch", kNumber, 66,   2, 0,                   nullptr},
    {"f0_vs_pulse_width", kNumber, 68,   2, 0,                   nullptr},
    {"f0_vs_back_porch",  kNumber, 70,   2, 0,                   nullptr},
    {"f1_vs_front_porch", kNumber, 72,   2, 0,                   nullptr},
    {"f1_vs_pulse_width", kNumber, 74,   2, 0,                   nullptr},
    {"f1_vs_back_porch",  kNumber, 76,   2, 0,                   nullptr},
    {"signal_locked",     kNumber, 78,   1, 0,                   nullptr},
    {"freerun",           kNumber, 79,   1, 0,                   nullptr},
    {"pixel_freq",        kNumber, 80,   4, 74250000,            nullptr},
    {"video_signal_type", kNumber, 84,   1, 3,                   nullptr},
    {"hdcp_content",      kNumber, 85,   1, 0,                   nullptr},
    {"interlaced",        kNumber, 86,   1, 0,                   nullptr},
    {"format_name",       kText,   87,  64, 0,                   "unknown"},
    // 151: padding
};

inline constexpr FieldSpec kAinFields[] = {
    {"audio_src",         kText,    0,  32, 0,                   "unknown"},
    {"audio_signal_type", kNumber, 32,   1, 2,                   nullptr},
    // 33..35: padding
    {"sampling",          kNumber, 36,   4, 48000,               nullptr},
    {"channels",          kNumber, 40,   1, 2,                   nullptr},
    {"bit_width",         kNumber, 41,   1, 16,                  nullptr},
    // 42..43: padding
};
// clang-format on

constexpr size_t kVinFieldCount = sizeof(kVinFields) / sizeof(kVinFields[0]);
constexpr size_t kAinFieldCount = sizeof(kAinFields) / sizeof(kAinFields[0]);

inline constexpr RecordLayout kVinLayout = {"VIN", kVinRecordSize, kVinFields, kVinFieldCount,
                                            "Could not write VIN media informations into driver!"};
inline constexpr RecordLayout kAinLayout = {"AIN", kAinRecordSize, kAinFields, kAinFieldCount,
                                            "Could not write AIN media informations into driver!"};

// Exact, case-sensitive lookup of a field by name (a name with an embedded zero byte
// matches nothing); null when the record has no such field.
const FieldSpec* FindField(const RecordLayout& layout, const char* name, size_t length);

// All bytes 0, the text fields "unknown", then the defaults of the number fields.
void ResetRecord(const RecordLayout& layout, uint8_t* record);

// Stores the low `width` bytes of the value, little-endian.
void SetNumber(const FieldSpec& field, uint8_t* record, uint64_t value);
uint32_t GetNumber(const FieldSpec& field, const uint8_t* record);

// Clears the field and copies in the text up to its first zero byte, at most width - 1
// characters, so the field always ends in zeros.
void SetText(const FieldSpec& field, uint8_t* record, const char* text, size_t length);

// ---- the driver's view of the same bytes ------------------------------------------------------
// What the driver compiles: a plain structure with the natural alignment of the processor.
// Never written as a whole (the byte order of the tables is explicit); it only anchors the
// compile-time checks below.

struct AmbaVinRecordView {
    char video_src[32];
    uint16_t cap_start_x;
    uint16_t cap_start_y;
    uint16_t cap_cap_w;
    uint16_t cap_cap_h;
    uint16_t sync_start;
    uint8_t video_system;
    uint32_t frame_rate;
    uint8_t aspect_ratio;
    uint8_t input_type;
    uint8_t video_format;
    uint8_t bit_resolution;
    uint8_t input_format;
    uint16_t line_width;
    uint16_t f0_height;
    uint16_t f1_height;
    uint16_t hs_front_porch;
    uint16_t hs_pulse_width;
    uint16_t hs_back_porch;
    uint16_t f0_vs_front_porch;
    uint16_t f0_vs_pulse_width;
    uint16_t f0_vs_back_porch;
    uint16_t f1_vs_front_porch;
    uint16_t f1_vs_pulse_width;
    uint16_t f1_vs_back_porch;
    uint8_t signal_locked;
    uint8_t freerun;
    uint32_t pixel_freq;
    uint8_t video_signal_type;
    uint8_t hdcp_content;
    uint8_t interlaced;
    char format_name[64];
};

struct AmbaAinRecordView {
    char audio_src[32];
    uint8_t audio_signal_type;
    uint32_t sampling;
    uint8_t channels;
    uint8_t bit_width;
};

namespace detail {

constexpr bool SameName(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The field called `name`, or a field with offset and width 0xFFFF that no check accepts.
template <size_t N>
constexpr FieldSpec Field(const FieldSpec (&fields)[N], const char* name)
{
    for (size_t i = 0; i < N; ++i) {
        if (SameName(fields[i].name, name)) {
            return fields[i];
        }
    }
    return FieldSpec{"", kNumber, 0xFFFF, 0xFFFF, 0, nullptr};
}

// Fields in offset order, never overlapping, inside the record, numbers of 1, 2 or 4 bytes,
// every field with the default of its kind.
template <size_t N>
constexpr bool WellFormed(const FieldSpec (&fields)[N], size_t size)
{
    size_t end = 0;
    for (size_t i = 0; i < N; ++i) {
        const FieldSpec& f = fields[i];
        if (f.offset < end || f.offset + f.width > size) {
            return false;
        }
        if (f.kind == kNumber && f.width != 1 && f.width != 2 && f.width != 4) {
            return false;
        }
        if ((f.kind == kText) != (f.defaultText != nullptr)) {
            return false;
        }
        end = f.offset + f.width;
    }
    return true;
}

}  // namespace detail

static_assert(detail::WellFormed(kVinFields, kVinRecordSize), "VIN field table");
static_assert(detail::WellFormed(kAinFields, kAinRecordSize), "AIN field table");
static_assert(kVinFieldCount == 32 && kAinFieldCount == 5, "every field of both records");

#define CAPGATE_CHECK_FIELD(view, table, member)                                                             \
    static_assert(offsetof(view, member) == detail::Field(table, #member).offset &&                          \
                      sizeof(view::member) == detail::Field(table, #member).width,                           \
                  "field " #member " of " #view)

static_assert(sizeof(AmbaVinRecordView) == kVinRecordSize, "VIN record size");
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, video_src);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, cap_start_x);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, cap_start_y);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, cap_cap_w);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, cap_cap_h);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, sync_start);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, video_system);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, frame_rate);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, aspect_ratio);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, input_type);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, video_format);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, bit_resolution);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, input_format);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, line_width);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, f0_height);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, f1_height);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, hs_front_porch);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, hs_pulse_width);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, hs_back_porch);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, f0_vs_front_porch);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, f0_vs_pulse_width);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, f0_vs_back_porch);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, f1_vs_front_porch);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, f1_vs_pulse_width);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, f1_vs_back_porch);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, signal_locked);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, freerun);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, pixel_freq);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, video_signal_type);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, hdcp_content);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, interlaced);
CAPGATE_CHECK_FIELD(AmbaVinRecordView, kVinFields, format_name);

static_assert(sizeof(AmbaAinRecordView) == kAinRecordSize, "AIN record size");
CAPGATE_CHECK_FIELD(AmbaAinRecordView, kAinFields, audio_src);
CAPGATE_CHECK_FIELD(AmbaAinRecordView, kAinFields, audio_signal_type);
CAPGATE_CHECK_FIELD(AmbaAinRecordView, kAinFields, sampling);
CAPGATE_CHECK_FIELD(AmbaAinRecordView, kAinFields, channels);
CAPGATE_CHECK_FIELD(AmbaAinRecordView, kAinFields, bit_width);

#undef CAPGATE_CHECK_FIELD

}  // namespace Capgate
