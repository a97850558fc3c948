#pragma once

// The operations every crypto back end offers, in slot order. Back ends hold no state: every
// operation is a function of its arguments and the secure random source, safe on any thread.
//
// Failures: malformed Base64, DER or PEM and a ciphertext made for another RSA key raise
// ValueError; a failing GCM tag InvalidTagError; a failing voucher InvalidSignatureError.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bases/crypto/AESGCM.h"
#include "bases/crypto/Types.h"

namespace pwk {

class CryptoBackend {
public:
    virtual ~CryptoBackend() = default;

    // The name the back end is registered under.
    virtual std::string getName() const = 0;
    // A new P-384 key pair.
    virtual ECKeyPair generateKeyPair() const = 0;
    // Base64 DER ECDSA-SHA256 signature over the message bytes.
    virtual std::string signMessage(std::string_view message,
                                    std::string_view privateKeyB64) const = 0;
    // False for a signature that does not verify (logged); a malformed key or Base64 raises.
    virtual bool verifySignature(std::string_view message, std::string_view signatureB64,
                                 std::string_view publicKeyB64) const = 0;
    // Base64 of (16-byte IV || AES-CBC ciphertext with PKCS#7 padding).
    virtual std::string encryptData(ByteView data, std::string_view keyB64) const = 0;
    // The UTF-8 plaintext; bad padding, length or text raise ValueError.
    virtual std::string decryptData(std::string_view encryptedB64,
                                    std::string_view keyB64) const = 0;
    // True when the voucher verifies over SHA-256(token || serverKey); otherwise raises.
    virtual bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                               std::string_view voucherB64,
                               std::string_view endorsementPublicKeyB64) const = 0;
    // Base64 of ephemeral SPKI (120) || nonce (12) || ciphertext || tag (16).
    virtual std::string encryptWithPublicKey(
        ByteView data, std::string_view publicKeyB64,
        std::optional<std::string_view> devicePrivateKeyB64 = std::nullopt) const = 0;
    // HKDF-SHA256; an absent salt is the standard's 32 zero bytes.
    virtual Bytes deriveKey(ByteView keyMaterial, std::size_t length = 32, ByteView info = {},
                            std::optional<ByteView> salt = std::nullopt) const = 0;
    // The nonce used and ciphertext || tag; an absent nonce is 12 random bytes.
    virtual AESGCMResult encryptAESGCM(const AESGCMCipher& cipher, ByteView plaintext,
                                       std::optional<ByteView> nonce = std::nullopt,
                                       ByteView aad = {}) const = 0;
    // The plaintext; a failing tag raises InvalidTagError.
    virtual Bytes decryptAESGCM(const AESGCMCipher& cipher, ByteView nonce,
                                ByteView ciphertextWithTag, ByteView aad = {}) const = 0;
    // Base64 SPKI DER of the private key's public half.
    virtual std::string derivePublicKeyFromPrivate(std::string_view privateKeyB64) const = 0;
    // SubjectPublicKeyInfo or PKCS#1 PEM; anything but an RSA key raises ValueError.
    virtual RSAPublicKey loadRSAPublicKeyFromPEM(std::string_view pem) const = 0;
    // OAEP with SHA-256 and MGF1-SHA256, no label.
    virtual Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const = 0;
    // A cipher over a 16-, 24- or 32-byte key; any other length raises ValueError.
    virtual AESGCMCipher createAESGCM(ByteView key) const = 0;
    // A new RSA key pair with public exponent 65537.
    virtual RSAKeyPair generateRSAKeyPair(int keySize = 2048) const = 0;
    // SubjectPublicKeyInfo PEM.
    virtual std::string serializeRSAPublicKey(const RSAPublicKey& publicKey) const = 0;
    // The key object or an unencrypted PEM private key.
    virtual Bytes decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const = 0;
    virtual Bytes decryptRSAOAEP(std::string_view privateKeyPEM, ByteView ciphertext) const = 0;
    // Unencrypted PKCS#8 PEM.
    virtual std::string serializeRSAPrivateKeyPKCS8(const RSAPrivateKey& privateKey) const = 0;
};

// What the name registry holds for a back end: a way to make one.
using CryptoBackendFactory = std::function<std::unique_ptr<CryptoBackend>()>;

} // namespace pwk
