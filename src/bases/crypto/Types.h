#pragma once

// Small value types and failures of the crypto module. No OpenSSL type appears here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

struct evp_pkey_st;

namespace pwk {

using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An AES-GCM message failed authentication: wrong key, nonce, tag, associated data or a
// damaged ciphertext.
class InvalidTagError : public Error {
public:
    InvalidTagError() : Error("Authentication tag verification failed") {}
    using Error::Error;
};

// A signature that had to verify did not.
class InvalidSignatureError : public Error {
public:
    InvalidSignatureError() : Error("Signature verification failed") {}
    using Error::Error;
};

// A P-384 key pair as Base64 texts: PKCS#8 DER private key, SubjectPublicKeyInfo DER public key.
struct ECKeyPair {
    std::string privateKeyB64;
    std::string publicKeyB64;
};

// RSA key objects. They share the underlying key, so copies are cheap and may be used from
// several threads at once (the key itself is never modified).
class RSAPublicKey {
public:
    RSAPublicKey() = default;
    explicit RSAPublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    evp_pkey_st* get() const { return key_.get(); }
    explicit operator bool() const { return key_ != nullptr; }
    // Size of the modulus in bytes (256 for 2048 bits).
    std::size_t sizeBytes() const;

private:
    std::shared_ptr<evp_pkey_st> key_;
};

class RSAPrivateKey {
public:
    RSAPrivateKey() = default;
    explicit RSAPrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    evp_pkey_st* get() const { return key_.get(); }
    explicit operator bool() const { return key_ != nullptr; }
    RSAPublicKey publicKey() const { return RSAPublicKey(key_); }

private:
    std::shared_ptr<evp_pkey_st> key_;
};

struct RSAKeyPair {
    RSAPrivateKey privateKey;
    RSAPublicKey publicKey;
};

// Result of an AES-GCM encryption: the nonce used and ciphertext followed by the 16-byte tag.
struct AESGCMResult {
    Bytes nonce;
    Bytes ciphertext;
};

constexpr std::size_t AESGCM_NONCE_SIZE = 12;
constexpr std::size_t AESGCM_TAG_SIZE = 16;

} // namespace pwk
