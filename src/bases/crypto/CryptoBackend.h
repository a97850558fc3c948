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

    // 1
    virtual std::string getName() const = 0;
    // 2: a new P-384 key pair.
    virtual ECKeyPair generateKeyPair() const = 0;
    // 3: Base64 DER ECDSA-SHA256 signature over the message bytes.
    virtual std::string signMessage(std::string_view message,
                                    std::string_view privateKeyB64) const = 0;
    // 4: false for a signature that does not verify (logged); a malformed key or Base64 raises.
    virtual bool verifySignature(std::string_view message, std::string_view signatureB64,
                                 std::string_view publicKeyB64) const = 0;
    // 5: Base64 of (16-byte IV || AES-CBC ciphertext with PKCS#7 padding).
    virtual std::string encryptData(ByteView data, std::string_view keyB64) const = 0;
    // 6: the UTF-8 plaintext; bad padding, length or text raise ValueError.
    virtual std::string decryptData(std::string_view encryptedB64,
                                    std::string_view keyB64) const = 0;
    // 7: true when the voucher verifies over SHA-256(token || serverKey); otherwise raises.
    virtual bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                               std::string_view voucherB64,
                               std::string_view endorsementPublicKeyB64) const = 0;
    // 8: Base64 of ephemeral SPKI (120) || nonce (12) || ciphertext || tag (16).
    virtual std::string encryptWithPublicKey(
        ByteView data, std::string_view publicKeyB64,
        std::optional<std::string_view> devicePrivateKeyB64 = std::nullopt) const = 0;
    // 9: HKDF-SHA256; an absent salt is the standard's 32 zero bytes.
    virtual Bytes deriveKey(ByteView keyMaterial, std::size_t length = 32, ByteView info = {},
                            std::optional<ByteView> salt = std::nullopt) const = 0;
    // 10: (nonce used, ciphertext || tag); an absent nonce is 12 random bytes.
    virtual AESGCMResult encryptAESGCM(const AESGCMCipher& cipher, ByteView plaintext,
                                       std::optional<ByteView> nonce = std::nullopt,
                                       ByteView aad = {}) const = 0;
    // 11
    virtual Bytes decryptAESGCM(const AESGCMCipher& cipher, ByteView nonce,
                                ByteView ciphertextWithTag, ByteView aad = {}) const = 0;
    // 12: Base64 SPKI DER of the private key's public half.
    virtual std::string derivePublicKeyFromPrivate(std::string_view privateKeyB64) const = 0;
    // 13: SubjectPublicKeyInfo or PKCS#1 PEM; anything but an RSA key raises ValueError.
    virtual RSAPublicKey loadRSAPublicKeyFromPEM(std::string_view pem) const = 0;
    // 14: OAEP with SHA-256 and MGF1-SHA256, no label.
    virtual Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const = 0;
    // 15
    virtual AESGCMCipher createAESGCM(ByteView key) const = 0;
    // 16: public exponent 65537.
    virtual RSAKeyPair generateRSAKeyPair(int keySize = 2048) const = 0;
    // 17: SubjectPublicKeyInfo PEM.
    virtual std::string serializeRSAPublicKey(const RSAPublicKey& publicKey) const = 0;
    // 18: the key object or an unencrypted PEM private key.
    virtual Bytes decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const = 0;
    virtual Bytes decryptRSAOAEP(std::string_view privateKeyPEM, ByteView ciphertext) const = 0;
    // 19: unencrypted PKCS#8 PEM.
    virtual std::string serializeRSAPrivateKeyPKCS8(const RSAPrivateKey& privateKey) const = 0;
};

// What the name registry holds for a back end: a way to make one.
using CryptoBackendFactory = std::function<std::unique_ptr<CryptoBackend>()>;

}  // namespace pwk
