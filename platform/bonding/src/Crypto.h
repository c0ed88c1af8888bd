// Keys and sealing of datagrams. With a pass phrase every datagram is encrypted and
// authenticated (ChaCha20-Poly1305); without one datagrams travel in the clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Bonding {

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 32>;  // handshake nonce of one side

constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kHelloNonceBytes = 24;

// The long-term key derived from the pass phrase (Argon2id, a fixed salt of this protocol
// so that both ends derive the same key). False when libsodium cannot run.
bool DeriveLongTermKey(const std::string& password, Key& key);

// The session keys of one pipe from both handshake nonces: one per direction.
void DeriveSessionKeys(const Key& longTerm, const Nonce& client, const Nonce& server, Key& clientToServer,
                       Key& serverToClient);

void RandomBytes(uint8_t* out, std::size_t n);

// Overwrites key material so that it does not linger in freed memory.
void Wipe(void* data, std::size_t n);

// A pipe's keys, one per direction, wiped when the last holder lets go.
struct SessionKeys {
    Key tx{};
    Key rx{};
    SessionKeys() = default;
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;
    ~SessionKeys()
    {
        Wipe(tx.data(), tx.size());
        Wipe(rx.data(), rx.size());
    }
};

// Sealing with the session key of a direction; the 64-bit sequence number is the nonce.
// `out` receives length + kTagBytes bytes and may be `in` (sealed in place). Opening returns
// false on a forged datagram.
void SealSession(const Key& key, uint64_t sequence, const uint8_t* ad, std::size_t adLength,
                 const uint8_t* in, std::size_t length, uint8_t* out);
bool OpenSession(const Key& key, uint64_t sequence, const uint8_t* ad, std::size_t adLength,
                 const uint8_t* in, std::size_t length, uint8_t* out);

// Handshake messages under the long-term key with a random 24-byte nonce.
void SealHello(const Key& key, const uint8_t* nonce, const uint8_t* ad, std::size_t adLength,
               const uint8_t* in, std::size_t length, uint8_t* out);
bool OpenHello(const Key& key, const uint8_t* nonce, const uint8_t* ad, std::size_t adLength,
               const uint8_t* in, std::size_t length, uint8_t* out);

}  // namespace Bonding
