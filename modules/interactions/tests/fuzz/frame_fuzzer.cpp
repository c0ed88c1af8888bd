// Feeds arbitrary byte streams to the frame reader, in arrival pieces chosen by the input,
// decodes every frame it completes, and encodes every outgoing message with texts taken
// from the input. Any read outside the buffers is caught by the sanitizers; the checks
// below catch results that point outside the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Codec.h"
#include "FrameReader.h"

using namespace Interactions;

namespace {

void Check(bool condition)
{
    if (!condition) {
        abort();
    }
}

void DecodeAndCheck(const uint8_t* frame, size_t size)
{
    DecodedMessage m;
    if (!DecodeFrame(frame, size, &m)) {
        Check(size < Protocol::kHeaderSize);
        return;
    }
    Check(m.fieldCount <= Protocol::kMaxFields);
    for (size_t i = 0; i < m.fieldCount; ++i) {
        const DecodedField& f = m.fields[i];
        if (f.isText) {
            Check(f.text >= frame && f.text + f.textLength <= frame + size);
            Check(std::memchr(f.text, 0, f.textLength) == nullptr);
        }
    }
}

void EncodeAll(const uint8_t* data, size_t size)
{
    size_t count = 0;
    const Protocol::OutgoingSpec* specs = Protocol::OutgoingMessages(&count);
    uint8_t frame[Protocol::kMaxSentFrame];
    for (size_t s = 0; s < count; ++s) {
        FieldValue values[Protocol::kMaxFields];
        for (size_t i = 0; i < specs[s].fieldCount; ++i) {
            const size_t take = size == 0 ? 0 : (i * 37 + s) % (size + 1);
            values[i].kind = (i + size) % 3 == 0 ? FieldValue::Kind::Absent
                             : specs[s].fields[i].kind == Protocol::FieldKind::Text
                                 ? FieldValue::Kind::Text
                                 : FieldValue::Kind::Integer;
            values[i].text = reinterpret_cast<const char*>(data);
            values[i].length = take;
            values[i].integer = static_cast<int32_t>(take * 2654435761u);
        }
        const size_t n =
            EncodeFrame(specs[s], static_cast<int32_t>(size), reinterpret_cast<const char*>(data), size,
                        values, LoginDefaults{"908172", "B7391540"}, frame);
        Check(n == specs[s].frameLength);
        Check(Protocol::ReadU32(frame + Protocol::kLengthOffset) == n);
        DecodeAndCheck(frame, n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte sets how the stream is cut into arrivals; the rest is the stream.
    if (size == 0) {
        return 0;
    }
    const size_t pattern = data[0];
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;

    FrameReader reader;
    size_t at = 0;
    size_t step = 0;
    while (at < length) {
        size_t n = reader.Wanted();
        Check(n >= 1 && reader.Size() + n <= Protocol::kMaxFrame);
        const size_t piece = 1 + ((pattern * 31 + step * 17) % (pattern == 0 ? 4096 : 64));
        ++step;
        if (n > piece) {
            n = piece;
        }
        if (n > length - at) {
            n = length - at;
        }
        std::memcpy(reader.WritePointer(), stream + at, n);
        at += n;
        const FrameReader::Result r = reader.Commit(n);
        if (r.event == FrameReader::Event::FrameComplete) {
            Check(reader.Size() >= Protocol::kHeaderSize && reader.Size() <= Protocol::kMaxFrame);
            DecodeAndCheck(reader.Data(), reader.Size());
            reader.Release();
        }
    }
    EncodeAll(stream, length);
    return 0;
}
