/*
 * Turns a pass phrase into keys and uses them to seal and open datagrams with libsodium. The
 * long-term key protects the handshake messages and, hashed with both sides' handshake nonces,
 * yields one key for each direction of a pipe. Session datagrams rebuild their nonce from the
 * sequence number, while handshake messages take theirs from the caller. Nothing is kept between
 * calls except the library's one-time setup.
 */
#include "Crypto.h"

#include <sodium.h>

#include <cstring>

namespace Bonding {

namespace {

bool SodiumReady()
{
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure. The static runs it once, even when several threads arrive together.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

void SessionNonce(uint64_t sequence, uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES])
{
    std::memset(nonce, 0, crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
    for (int i = 0; i < 8; ++i) {
        // Little-endian after four zero bytes: sequence 258 gives nonce[4] = 2 and nonce[5] = 1.
        // Both ends must build it alike, and a sequence must not repeat under one key.
        nonce[4 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    }
}

}  // namespace

bool DeriveLongTermKey(const std::string& password, Key& key)
{
    if (!SodiumReady()) {
        return false;
    }
    // Fixed per protocol: both peers must reach the same key without talking first.
    static const uint8_t salt[crypto_pwhash_SALTBYTES] = {'v', 'e', 's', 'p', 'e', 'r', '-', 'b',
                                                          'o', 'n', 'd', 'i', 'n', 'g', '-', '1'};
    // A moderate cost: the key is derived once per start, on the caller's thread.
    return crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt, 2, 4u << 20,
                         crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// Both ends must pass the nonces in the same order, client first, or their keys differ.
void DeriveSessionKeys(const Key& longTerm, const Nonce& client, const Nonce& server, Key& clientToServer,
                       Key& serverToClient)
{
    uint8_t input[1 + 32 + 32];
    std::memcpy(input + 1, client.data(), 32);
    std::memcpy(input + 33, server.data(), 32);
    input[0] = 'c';
    crypto_generichash(clientToServer.data(), clientToServer.size(), input, sizeof input, longTerm.data(),
                       longTerm.size());
    // Changing this one byte gives an unrelated key, so both directions may use the same sequence
    // numbers without repeating a key and nonce pair.
    input[0] = 's';
    crypto_generichash(serverToClient.data(), serverToClient.size(), input, sizeof input, longTerm.data(),
                       longTerm.size());
}

void RandomBytes(uint8_t* out, std::size_t n)
{
    SodiumReady();
    randombytes_buf(out, n);
}

void Wipe(void* data, std::size_t n)
{
    // Unlike a plain memset, this is not optimised away when the memory is never read again.
    sodium_memzero(data, n);
}

void SealSession(const Key& key, uint64_t sequence, const uint8_t* ad, std::size_t adLength,
                 const uint8_t* in, std::size_t length, uint8_t* out)
{
    uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    SessionNonce(sequence, nonce);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, in, length, ad, adLength, nullptr, nonce,
                                              key.data());
}

bool OpenSession(const Key& key, uint64_t sequence, const uint8_t* ad, std::size_t adLength,
                 const uint8_t* in, std::size_t length, uint8_t* out)
{
    // The length includes the tag: 20 bytes in give 4 bytes out.
    if (length < kTagBytes) {
        return false;
    }
    uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    SessionNonce(sequence, nonce);
    unsigned long long written = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, in, length, ad, adLength, nonce,
                                                     key.data()) == 0;
}

void SealHello(const Key& key, const uint8_t* nonce, const uint8_t* ad, std::size_t adLength,
               const uint8_t* in, std::size_t length, uint8_t* out)
{
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, in, length, ad, adLength, nullptr, nonce,
                                               key.data());
}

bool OpenHello(const Key& key, const uint8_t* nonce, const uint8_t* ad, std::size_t adLength,
               const uint8_t* in, std::size_t length, uint8_t* out)
{
    if (length < kTagBytes) {
        return false;
    }
    unsigned long long written = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, in, length, ad, adLength, nonce,
                                                      key.data()) == 0;
}

}  // namespace Bonding
