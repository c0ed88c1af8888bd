// Incremental reader of protocol frames from a byte stream.
//
// The reader owns one 4096-byte buffer whose first byte is the first byte of the frame
// being read, and always knows how many bytes it wants next. The caller receives at most
// Wanted() bytes into WritePointer() and reports them with Commit(). A header with a
// wrong flag is repaired by scanning its 16 bytes for the next candidate flag; a frame
// longer than the buffer is cut to its first 4096 bytes, and the rest of it stays in the
// stream, where it fails the flag check and is skipped.
//
// The reader never logs: Commit() reports what happened and the caller decides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Protocol.h"

namespace Interactions {

class FrameReader {
public:
    enum class Event {
        None,           // more bytes wanted
        FrameComplete,  // Data()/Size() hold a whole frame; want the next header
        BadFlag,        // the header's flag is wrong (value: the flag); resynchronising
        Oversize,       // length above 4096 (value: the length); reading its first 4096 bytes
        BadLength,      // length below the header size (value: the length); resynchronising
    };
    struct Result {
        Event event;
        uint32_t value;
        // BadFlag, BadLength: the bytes this resynchronisation dropped from the stream.
        size_t skipped = 0;
        // A header passed the flag and length checks (None with a body wanted, Oversize,
        // or FrameComplete of a header-only frame): the stream is in sync.
        bool headerAccepted = false;
    };

    FrameReader() { Restart(); }

    // Empties the buffer and wants a header.
    void Restart();

    uint8_t* WritePointer() { return m_buffer + m_received; }
    size_t Wanted() const { return m_wanted; }

    // Records n (at most Wanted()) bytes written at WritePointer().
    Result Commit(size_t n);

    // The complete frame after FrameComplete, until Release().
    const uint8_t* Data() const { return m_buffer; }
    size_t Size() const { return m_received; }

    // Hands the buffer back after a complete frame was consumed; the next header is read
    // from its first byte.
    void Release() { m_received = 0; }

private:
    Result HeaderDone();
    // Returns the number of bytes dropped.
    size_t Resynchronise();

    uint8_t m_buffer[Protocol::kMaxFrame];
    size_t m_received;
    size_t m_wanted;
    bool m_inBody;
};

}  // namespace Interactions
