#pragma once

// BLAKE2b and BLAKE2s of any digest length. A short BLAKE2 digest is its own function (the
// length is a parameter of the hash), never a cut of the long one.
//
//   Blake2bHasher h;            // 64 bytes, the transfer checksum
//   h.update(chunk); ...
//   std::string hex = h.hexDigest();

#include <memory>
#include <string>

#include "bases/crypto/Types.h"

namespace pwk {

class Blake2bHasher {
public:
    // 1 to 64 bytes; anything else is a ValueError.
    explicit Blake2bHasher(std::size_t digestSize = 64);
    ~Blake2bHasher();
    Blake2bHasher(Blake2bHasher&&) noexcept;
    Blake2bHasher& operator=(Blake2bHasher&&) noexcept;

    void update(ByteView data);
    // Finishes the hash; later updates or digests are a RuntimeError.
    Bytes digest();
    std::string hexDigest();
    std::size_t digestSize() const { return digestSize_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::size_t digestSize_;
};

// One-shot forms, as lower-case hexadecimal.
std::string blake2bHex(ByteView data, std::size_t digestSize = 64);
// BLAKE2s: 1 to 32 bytes.
std::string blake2sHex(ByteView data, std::size_t digestSize = 32);

} // namespace pwk
