#include "bases/crypto/Digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

#include "bases/crypto/OpenSSLSupport.h"

namespace pwk {

Sha256Digest sha256(ByteView data) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, ossl::sha256(), nullptr) != 1)
        ossl::fail<RuntimeError>("SHA-256 failed");
    return out;
}

Sha256Digest hmacSha256(ByteView key, ByteView message) {
    ossl::MacCtx ctx(EVP_MAC_CTX_new(ossl::hmac()));
    if (!ctx) ossl::fail<RuntimeError>("HMAC context allocation failed");
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key must still be a key: HKDF without salt and with empty material uses one.
    static const std::uint8_t EMPTY = 0;
    const std::uint8_t* k = key.empty() ? &EMPTY : key.data();
    Sha256Digest out{};
    std::size_t len = 0;
    if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
        ossl::fail<RuntimeError>("HMAC-SHA256 failed");
    return out;
}

struct Sha256Hasher::Impl {
    ossl::MdCtx md;
    bool finished = false;
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
    impl_->md.reset(EVP_MD_CTX_new());
    if (!impl_->md || EVP_DigestInit_ex2(impl_->md.get(), ossl::sha256(), nullptr) != 1)
        ossl::fail<RuntimeError>("SHA-256 initialisation failed");
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(ByteView data) {
    if (impl_->finished) throw RuntimeError("SHA-256 hash already finished");
    if (data.empty()) return;
    if (EVP_DigestUpdate(impl_->md.get(), data.data(), data.size()) != 1)
        ossl::fail<RuntimeError>("SHA-256 update failed");
}

Sha256Digest Sha256Hasher::finish() {
    if (impl_->finished) throw RuntimeError("SHA-256 hash already finished");
    impl_->finished = true;
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->md.get(), out.data(), &len) != 1 || len != out.size())
        ossl::fail<RuntimeError>("SHA-256 final failed");
    return out;
}

struct Blake2b512Hasher::Impl {
    ossl::MdCtx md;
    bool finished = false;
};

Blake2b512Hasher::Blake2b512Hasher() : impl_(std::make_unique<Impl>()) {
    impl_->md.reset(EVP_MD_CTX_new());
    if (!impl_->md || EVP_DigestInit_ex2(impl_->md.get(), ossl::blake2b512(), nullptr) != 1)
        ossl::fail<RuntimeError>("BLAKE2b initialisation failed");
}

Blake2b512Hasher::~Blake2b512Hasher() = default;
Blake2b512Hasher::Blake2b512Hasher(Blake2b512Hasher&&) noexcept = default;
Blake2b512Hasher& Blake2b512Hasher::operator=(Blake2b512Hasher&&) noexcept = default;

void Blake2b512Hasher::update(ByteView data) {
    if (impl_->finished) throw RuntimeError("BLAKE2b hash already finished");
    if (data.empty()) return;
    if (EVP_DigestUpdate(impl_->md.get(), data.data(), data.size()) != 1)
        ossl::fail<RuntimeError>("BLAKE2b update failed");
}

Blake2b512Digest Blake2b512Hasher::finish() {
    if (impl_->finished) throw RuntimeError("BLAKE2b hash already finished");
    impl_->finished = true;
    Blake2b512Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->md.get(), out.data(), &len) != 1 || len != out.size())
        ossl::fail<RuntimeError>("BLAKE2b final failed");
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void fillRandom(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        int n = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(out, n) != 1) ossl::fail<RuntimeError>("Secure random source failed");
        out += n;
        count -= static_cast<std::size_t>(n);
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    fillRandom(out.data(), count);
    return out;
}

void secureCleanse(void* p, std::size_t n) {
    if (p && n) OPENSSL_cleanse(p, n);
}

} // namespace pwk
