/*
 * Keeps one account's device credentials in a JSON file, part of it encrypted and the rest
 * readable. Saving builds the inner object, seals its text under a key derived from device id and
 * e-mail, and wraps the result in an outer object; loading checks that outer object step by step,
 * then decrypts and joins the two parts. Nothing is cached: the object holds just the paths and
 * the crypto helper, and methods that need the contents read the file again. Failed checks are
 * logged and returned as an empty result or false, while unparsable JSON in the file raises.
 */
#include "addons/auth/CredentialStore.h"

#include <chrono>
#include <ctime>

#include "bases/Kernel/Logging.h"
#include "bases/Settings/FileOps.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

Logger& log() { return getLogger("addons.auth.CredentialStore"); }

constexpr const char* FILE_KEYS[] = {"nonce", "serverPublicKey", "email", "ciphertext",
                                     "version"};
constexpr const char* SEALED_KEYS[] = {"clientPrivateKey", "clientPublicKey", "deviceId",
                                       "serialNumber", "createdAt"};

// Tests presence alone; the kinds of the values are left to later steps.
template <class Keys> bool hasAll(const Dict& d, const Keys& keys) {
    for (const char* key : keys)
        if (!d.contains(key)) return false;
    return true;
}

// A JSON number may arrive as 1 or 1.0, so both kinds are compared; other kinds are refused.
bool isVersionOne(const Value& v) {
    if (v.isInt()) return v.asInt() == CREDENTIAL_VERSION;
    if (v.isDouble()) return v.asDouble() == CREDENTIAL_VERSION;
    return false;
}

std::string textOf(const Value& v) { return v.isString() ? v.asString() : v.toString(); }

// The destructor wipes the buffer on every way out of a scope, an exception included, which a call
// at the end of the block would miss.
struct WipedBytes {
    Bytes b;
    ~WipedBytes() { secureCleanse(b); }
};

} // namespace

std::string utcTimestampMicros() {
    auto now = std::chrono::system_clock::now();
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Whole seconds and the remainder come from one clock reading, so they belong together:
    // 5000042 microseconds gives second 5 and the fraction .000042.
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:06d}+00:00", buf, static_cast<int>(micros % 1000000));
}

CredentialStore::CredentialStore(std::shared_ptr<CryptoInterface> crypto,
                                 std::optional<fs::path> storageDir,
                                 std::optional<fs::path> storagePath)
    : crypto_(std::move(crypto)) {
    if (!crypto_) crypto_ = std::make_shared<CryptoInterface>();
    std::error_code ec;
    // The status of the entry itself is taken, so a dangling link counts as existing; following it
    // would report nothing and fall through to the folder branch.
    if (storagePath && fs::exists(fs::symlink_status(*storagePath, ec))) {
        credentialFilePath_ = *storagePath;
        storageDir_ = storagePath->parent_path().empty() ? fs::path(".")
                                                         : storagePath->parent_path();
        return;
    }
    if (storageDir) {
        storageDir_ = *storageDir;
    } else if (storagePath) {
        storageDir_ = storagePath->parent_path().empty() ? fs::path(".")
                                                         : storagePath->parent_path();
    } else {
        throw ValueError("Either storageDir or storagePath must be given");
    }
    settings_detail::makeDirectories(storageDir_);
    // Without storageDir, a storagePath that doesn't exist yet lends only its folder: "/a/b.json"
    // leads to "/a/.credential".
    credentialFilePath_ = storageDir_ / CREDENTIAL_FILENAME;
}

Bytes CredentialStore::deriveKey(const std::string& deviceId, const std::string& email) const {
    // Both texts enter the key exactly as given, so a different spelling of the e-mail yields
    // another key. The 32 bytes are the AES-256 key size.
    return crypto_->deriveKey(deviceId + email, 32, asBytes(CREDENTIAL_KEY_INFO));
}

std::optional<Dict> CredentialStore::readFileObject() const {
    if (!settings_detail::pathExists(credentialFilePath_)) return std::nullopt;
    Value parsed = parseJson(readStoredFile(credentialFilePath_, StoredFile::CREDENTIAL));
    // Valid JSON that is no object becomes an empty Dict, so callers can tell a malformed file
    // from a missing one.
    if (!parsed.isDict()) return Dict();
    return parsed.asDict();
}

bool CredentialStore::writeFileObject(const Dict& object) const {
    try {
        writeFileAtomic(credentialFilePath_, toJson(object, JSON_INDENT2_ASCII), 0600);
        return true;
    } catch (const std::exception& e) {
        log().error("[CREDENTIAL] [ERROR] Cannot write the credential file: {}", e.what());
        return false;
    }
}

