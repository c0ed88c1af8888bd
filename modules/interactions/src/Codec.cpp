/*
 * Converts between field values and protocol frames, guided by the layout tables of Protocol.h.
 * EncodeFrame zeroes the frame, writes the header and then places each body value at its field's
 * offset, using a default where no fitting text was given. DecodeFrame goes the other way: code
 * and version from the header select the layout, and each field is read within the received bytes.
 * Decoded texts are not copied, so the input buffer must outlive the decoded message.
 */
#include "Codec.h"

#include <cstring>

namespace Interactions {

using namespace Protocol;

namespace {

// The width must be at least 1, since width - 1 would wrap at 0.
void WriteText(uint8_t* field, size_t width, const char* text, size_t length)
{
    // At most width - 1 bytes, so the zero-filled field always keeps a NUL.
    const size_t n = length < width ? length : width - 1;
    // An empty value may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (n != 0) {
        std::memcpy(field, text, n);
    }
}

// Never returns null, because EncodeFrame takes strlen of the result.
const char* DefaultText(const FieldSpec& field, const LoginDefaults& defaults)
{
    switch (field.defaultSource) {
    case DefaultSource::SecretKey:
        return defaults.secretKey != nullptr ? defaults.secretKey : "";
    case DefaultSource::VendorKey:
        return defaults.vendorKey != nullptr ? defaults.vendorKey : "";
    case DefaultSource::Literal:
        break;
    }
    return field.defaultText != nullptr ? field.defaultText : "";
}

}  // namespace

size_t EncodeFrame(const OutgoingSpec& spec, int32_t version, const char* clientId, size_t clientIdLength,
                   const FieldValue* values, const LoginDefaults& defaults, uint8_t* out)
{
    const size_t length = spec.frameLength;
    // Later steps rely on this: text terminators, gaps between fields and Zero fields are never
    // written explicitly.
    std::memset(out, 0, length);
    WriteU32(out + kFlagOffset, kHeaderFlag);
    WriteU32(out + kCodeOffset, spec.code);
    WriteU32(out + kVersionOffset, static_cast<uint32_t>(version));
    WriteU32(out + kLengthOffset, static_cast<uint32_t>(length));
    WriteText(out + kClientIdOffset, kClientIdWidth, clientId, clientIdLength);
    for (size_t i = 0; i < spec.fieldCount; ++i) {
        const FieldSpec& field = spec.fields[i];
        const FieldValue& value = values[i];
        uint8_t* at = out + field.offset;
        switch (field.kind) {
        case FieldKind::Integer:
            // Integer fields have no default; an absent or text value is sent as 0.
            WriteU32(at, value.kind == FieldValue::Kind::Integer ? static_cast<uint32_t>(value.integer) : 0u);
            break;
        case FieldKind::Text:
            // A given text of length 0 still counts as given and leaves the field empty; the
            // default applies only when the kind is not Text.
            if (value.kind == FieldValue::Kind::Text) {
                WriteText(at, field.width, value.text, value.length);
            } else {
                const char* text = DefaultText(field, defaults);
                WriteText(at, field.width, text, std::strlen(text));
            }
            break;
        case FieldKind::Zero:
            break;  // already zero
        }
    }
    return length;
}

bool DecodeFrame(const uint8_t* data, size_t size, DecodedMessage* out)
{
    if (size < kHeaderSize) {
        return false;
    }
    out->code = ReadU32(data + kCodeOffset);
    out->version = ReadU32(data + kVersionOffset);
    out->spec = FindIncoming(out->code, out->version);
    out->fieldCount = 0;
    // An unknown code still counts as decoded, so callers must check `spec` as well as the result.
    if (out->spec == nullptr) {
        return true;
    }
    for (size_t i = 0; i < out->spec->fieldCount && i < kMaxFields; ++i) {
        const FieldSpec& field = out->spec->fields[i];
        DecodedField& decoded = out->fields[i];
        decoded.name = field.name;
        decoded.isText = field.kind == FieldKind::Text;
        decoded.integer = 0;
        // Points at the frame even when no text is found, so the pointer is usable with length 0.
        decoded.text = data;
        decoded.textLength = 0;
        const size_t offset = field.offset;
        if (decoded.isText) {
            if (offset < size) {
                size_t end = size;
                // A width of 0 lets the text run to the end of the frame. With offset 40, width 32
                // and 50 bytes received, `end` stays 50 and at most 10 bytes are read.
                if (field.width != 0 && offset + field.width < end) {
                    end = offset + field.width;
                }
                const uint8_t* start = data + offset;
                const void* nul = std::memchr(start, 0, end - offset);
                decoded.text = start;
                decoded.textLength = nul != nullptr
                                         ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start)
                                         : end - offset;
            }
        } else if (offset + 4 <= size) {
            decoded.integer = static_cast<int32_t>(ReadU32(data + offset));
        }
        ++out->fieldCount;
    }
    return true;
}

}  // namespace Interactions
