// Encoding of outgoing messages into frames and decoding of received frames, over a
// neutral representation of field values (no Lua here: the script interface converts
// script values into FieldValue and decoded fields into tables).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Protocol.h"

namespace Interactions {

// One body value taken from a script table.
struct FieldValue {
    enum class Kind : uint8_t {
        Absent,   // missing or of a type that takes the field's default
        Integer,  // for integer fields
        Text,     // for text fields: bytes not NUL-terminated, cut at encoding
    };
    Kind kind = Kind::Absent;
    int32_t integer = 0;
    const char* text = nullptr;
    size_t length = 0;
};

// Defaults of the login keys for one client.
struct LoginDefaults {
    const char* secretKey;
    const char* vendorKey;
};

// Writes the frame of `spec` into `out` (at least spec.frameLength bytes) and returns its
// length. `values` holds one entry per field of the message layout, in layout order.
size_t EncodeFrame(const Protocol::OutgoingSpec& spec, int32_t version, const char* clientId,
                   size_t clientIdLength, const FieldValue* values, const LoginDefaults& defaults,
                   uint8_t* out);

struct DecodedField {
    const char* name;
    bool isText;
    int32_t integer;
    const uint8_t* text;  // points into the decoded frame
    size_t textLength;
};

struct DecodedMessage {
    uint32_t code;
    uint32_t version;
    const Protocol::IncomingSpec* spec;  // null: a code the client does not understand
    size_t fieldCount;
    DecodedField fields[Protocol::kMaxFields];
};

// Decodes a received frame of `size` bytes. False when fewer than a header's bytes are
// given. A field that lies (partly) beyond the received bytes reads as 0 or as the text
// bytes that were received; nothing is read past `size`.
bool DecodeFrame(const uint8_t* data, size_t size, DecodedMessage* out);

}  // namespace Interactions
