/*
 * Computes hashes and HMACs, compares secrets, draws random bytes and wipes memory, all through
 * OpenSSL. A failed OpenSSL call becomes a RuntimeError by way of ossl::fail, which also empties
 * the error queue. The streaming digest is initialised in its constructor, fed any number of times
 * and ended once; the one-shot functions keep nothing between calls.
 */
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
    // A length of 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key must still be a key: HKDF without salt and with empty material uses one.
    static const std::uint8_t EMPTY = 0;
    // OpenSSL takes a null key pointer to mean that no key was given, and an empty span may hold
    // null. The length passed stays 0, so this byte never becomes part of the key.
    const std::uint8_t* k = key.empty() ? &EMPTY : key.data();
    Sha256Digest out{};
    std::size_t len = 0;
    if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
        ossl::fail<RuntimeError>("HMAC-SHA256 failed");
    return out;
}

namespace detail {

struct StreamingDigest::Impl {
    ossl::MdCtx md;
    const char* name = "";
    bool finished = false;
};

StreamingDigest::StreamingDigest(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
    const bool sha = algorithm == Algorithm::Sha256;
    impl_->name = sha ? "SHA-256" : "BLAKE2b";
    impl_->md.reset(EVP_MD_CTX_new());
    if (!impl_->md ||
        EVP_DigestInit_ex2(impl_->md.get(), sha ? ossl::sha256() : ossl::blake2b512(), nullptr) !=
            1)
        ossl::fail<RuntimeError>(std::string(impl_->name) + " initialisation failed");
}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it. A moved-from hasher has a null impl_ and may only be destroyed or assigned to.
StreamingDigest::~StreamingDigest() = default;
StreamingDigest::StreamingDigest(StreamingDigest&&) noexcept = default;
StreamingDigest& StreamingDigest::operator=(StreamingDigest&&) noexcept = default;

void StreamingDigest::feed(ByteView data) {
    // Checked before the empty test, so even an empty piece raises once the digest has ended.
    if (impl_->finished) throw RuntimeError(std::string(impl_->name) + " hash already finished");
    if (data.empty()) return;
    if (EVP_DigestUpdate(impl_->md.get(), data.data(), data.size()) != 1)
        ossl::fail<RuntimeError>(std::string(impl_->name) + " update failed");
}

void StreamingDigest::end(std::uint8_t* out, std::size_t size) {
    if (impl_->finished) throw RuntimeError(std::string(impl_->name) + " hash already finished");
    // Set before the final call, so a failed end also closes the hasher and a second attempt
    // cannot reuse the context.
    impl_->finished = true;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->md.get(), out, &len) != 1 || len != size)
        ossl::fail<RuntimeError>(std::string(impl_->name) + " final failed");
}

} // namespace detail

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Two empty inputs are equal, and their possibly null pointers never reach CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void fillRandom(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        // RAND_bytes counts in int, so larger requests are split: 3,000,000,000 bytes are drawn as
        // 2,147,483,647 and then 852,516,353.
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
