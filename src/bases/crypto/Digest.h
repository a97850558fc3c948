#pragma once

// Hashes, MACs and randomness shared by the program's formats (E2EE key commitment, stored
// token hashes). All are OpenSSL EVP underneath.

#include <array>
#include <memory>
#include <string_view>

#include "bases/crypto/Types.h"

namespace pwk {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
Sha256Digest hmacSha256(ByteView key, ByteView message);

namespace detail {
// A digest fed in pieces through OpenSSL; the hashers below name the algorithm and its size.
class StreamingDigest {
public:
    StreamingDigest(StreamingDigest&&) noexcept;
    StreamingDigest& operator=(StreamingDigest&&) noexcept;
    ~StreamingDigest();

protected:
    enum class Algorithm { Sha256, Blake2b512 };
    explicit StreamingDigest(Algorithm algorithm);
    void feed(ByteView data);
    // Writes the digest, which must be `size` bytes; feeding or ending again is a RuntimeError.
    void end(std::uint8_t* out, std::size_t size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
} // namespace detail

// SHA-256 fed in pieces, for files too large to hold (a program's executable).
class Sha256Hasher : private detail::StreamingDigest {
public:
    Sha256Hasher() : StreamingDigest(Algorithm::Sha256) {}
    void update(ByteView data) { feed(data); }
    // Ends the hash; calling update() or finish() after it is a RuntimeError.
    Sha256Digest finish() {
        Sha256Digest out{};
        end(out.data(), out.size());
        return out;
    }
};

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// BLAKE2b with its full 64-byte digest, fed in pieces (the transfer checksum). Shorter BLAKE2
// digests are other functions, which OpenSSL 3.0 does not offer.
class Blake2b512Hasher : private detail::StreamingDigest {
public:
    Blake2b512Hasher() : StreamingDigest(Algorithm::Blake2b512) {}
    void update(ByteView data) { feed(data); }
    // Ends the hash; calling update() or finish() after it is a RuntimeError.
    Blake2b512Digest finish() {
        Blake2b512Digest out{};
        end(out.data(), out.size());
        return out;
    }
};

// Compares in time independent of where the inputs differ; different lengths are unequal.
bool constantTimeEqual(ByteView a, ByteView b);

// Bytes from the secure random source; a failing source raises instead of returning weak bytes.
Bytes randomBytes(std::size_t count);
void fillRandom(std::uint8_t* out, std::size_t count);

// Overwrites a secret in a way the compiler keeps.
void secureCleanse(void* p, std::size_t n);
inline void secureCleanse(Bytes& b) { secureCleanse(b.data(), b.size()); }

} // namespace pwk
