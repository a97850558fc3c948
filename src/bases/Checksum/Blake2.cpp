#include "bases/Checksum/Blake2.h"

#include <blake2.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "bases/crypto/Base64.h"

namespace pwk {

namespace {

// The full-length digest runs through OpenSSL (fast, fetched once); other lengths need a
// parameterised BLAKE2, which OpenSSL 3.0 does not offer.
const EVP_MD* blake2b512() {
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
        ERR_clear_error();
        return m;
    }();
    if (!md) throw RuntimeError("BLAKE2b-512 is not available");
    return md;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

}  // namespace

struct Blake2bHasher::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md;
    blake2b_state state{};
    bool finished = false;
};

Blake2bHasher::Blake2bHasher(std::size_t digestSize)
    : impl_(std::make_unique<Impl>()), digestSize_(digestSize) {
    if (digestSize == 0 || digestSize > BLAKE2B_OUTBYTES)
        throw ValueError("BLAKE2b digest size must be between 1 and 64 bytes");
    if (digestSize == BLAKE2B_OUTBYTES) {
        impl_->md.reset(EVP_MD_CTX_new());
        if (!impl_->md || EVP_DigestInit_ex2(impl_->md.get(), blake2b512(), nullptr) != 1) {
            ERR_clear_error();
            throw RuntimeError("BLAKE2b initialisation failed");
        }
    } else if (blake2b_init(&impl_->state, digestSize) != 0) {
        throw RuntimeError("BLAKE2b initialisation failed");
    }
}

Blake2bHasher::~Blake2bHasher() = default;
Blake2bHasher::Blake2bHasher(Blake2bHasher&&) noexcept = default;
Blake2bHasher& Blake2bHasher::operator=(Blake2bHasher&&) noexcept = default;

void Blake2bHasher::update(ByteView data) {
    if (impl_->finished) throw RuntimeError("BLAKE2b hash already finished");
    if (data.empty()) return;
    if (impl_->md) {
        if (EVP_DigestUpdate(impl_->md.get(), data.data(), data.size()) != 1) {
            ERR_clear_error();
            throw RuntimeError("BLAKE2b update failed");
        }
    } else if (blake2b_update(&impl_->state, data.data(), data.size()) != 0) {
        throw RuntimeError("BLAKE2b update failed");
    }
}

Bytes Blake2bHasher::digest() {
    if (impl_->finished) throw RuntimeError("BLAKE2b hash already finished");
    impl_->finished = true;
    Bytes out(digestSize_);
    if (impl_->md) {
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(impl_->md.get(), out.data(), &len) != 1 || len != out.size()) {
            ERR_clear_error();
            throw RuntimeError("BLAKE2b final failed");
        }
    } else if (blake2b_final(&impl_->state, out.data(), out.size()) != 0) {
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
    if (blake2s(out.data(), data.data(), nullptr, digestSize, data.size(), 0) != 0)
        throw RuntimeError("BLAKE2s failed");
    return hexEncode(out);
}

}  // namespace pwk
