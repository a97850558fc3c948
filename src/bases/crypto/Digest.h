#pragma once

// Hashes, MACs and randomness shared by the program's formats (E2EE key commitment, stored
// token hashes). All are OpenSSL EVP underneath.

#include <array>
#include <string_view>

#include "bases/crypto/Types.h"

namespace pwk {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
Sha256Digest hmacSha256(ByteView key, ByteView message);

// Compares in time independent of where the inputs differ; different lengths are unequal.
bool constantTimeEqual(ByteView a, ByteView b);

// Bytes from the secure random source; a failing source raises instead of returning weak bytes.
Bytes randomBytes(std::size_t count);
void fillRandom(std::uint8_t* out, std::size_t count);

// Overwrites a secret in a way the compiler keeps.
void secureCleanse(void* p, std::size_t n);
inline void secureCleanse(Bytes& b) { secureCleanse(b.data(), b.size()); }

}  // namespace pwk
