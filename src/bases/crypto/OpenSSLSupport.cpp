/*
 * Fetches the OpenSSL algorithms once per process and hands out borrowed pointers to them, which
 * callers must not free. The common ones are loaded together on first use, BLAKE2b-512 separately
 * on its own first use. Two helpers move bytes into and out of memory BIOs.
 */
#include "bases/crypto/OpenSSLSupport.h"

namespace pwk::ossl {

namespace {

struct Fetched {
    Md sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    Cipher gcm128{EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)};
    Cipher gcm192{EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr)};
    Cipher gcm256{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
    Cipher cbc128{EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)};
    Cipher cbc192{EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr)};
    Cipher cbc256{EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)};
    Mac hmac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
};

const Fetched& fetched() {
    // Never destroyed: other static destructors may still encrypt while the process exits.
    static const Fetched* f = [] {
        auto* made = new Fetched();
        // If this throws, the static stays uninitialised and the next call fetches again.
        if (!made->sha256 || !made->gcm256 || !made->cbc256 || !made->hmac)
            fail<RuntimeError>("OpenSSL lacks SHA-256, AES or HMAC");
        // Drops errors queued by fetches that did not succeed, so a later fail() cannot report
        // them as its own reason.
        ERR_clear_error();
        return made;
    }();
    return *f;
}

} // namespace

const EVP_MD* sha256() { return fetched().sha256.get(); }

const EVP_MD* blake2b512() {
    static const EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
        ERR_clear_error();
        return m;
    }();
    // Thrown outside the initialiser, so a missing algorithm is remembered as null and later calls
    // raise without fetching again.
    if (!md) throw RuntimeError("BLAKE2b-512 is not available");
    return md;
}

const EVP_CIPHER* aesGcm(std::size_t keySize) {
    switch (keySize) {
    case 16:
        return fetched().gcm128.get();
    case 24:
        return fetched().gcm192.get();
    case 32:
        return fetched().gcm256.get();
    default:
        throw ValueError("AESGCM key must be 128, 192, or 256 bits.");
    }
}

const EVP_CIPHER* aesCbc(std::size_t keySize) {
    switch (keySize) {
    case 16:
        return fetched().cbc128.get();
    case 24:
        return fetched().cbc192.get();
    case 32:
        return fetched().cbc256.get();
    default:
        throw ValueError("Invalid key size for AES: must be 16, 24 or 32 bytes");
    }
}

EVP_MAC* hmac() { return fetched().hmac.get(); }

Bio memBio(ByteView data) {
    // The BIO reads the caller's memory without copying it, so data must outlive the returned
    // handle.
    Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) fail<RuntimeError>("BIO_new_mem_buf failed");
    return bio;
}

Bytes bioBytes(BIO* bio) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    if (n < 0) return {};
    // The pointer belongs to the BIO, so the bytes are copied out and stay valid after it is
    // freed.
    return Bytes(p, p + n);
}

} // namespace pwk::ossl
