#pragma once

// Internal to the crypto module: owning handles for OpenSSL objects and the conversion of a
// failed call into one of our exceptions. Not to be included outside src/bases/crypto.

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "bases/crypto/Types.h"

namespace pwk::ossl {

template <auto FreeFn> struct Deleter {
    template <class T> void operator()(T* p) const noexcept { FreeFn(p); }
};

using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
using Mac = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;

inline std::shared_ptr<EVP_PKEY> share(PKey key) {
    return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

// The reason text of the oldest queued OpenSSL error (or empty), and the queue emptied, so
// that stale entries never reach a later, unrelated call on this thread.
inline std::string takeErrors() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        text = buf;
    }
    ERR_clear_error();
    return text;
}

template <class E = ValueError> [[noreturn]] void fail(const std::string& what) {
    std::string reason = takeErrors();
    if (reason.empty()) throw E(what);
    throw E(what + " (" + reason + ")");
}

// Algorithms fetched once per process: implicit fetching on every call is slow in OpenSSL 3.
const EVP_MD* sha256();
// Fetched on first use, apart from the others: only the transfer checksum needs it.
const EVP_MD* blake2b512();
const EVP_CIPHER* aesGcm(std::size_t keySize);
const EVP_CIPHER* aesCbc(std::size_t keySize);
EVP_MAC* hmac();

Bio memBio(ByteView data);
Bytes bioBytes(BIO* bio);

} // namespace pwk::ossl
