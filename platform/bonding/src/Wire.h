// Datagram layouts. Every datagram starts with its type byte.
//
//   hello      [1][version][nonce 24] sealed{ session 16, client pipe 4, client nonce 32, time 8 }
//   hello ack  [2][version][nonce 24] sealed{ session 16, server pipe 4, client pipe 4,
//                                             client nonce 32, server nonce 32, echoed time 8 }
//   session    [type][receiver's pipe 4][sequence 8] sealed{ body }
//       data 3: the payload; keepalive 4 and its answer 5: time 8 (echoed in 5), the
//       sender's clock 8, its record of the pipe; bye 6: nothing.
//
// Sealed parts carry a 16-byte tag when a pass phrase is set; integers are little-endian.
// Without a pass phrase the handshake's nonce has no use and is all zeroes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Crypto.h"
#include "bonding/bonding.h"

namespace Bonding {

enum : uint8_t { kHello = 1, kHelloAck = 2, kData = 3, kKeepalive = 4, kKeepaliveAck = 5, kBye = 6 };
constexpr uint8_t kVersion = 1;
constexpr std::size_t kHelloHeader = 2 + 24;
constexpr std::size_t kHelloBody = 16 + 4 + 32 + 8;
constexpr std::size_t kAckBody = 16 + 4 + 4 + 32 + 32 + 8;
constexpr std::size_t kSessionHeader = 1 + 4 + 8;
constexpr std::size_t kInfoFields = 35;
constexpr std::size_t kReportBody = 8 + 8 + kInfoFields * 8;
constexpr std::size_t kMaxPayload = 2048;  // largest datagram that send() takes
constexpr std::size_t kMaxSessionBody = kMaxPayload > kReportBody ? kMaxPayload : kReportBody;
// Largest datagram either side ever sends: a session datagram with the longest body.
constexpr std::size_t kMaxDatagram = kSessionHeader + kMaxSessionBody + kTagBytes;

// The body lengths each session kind may have (after the tag is taken off): the bound
// every length that comes off the wire is checked against before anything is copied.
inline bool SessionBodyFits(uint8_t type, std::size_t length)
{
    switch (type) {
    case kData:
        return length >= 1 && length <= kMaxPayload;
    case kKeepalive:
    case kKeepaliveAck:
        return length == kReportBody;
    case kBye:
        return length == 0;
    default:
        return false;
    }
}

// An engine identity as libuuid makes it: the DCE variant, a version from 1 to 5.
inline bool SessionIdWellFormed(const uint8_t* id)
{
    const unsigned version = id[6] >> 4;
    return (id[8] & 0xc0) == 0x80 && version >= 1 && version <= 5;
}

// Pipe numbers count from 1 and fit an int.
inline bool PipeNumberWellFormed(uint32_t number)
{
    return number >= 1 && number <= 0x7fffffffu;
}

inline void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        {
            p[i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
}
inline void Put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        {
            p[i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
}
inline uint32_t Get32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        {
            v = (v << 8) | p[i];
        }
    }
    return v;
}
inline uint64_t Get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        {
            v = (v << 8) | p[i];
        }
    }
    return v;
}

// A pipe record as kInfoFields 64-bit numbers; times (other than 0) are moved by `shift`
// modulo 2^64 when read back.
void PutInfo(uint8_t* p, const k_pipe_info_t& info);
void GetInfo(const uint8_t* p, k_pipe_info_t& info, uint64_t shift);

}  // namespace Bonding
