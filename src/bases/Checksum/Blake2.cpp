/*
 * Computes BLAKE2b and BLAKE2s digests, incrementally or in one call. A hasher picks its backend
 * once, in the constructor, and update and digest then follow that choice by testing whether
 * `full` is set. The hex forms all end in hexEncode, and blake2bHex simply drives a temporary
 * hasher, while BLAKE2s keeps no state between calls.
 */
#include "bases/Checksum/Blake2.h"

#include <blake2.h>

#include <optional>

#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

// The full-length digest runs through the crypto module (OpenSSL, fast); other lengths need a
// parameterised BLAKE2, which OpenSSL 3.0 does not offer.
struct Blake2bHasher::Impl {
    std::optional<Blake2b512Hasher> full;
    blake2b_state state{};
    bool finished = false;
};

Blake2bHasher::Blake2bHasher(std::size_t digestSize)
    : impl_(std::make_unique<Impl>()), digestSize_(digestSize) {
    if (digestSize == 0 || digestSize > BLAKE2B_OUTBYTES)
        throw ValueError("BLAKE2b digest size must be between 1 and 64 bytes");
    // Size 64 fills `full` and leaves `state` unused; size 32, say, leaves `full` empty and
    // initialises `state`.
    if (digestSize == BLAKE2B_OUTBYTES) {
        impl_->full.emplace();
    } else if (blake2b_init(&impl_->state, digestSize) != 0) {
        throw RuntimeError("BLAKE2b initialisation failed");
    }
}

// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from hasher has
// a null `impl_`, so only destroy it or assign to it.
Blake2bHasher::~Blake2bHasher() = default;
Blake2bHasher::Blake2bHasher(Blake2bHasher&&) noexcept = default;
Blake2bHasher& Blake2bHasher::operator=(Blake2bHasher&&) noexcept = default;

void Blake2bHasher::update(ByteView data) {
    if (impl_->finished) throw RuntimeError("BLAKE2b hash already finished");
    if (data.empty()) return;
    if (impl_->full) {
        impl_->full->update(data);
    } else if (blake2b_update(&impl_->state, data.data(), data.size()) != 0) {
        throw RuntimeError("BLAKE2b update failed");
    }
}

Bytes Blake2bHasher::digest() {
    if (impl_->finished) throw RuntimeError("BLAKE2b hash already finished");
    // Set before finalising, so the hasher stays closed even if that step throws.
    impl_->finished = true;
    if (impl_->full) {
        Blake2b512Digest d = impl_->full->finish();
        return Bytes(d.begin(), d.end());
    }
    Bytes out(digestSize_);
    if (blake2b_final(&impl_->state, out.data(), out.size()) != 0) {
        throw RuntimeError("BLAKE2b final failed");
    }
    return out;
}

std::string Blake2bHasher::hexDigest() { return hexEncode(digest()); }

std::string blake2bHex(ByteView data, std::size_t digestSize) {
    Blake2bHasher h(digestSize);
    h.update(data);
    return h.hexDigest();
}

std::string blake2sHex(ByteView data, std::size_t digestSize) {
    if (digestSize == 0 || digestSize > BLAKE2S_OUTBYTES)
        throw ValueError("BLAKE2s digest size must be between 1 and 32 bytes");
    Bytes out(digestSize);
    // The null key with key length 0 selects unkeyed hashing.
    if (blake2s(out.data(), data.data(), nullptr, digestSize, data.size(), 0) != 0)
        throw RuntimeError("BLAKE2s failed");
    return hexEncode(out);
}

} // namespace pwk
