/*
 * Fills and reads raw records by walking a layout's field table. FindField turns a name into a
 * field spec, and the setters and GetNumber find their bytes from that spec alone. The caller
 * supplies a buffer of at least layout.size bytes and picks the accessor that fits the field's
 * kind.
 */
#include "Records.h"

#include <cstring>

namespace Capgate {

const FieldSpec* FindField(const RecordLayout& layout, const char* name, size_t length)
{
    for (size_t i = 0; i < layout.fieldCount; ++i) {
        const FieldSpec& field = layout.fields[i];
        if (std::strlen(field.name) == length && std::memcmp(field.name, name, length) == 0) {
            return &field;
        }
    }
    return nullptr;
}

void ResetRecord(const RecordLayout& layout, uint8_t* record)
{
    // Also clears the padding that no field covers, so records with equal fields are equal byte
    // for byte.
    std::memset(record, 0, layout.size);
    for (size_t i = 0; i < layout.fieldCount; ++i) {
        const FieldSpec& field = layout.fields[i];
        if (field.kind == FieldKind::Text) {
            SetText(field, record, field.defaultText, std::strlen(field.defaultText));
        } else {
            SetNumber(field, record, field.defaultNumber);
        }
    }
}

void SetNumber(const FieldSpec& field, uint8_t* record, uint64_t value)
{
    uint8_t* p = record + field.offset;
    for (uint16_t i = 0; i < field.width; ++i) {
        // Shifting fixes the byte order on any host: 1280 (0x0500) in two bytes becomes 00 05.
        p[i] = static_cast<uint8_t>(value >> (8u * i));
    }
}

uint32_t GetNumber(const FieldSpec& field, const uint8_t* record)
{
    const uint8_t* p = record + field.offset;
    uint32_t value = 0;
    for (uint16_t i = 0; i < field.width; ++i) {
        value |= static_cast<uint32_t>(p[i]) << (8u * i);
    }
    return value;
}

void SetText(const FieldSpec& field, uint8_t* record, const char* text, size_t length)
{
    uint8_t* p = record + field.offset;
    std::memset(p, 0, field.width);
    const void* zero = std::memchr(text, '\0', length);
    if (zero != nullptr) {
        length = static_cast<size_t>(static_cast<const char*>(zero) - text);
    }
    const size_t room = static_cast<size_t>(field.width) - 1;
    std::memcpy(p, text, length < room ? length : room);
}

}  // namespace Capgate
