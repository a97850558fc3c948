#pragma once

// The local state from which a push upload resumes after a pause, a crash or a lost
// connection: one JSON file per source path (or list of paths) in the storage's "resume"
// folder, written atomically, 0600 in a 0700 folder. The content key of an encrypted upload is
// only ever stored sealed under a key derived from the signed-in device's private key.
//
//   ResumeTracker t = ResumeTracker::create({uid, "6 hours", path, size, chunkSize, ...});
//   t.save();                              // before the first chunk
//   t.markDone(1, reply); t.save();        // after each chunk
//   ResumeTracker again(path, size);
//   if (again.load()) ...                  // ResumeValidationError when refused
//
// One thread uses a tracker at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bases/Kernel/Value.h"
#include "bases/Settings/FileOps.h"
#include "bases/crypto/Types.h"

namespace pwk {

class SourceReader;
class CryptoInterface;

// The info label of the content-key sealing; distinct from the credential store's.
inline constexpr const char* CONTENT_KEY_SEAL_LABEL = "parcelwick-upload-resume-content-key-v1";

// base64(nonce12 || AES-256-GCM(contentKey) || tag16) under HKDF-SHA256(devicePrivateKey,
// no salt, the label above).
std::string sealContentKey(ByteView contentKey, const std::string& devicePrivateKey,
                           CryptoInterface& crypto);
// The content key; ResumeValidationError when the text is no 60-byte base64 seal or the tag
// does not verify under this device's key.
Bytes unsealContentKey(const std::string& sealed, const std::string& devicePrivateKey,
                       CryptoInterface& crypto);

class ResumeTracker {
public:
    using PathArg = std::variant<std::string, std::vector<std::string>>;

    struct CreateArgs {
        std::string uid;
        std::string retentionPeriod;
        PathArg filePath;
        std::uint64_t fileSize = 0;
        std::uint64_t chunkSize = 0;
        std::int64_t totalChunks = 0;
        std::optional<std::string> commitEndpoint;
        std::vector<std::string> uploadEndpoints;
        std::string uploadMethod = "PUT";
        std::optional<std::string> serverContext;
        std::shared_ptr<SourceReader> reader;
        std::optional<std::string> fileName;
        std::optional<std::int64_t> fileChunks;
        std::optional<std::uint64_t> sidecarSize;
    };

    // `folder` overrides the resume folder (tests and tools); by default it is found through
    // the storage locator.
    ResumeTracker(PathArg filePath, std::uint64_t fileSize,
                  std::shared_ptr<SourceReader> reader = nullptr,
                  std::optional<std::filesystem::path> folder = std::nullopt);

    static ResumeTracker create(const CreateArgs& args,
                                std::optional<std::filesystem::path> folder = std::nullopt);

    // The "resume" folder beside where "resume.json" is found, the current folder preferred.
    static std::filesystem::path defaultFolder();
    // First 16 hex characters of SHA-256 over the absolute path (or the sorted list's JSON),
    // plus ".json".
    static std::string stateFileName(const PathArg& filePath);
    // Python's abspath: absolute, lexically normalised, no trailing separator; links kept.
    static std::string absolutePath(const std::string& path);

    bool load();
    // snapshot() then writeSnapshot().
    void save();
    // The text a save writes, with the first save's stamps and the save observers' keys; the
    // caller holds whatever guards the data.
    std::string snapshot();
    // Writes a snapshot atomically and durably; touches no data, so it may run while other
    // threads record chunks.
    void writeSnapshot(const std::string& text) const;
    bool isDone(std::int64_t index) const;
    void markDone(std::int64_t index, const Value& result,
                  const std::optional<Value>& e2eeTag = std::nullopt);
    std::int64_t getCompletedCount() const;
    std::int64_t getTotalChunks() const;
    // The chunk replies 1..total; RuntimeError "Missing result for chunk {i}".
    std::vector<Value> getUploadResponses() const;
    void cleanup();
    bool _validateFileIntegrity() const;

    // Seals `contentKey` into "contentKey" and stores `nonceBase` as "nonceBase" (not saved).
    void storeContentKey(ByteView contentKey, ByteView nonceBase,
                         const std::string& devicePrivateKey, CryptoInterface& crypto);
    // The key and nonce base of the interrupted upload, or nothing when the state holds none;
    // ResumeValidationError when the key cannot be opened on this device.
    std::optional<std::pair<Bytes, Bytes>> openContentKey(const std::string& devicePrivateKey,
                                                           CryptoInterface& crypto) const;

    Dict& data() { return data_; }
    const Dict& data() const { return data_; }
    Dict& loadContext() { return loadContext_; }
    const std::shared_ptr<SourceReader>& reader() const { return reader_; }
    const PathArg& filePath() const { return filePath_; }
    bool isList() const { return std::holds_alternative<std::vector<std::string>>(filePath_); }
    std::uint64_t fileSize() const { return fileSize_; }
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& stateFile() const { return stateFile_; }

    // Seams: the system calls of the atomic write, the clock (seconds since the epoch) and the
    // age limit (UPLOAD_RESUME_EXPIRATION_DAYS, 7 days by default).
    void setFileOps(AtomicWriteOps ops) { fileOps_ = std::move(ops); }
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }
    void setExpirationDays(std::int64_t days) { expirationDays_ = days; }

private:
    void validateExpiration() const;
    double now() const;

    PathArg filePath_;
    std::uint64_t fileSize_;
    std::shared_ptr<SourceReader> reader_;
    Dict data_;
    Dict loadContext_;
    std::filesystem::path folder_;
    std::filesystem::path stateFile_;
    AtomicWriteOps fileOps_;
    std::function<double()> clock_;
    std::int64_t expirationDays_;
};

} // namespace pwk