bool CredentialStore::saveCredentials(const std::string& deviceId,
                                      const std::string& publicDeviceId, const std::string& email,
                                      const std::string& clientPrivateKey,
                                      const std::string& clientPublicKey,
                                      const std::string& serialNumber,
                                      const std::string& serverPublicKey) {
    // The public id goes into the sealed text; the raw deviceId is used for the key and isn't
    // written.
    Dict sealed{{"clientPrivateKey", Value(clientPrivateKey)},
                {"clientPublicKey", Value(clientPublicKey)},
                {"deviceId", Value(publicDeviceId)},
                {"serialNumber", Value(serialNumber)},
                {"createdAt", Value(utcTimestampMicros())}};
    std::string plaintext = toJson(sealed, JSON_COMPACT_ASCII);
    AESGCMResult box;
    try {
        WipedBytes key{deriveKey(deviceId, email)};
        box = crypto_->encryptAESGCM(ByteView(key.b), std::string_view(plaintext));
    } catch (const std::exception&) {
        // A failure is turned into an empty box so that the wiping below runs on both paths before
        // the error is reported.
        box = {};
    }
    secureCleanse(plaintext.data(), plaintext.size());
    if (box.ciphertext.empty()) {
        log().error("[CREDENTIAL] [ERROR] AES-GCM encryption failed");
        return false;
    }
    Dict file{{"nonce", Value(base64Encode(box.nonce))},
              {"serverPublicKey", Value(serverPublicKey)},
              {"email", Value(email)},
              {"ciphertext", Value(base64Encode(box.ciphertext))},
              {"version", Value(CREDENTIAL_VERSION)}};
    return writeFileObject(file);
}

std::optional<Dict> CredentialStore::loadCredentials(const std::string& deviceId,
                                                     const std::string& email) {
    std::optional<Dict> file = readFileObject();
    if (!file) {
        log().error("[CREDENTIAL] No credential file found");
        return std::nullopt;
    }
    if (!hasAll(*file, FILE_KEYS)) {
        log().error("[CREDENTIAL] [ERROR] Invalid credential file format");
        return std::nullopt;
    }
    const Value& version = file->at("version");
    if (!isVersionOne(version)) {
        log().error("[CREDENTIAL] [ERROR] Unsupported credential file version: " +
                    textOf(version));
        return std::nullopt;
    }
    // Another e-mail would derive another key anyway; comparing first gives a precise log message
    // instead of a decryption failure.
    if (file->at("email") != Value(email)) {
        log().error("[CREDENTIAL] [ERROR] Email mismatch - credential file is for different email");
        return std::nullopt;
    }
    // Declared outside the try block because the parsing below still needs it; it is wiped at
    // whichever return follows, while the key is wiped when the block ends.
    WipedBytes plain;
    try {
        WipedBytes key{deriveKey(deviceId, email)};
        Bytes nonce = base64Decode(textOf(file->at("nonce")));
        Bytes sealed = base64Decode(textOf(file->at("ciphertext")));
        plain.b = crypto_->decryptAESGCM(ByteView(key.b), nonce, sealed);
    } catch (const std::exception&) {
        log().error("[CREDENTIAL] [ERROR] AES-GCM decryption failed");
        return std::nullopt;
    }
    std::optional<Value> data = tryParseJson(asText(plain.b));
    if (!data || !data->isDict() || !hasAll(data->asDict(), SEALED_KEYS)) {
        log().error("[CREDENTIAL] [ERROR] Invalid credential data format");
        return std::nullopt;
    }
    Dict out = data->asDict();
    out.set("serverPublicKey", file->at("serverPublicKey"));
    return out;
}

bool CredentialStore::deleteCredentials() {
    std::error_code ec;
    // For a missing file remove() returns false without setting ec, so deleting twice succeeds
    // both times.
    fs::remove(credentialFilePath_, ec);
    if (ec) {
        log().error("[CREDENTIAL] [ERROR] Cannot delete the credential file: {}", ec.message());
        return false;
    }
    return true;
}

bool CredentialStore::hasCredentials() const {
    return settings_detail::pathExists(credentialFilePath_);
}

std::optional<Dict> CredentialStore::getCredentialInfo() const {
    std::optional<Dict> file = readFileObject();
    if (!file) return std::nullopt;
    return Dict{{"email", file->get("email")},
                {"serverPublicKey", file->get("serverPublicKey")},
                {"version", file->get("version")},
                {"hasCredentials", Value(true)},
                {"filePath", Value(credentialFilePath_.string())}};
}

bool CredentialStore::updateServerPublicKey(const std::string& deviceId, const std::string& email,
                                            const std::string& newServerPublicKey) {
    std::optional<Dict> file = readFileObject();
    if (!file) {
        log().error("[CREDENTIAL] [ERROR] No credential file found");
        return false;
    }
    if (file->get("email") != Value(email)) {
        log().error("[CREDENTIAL] [ERROR] Email mismatch during server key update");
        return false;
    }
    // The loaded fields are discarded; success proves that this device id and e-mail open the
    // file. The server key lies outside the sealed text, so no new encryption is needed to change
    // it.
    if (!loadCredentials(deviceId, email)) {
        log().error("[CREDENTIAL] [ERROR] Cannot decrypt credentials - invalid deviceId/email");
        return false;
    }
    file->set("serverPublicKey", Value(newServerPublicKey));
    return writeFileObject(*file);
}

} // namespace pwk
