/*
 * Declares an implementation of the CryptoBackend interface and a standalone HKDF function.
 * Elliptic-curve keys, signatures and vouchers travel as Base64 text, while the AES-GCM and RSA
 * calls work on raw bytes together with a cipher object, a key object or PEM text. The class holds
 * no instance data and its methods are const, so one call leaves nothing in the object for the
 * next.
 */
#pragma once

// The OpenSSL 3 back end (EVP interfaces only).

#include "bases/crypto/CryptoBackend.h"

namespace pwk {

class CryptographyBackend : public CryptoBackend {
public:
    static constexpr const char* NAME = "openssl";

    std::string getName() const override;
    ECKeyPair generateKeyPair() const override;
    std::string signMessage(std::string_view message,
                            std::string_view privateKeyB64) const override;
    bool verifySignature(std::string_view message, std::string_view signatureB64,
                         std::string_view publicKeyB64) const override;
    std::string encryptData(ByteView data, std::string_view keyB64) const override;
    std::string decryptData(std::string_view encryptedB64, std::string_view keyB64) const override;
    bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                       std::string_view voucherB64,
                       std::string_view endorsementPublicKeyB64) const override;
    std::string encryptWithPublicKey(
        ByteView data, std::string_view publicKeyB64,
        std::optional<std::string_view> devicePrivateKeyB64 = std::nullopt) const override;
    // Salt comes last, after info, and a plain ByteView converts to the optional, so swapped
    // arguments still compile. Default arguments follow the static type: a call through a
    // CryptoBackend reference uses the defaults declared there, not these.
    Bytes deriveKey(ByteView keyMaterial, std::size_t length = 32, ByteView info = {},
                    std::optional<ByteView> salt = std::nullopt) const override;
    // Whichever nonce was used comes back in the result, because decryptAESGCM needs the same one.
    // With the 16-byte tag appended, 100 plaintext bytes give 116 bytes of ciphertext.
    AESGCMResult encryptAESGCM(const AESGCMCipher& cipher, ByteView plaintext,
                               std::optional<ByteView> nonce = std::nullopt,
                               ByteView aad = {}) const override;
    Bytes decryptAESGCM(const AESGCMCipher& cipher, ByteView nonce, ByteView ciphertextWithTag,
                        ByteView aad = {}) const override;
    std::string derivePublicKeyFromPrivate(std::string_view privateKeyB64) const override;
    RSAPublicKey loadRSAPublicKeyFromPEM(std::string_view pem) const override;
    Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const override;
    AESGCMCipher createAESGCM(ByteView key) const override;
    RSAKeyPair generateRSAKeyPair(int keySize = 2048) const override;
    std::string serializeRSAPublicKey(const RSAPublicKey& publicKey) const override;
    Bytes decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const override;
    Bytes decryptRSAOAEP(std::string_view privateKeyPEM, ByteView ciphertext) const override;
    std::string serializeRSAPrivateKeyPKCS8(const RSAPrivateKey& privateKey) const override;
};

// HKDF-SHA256 (RFC 5869). At most 255 * 32 bytes; an absent salt is 32 zero bytes.
Bytes hkdfSha256(ByteView keyMaterial, std::size_t length, ByteView info,
                 std::optional<ByteView> salt);

} // namespace pwk
