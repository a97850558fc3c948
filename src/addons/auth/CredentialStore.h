#pragma once

// The signed-in device's key pair and account identifier in ".credential", sealed with
// AES-256-GCM under HKDF-SHA256(raw device id + e-mail, no salt, "parcelwick-credential-store").
//
//   CredentialStore store(crypto, storageDir);
//   store.saveCredentials(rawId, publicId, email, privateKey, publicKey, serial, serverKey);
//   std::optional<Dict> creds = store.loadCredentials(rawId, email);   // + "serverPublicKey"
//
// The file (indent 2, ASCII-escaped): {"nonce", "serverPublicKey", "email", "ciphertext",
// "version": 1}; the sealed text: {"clientPrivateKey", "clientPublicKey", "deviceId" (public),
// "serialNumber", "createdAt"}. Every write replaces the whole file at once with mode 0600,
// so a cut write leaves the old file and no other user can read the new one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bases/Kernel/Value.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk {

inline constexpr const char* CREDENTIAL_FILENAME = ".credential";
inline constexpr int CREDENTIAL_VERSION = 1;
inline constexpr const char* CREDENTIAL_KEY_INFO = "parcelwick-credential-store";

class CredentialStore {
public:
    // `storagePath` naming an existing entry makes it the credential file (a FIFO or a link
    // there is then refused by the reader, not passed over); otherwise the folder
    // is `storageDir` (or the folder of `storagePath`), created with its parents, and the file
    // ".credential" in it. ValueError when neither is given.
    CredentialStore(std::shared_ptr<CryptoInterface> crypto,
                    std::optional<std::filesystem::path> storageDir,
                    std::optional<std::filesystem::path> storagePath = std::nullopt);

    bool saveCredentials(const std::string& deviceId, const std::string& publicDeviceId,
                         const std::string& email, const std::string& clientPrivateKey,
                         const std::string& clientPublicKey, const std::string& serialNumber,
                         const std::string& serverPublicKey);
    // The sealed fields plus "serverPublicKey", or nothing (each reason logged). A file that
    // is not JSON raises ValueError.
    std::optional<Dict> loadCredentials(const std::string& deviceId, const std::string& email);
    // True also when there was no file.
    bool deleteCredentials();
    bool hasCredentials() const;
    // {"email", "serverPublicKey", "version", "hasCredentials": true, "filePath"} without
    // decrypting; nothing without a file.
    std::optional<Dict> getCredentialInfo() const;
    // Replaces only "serverPublicKey" in the file; the sealed part stays byte for byte.
    bool updateServerPublicKey(const std::string& deviceId, const std::string& email,
                               const std::string& newServerPublicKey);

    const std::filesystem::path& storageDir() const { return storageDir_; }
    const std::filesystem::path& credentialFilePath() const { return credentialFilePath_; }

    // The sealing key of (raw device id, e-mail).
    Bytes deriveKey(const std::string& deviceId, const std::string& email) const;

private:
    // The file's JSON object; nothing when it is missing. Invalid JSON raises.
    std::optional<Dict> readFileObject() const;
    bool writeFileObject(const Dict& object) const;

    std::shared_ptr<CryptoInterface> crypto_;
    std::filesystem::path storageDir_;
    std::filesystem::path credentialFilePath_;
};

// UTC now as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" (always six fractional digits).
std::string utcTimestampMicros();

} // namespace pwk
