/*
 * Gives callers one object for all crypto work, resting on a single CryptoBackend that it owns.
 * The constructors either end up with a back end or throw, so the methods call it without a null
 * test. The extra overloads first turn text into bytes or a raw key into a cipher, then make the
 * same virtual call as the plain ones. No keys or results are kept between calls.
 */
#pragma once

// The one door to cryptography: a facade over a CryptoBackend found by dotted name.
//
//   registerCryptoBackends();          // once at start-up (and in tests)
//   CryptoInterface crypto;            // the first back end that loads
//   auto [nonce, sealed] = crypto.encryptAESGCM(key, plaintext);
//
// Texts given where bytes are expected are taken as their UTF-8 bytes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/crypto/CryptoBackend.h"

namespace pwk {

// Registers the built-in back ends with the name registry ("bases.crypto.CryptographyBackend").
// Safe to call more than once.
void registerCryptoBackends();

// Can be moved but not copied, because of its unique_ptr member. A moved-from object has no back
// end left and must not be called.
class CryptoInterface {
public:
    // Back ends in the order they are tried.
    static const std::vector<std::string>& defaultBackendNames();

    // Tries defaultBackendNames(); RuntimeError when none loads.
    CryptoInterface();
    // The first name that loads wins and the rest are not tried, so the order is one of
    // preference. RuntimeError when the list is empty or no name loads.
    explicit CryptoInterface(const std::vector<std::string>& backendNames);
    // Takes ownership of a ready-made back end and skips the name lookup; null raises
    // RuntimeError.
    explicit CryptoInterface(std::unique_ptr<CryptoBackend> backend);

    // Asks the back end itself, as getName() does, so the answer need not be the name it was
    // looked up by.
    std::string getBackendName() const;
    // The reference is good only while this object lives and still owns the back end.
    const CryptoBackend& backend() const { return *backend_; }

