// The ZORVAN interaction protocol: frame layout, message codes and the body layouts of
// every message the client sends or understands.
//
// A frame is a 16-byte little-endian header (flag, code, version, total length), a
// 32-byte client identifier and a body laid out by code. Integers are 32 bits; text
// fields are fixed-width and NUL-padded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Interactions {
namespace Protocol {

constexpr uint32_t kHeaderFlag = 0x1A2B3C4Fu;
constexpr size_t kHeaderSize = 16;
constexpr size_t kClientIdOffset = 16;
constexpr size_t kClientIdWidth = 32;
constexpr size_t kBodyOffset = 48;
constexpr size_t kMaxFrame = 4096;     // the receive buffer; longer frames are truncated
constexpr size_t kMaxSentFrame = 308;  // S2C_START_PUSH_RES

// Offsets of the header fields.
constexpr size_t kFlagOffset = 0;
constexpr size_t kCodeOffset = 4;
constexpr size_t kVersionOffset = 8;
constexpr size_t kLengthOffset = 12;

enum Code : uint32_t {
    C2S_LOGIN_REQ = 10000,
    C2S_LOGIN_RES = 10001,
    C2S_HEARTBEAT_REQ = 10002,
    C2S_HEARTBEAT_RES = 10003,
    S2C_START_PUSH_REQ = 10004,
    S2C_START_PUSH_RES = 10005,
    S2C_STOP_PUSH_REQ = 10006,
    S2C_STOP_PUSH_RES = 10007,
    C2S_ALARM_REQ = 10008,
    C2S_ALARM_RES = 10009,
    C2S_STOP_PUSH_REQ = 10010,
    C2S_STOP_PUSH_RES = 10011,
    S2C_OVERLAY_ADD_REQ = 10012,
    S2C_OVERLAY_ADD_RES = 10013,
    S2C_OVERLAY_DEL_REQ = 10014,
    S2C_OVERLAY_DEL_RES = 10015,
    S2C_CMD_REQ = 10016,
    S2C_CMD_RES = 10017,
    C2S_GET_PUSH_PARAMETERS_REQ = 10018,
    C2S_GET_PUSH_PARAMETERS_RES = 10019,
};

enum class FieldKind : uint8_t {
    Integer,  // signed 32-bit, name starts with 'i'
    Text,     // fixed width, NUL-padded, name starts with 'c'
    Zero,     // four bytes always sent as 0 (not read from the script)
};

// Which compiled-in setting supplies a text field's default.
enum class DefaultSource : uint8_t { Literal, SecretKey, VendorKey };

struct FieldSpec {
    const char* name;
    FieldKind kind;
    uint16_t offset;
    // Text: the field width (0 for a received field that runs to the end of the frame).
    uint16_t width;
    const char* defaultText;  // outgoing text fields
    DefaultSource defaultSource;
};

// How an outgoing message treats a body that is not a table.
enum class BodyRule : uint8_t {
    TableRequired,  // "Invalid message body!"
    AnyBody,        // a non-table body gives every field its default
};

struct OutgoingSpec {
    const char* name;
    uint32_t code;
    uint16_t frameLength;
    BodyRule bodyRule;
    const FieldSpec* fields;
    size_t fieldCount;
};

struct IncomingSpec {
    const char* name;
    uint32_t code;
    const FieldSpec* fields;
    size_t fieldCount;
};

constexpr size_t kMaxFields = 9;

// The ten messages the client sends, in the order names are compared.
const OutgoingSpec* OutgoingMessages(size_t* count);
// Exact, case-sensitive lookup of an outgoing message name; null when unknown.
const OutgoingSpec* FindOutgoing(const char* name, size_t length);

// The layout of a received message by code and version (S2C_START_PUSH_REQ has two
// layouts); null for a code the client does not understand.
const IncomingSpec* FindIncoming(uint32_t code, uint32_t version);

// Little-endian access; callers check bounds.
inline uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void WriteU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace Protocol
}  // namespace Interactions