    // The back end's operations, forwarded unchanged; overloads take text or bytes, a key or a
    // cipher.
    std::string getName() const { return backend_->getName(); }
    ECKeyPair generateKeyPair() const { return backend_->generateKeyPair(); }
    std::string signMessage(std::string_view message, std::string_view privateKeyB64) const {
        return backend_->signMessage(message, privateKeyB64);
    }
    // A mismatch comes back as false here, whereas verifyVoucher throws on one, so callers must
    // handle the two differently.
    bool verifySignature(std::string_view message, std::string_view signatureB64,
                         std::string_view publicKeyB64) const {
        return backend_->verifySignature(message, signatureB64, publicKeyB64);
    }
    // The key is Base64 text here, unlike the raw key bytes that encryptAESGCM takes.
    std::string encryptData(ByteView data, std::string_view keyB64) const {
        return backend_->encryptData(data, keyB64);
    }
    std::string encryptData(std::string_view text, std::string_view keyB64) const {
        return backend_->encryptData(asBytes(text), keyB64);
    }
    std::string decryptData(std::string_view encryptedB64, std::string_view keyB64) const {
        return backend_->decryptData(encryptedB64, keyB64);
    }
    bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                       std::string_view voucherB64,
                       std::string_view endorsementPublicKeyB64) const {
        return backend_->verifyVoucher(sessionToken, serverPublicKey, voucherB64,
                                       endorsementPublicKeyB64);
    }
    std::string
    encryptWithPublicKey(ByteView data, std::string_view publicKeyB64,
                         std::optional<std::string_view> devicePrivateKeyB64 = std::nullopt) const {
        return backend_->encryptWithPublicKey(data, publicKeyB64, devicePrivateKeyB64);
    }
    std::string
    encryptWithPublicKey(std::string_view text, std::string_view publicKeyB64,
                         std::optional<std::string_view> devicePrivateKeyB64 = std::nullopt) const {
        return backend_->encryptWithPublicKey(asBytes(text), publicKeyB64, devicePrivateKeyB64);
    }
    // The default arguments repeat those of CryptoBackend. C++ picks defaults by the static type
    // of the call, so callers of the facade get the ones written here; change both places
    // together.
    Bytes deriveKey(ByteView keyMaterial, std::size_t length = 32, ByteView info = {},
                    std::optional<ByteView> salt = std::nullopt) const {
        return backend_->deriveKey(keyMaterial, length, info, salt);
    }
    Bytes deriveKey(std::string_view keyMaterial, std::size_t length = 32, ByteView info = {},
                    std::optional<ByteView> salt = std::nullopt) const {
        return backend_->deriveKey(asBytes(keyMaterial), length, info, salt);
    }
    // Keep the nonce from the result, as decryption needs the same one. A nonce passed in must not
    // repeat under one key, or GCM loses both its secrecy and the worth of its tags.
    AESGCMResult encryptAESGCM(const AESGCMCipher& cipher, ByteView plaintext,
                               std::optional<ByteView> nonce = std::nullopt,
                               ByteView aad = {}) const {
        return backend_->encryptAESGCM(cipher, plaintext, nonce, aad);
    }
    // Makes a cipher for this one call, which lives until the back end returns. For many messages
    // under one key, call createAESGCM once and use the overload above.
    AESGCMResult encryptAESGCM(ByteView key, ByteView plaintext,
                               std::optional<ByteView> nonce = std::nullopt,
                               ByteView aad = {}) const {
        return backend_->encryptAESGCM(createAESGCM(key), plaintext, nonce, aad);
    }
    AESGCMResult encryptAESGCM(ByteView key, std::string_view text,
                               std::optional<ByteView> nonce = std::nullopt,
                               ByteView aad = {}) const {
        return backend_->encryptAESGCM(createAESGCM(key), asBytes(text), nonce, aad);
    }
    // The nonce and aad must equal those used to encrypt; ciphertextWithTag carries neither of
    // them.
    Bytes decryptAESGCM(const AESGCMCipher& cipher, ByteView nonce, ByteView ciphertextWithTag,
                        ByteView aad = {}) const {
        return backend_->decryptAESGCM(cipher, nonce, ciphertextWithTag, aad);
    }
    Bytes decryptAESGCM(ByteView key, ByteView nonce, ByteView ciphertextWithTag,
                        ByteView aad = {}) const {
        return backend_->decryptAESGCM(createAESGCM(key), nonce, ciphertextWithTag, aad);
    }
    std::string derivePublicKeyFromPrivate(std::string_view privateKeyB64) const {
        return backend_->derivePublicKeyFromPrivate(privateKeyB64);
    }
    RSAPublicKey loadRSAPublicKeyFromPEM(std::string_view pem) const {
        return backend_->loadRSAPublicKeyFromPEM(pem);
    }
    Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const {
        return backend_->encryptRSAOAEP(publicKey, plaintext);
    }
    // OAEP takes short input only: with a 2048-bit key and SHA-256 the limit is 256 - 2 * 32 - 2 =
    // 190 bytes.
    Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, std::string_view text) const {
        return backend_->encryptRSAOAEP(publicKey, asBytes(text));
    }
    AESGCMCipher createAESGCM(ByteView key) const { return backend_->createAESGCM(key); }
    RSAKeyPair generateRSAKeyPair(int keySize = 2048) const {
        return backend_->generateRSAKeyPair(keySize);
    }
    std::string serializeRSAPublicKey(const RSAPublicKey& publicKey) const {
        return backend_->serializeRSAPublicKey(publicKey);
    }
    Bytes decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const {
        return backend_->decryptRSAOAEP(privateKey, ciphertext);
    }
    // The PEM text is handed over on each call; with a key object already at hand, the overload
    // above avoids decoding it again.
    Bytes decryptRSAOAEP(std::string_view privateKeyPEM, ByteView ciphertext) const {
        return backend_->decryptRSAOAEP(privateKeyPEM, ciphertext);
    }
    std::string serializeRSAPrivateKeyPKCS8(const RSAPrivateKey& privateKey) const {
        return backend_->serializeRSAPrivateKeyPKCS8(privateKey);
    }

private:
    std::unique_ptr<CryptoBackend> backend_;
};

} // namespace pwk
