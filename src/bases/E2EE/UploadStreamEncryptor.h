#pragma once

// Encryption of an upload's chunks under a key of the upload's own. The service receives only
// ciphertext, the nonce base, the tags and the key commitment; the key goes to the sender.
//
//   UploadStreamEncryptor enc(key, nonceBase, "a.bin", 300000, 262144);
//   Bytes ct = enc.encryptChunk(chunk, n - 1);   // upload chunk n (from 1) is index n - 1
//   Dict e2ee = enc.buildCommitData();           // the upload commit's "e2ee" object

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bases/E2EE/StreamEncryptor.h"
#include "bases/E2EE/Types.h"
#include "bases/Kernel/Value.h"

namespace pwk {

// A tag restored from the resume state does not match the chunk encrypted now: the content
// changed since the paused upload and no tag of the stored upload can match it.
class UploadTagMismatchError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

class UploadStreamEncryptor {
public:
    UploadStreamEncryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                          std::optional<std::int64_t> filesize, std::size_t chunkSize);
    ~UploadStreamEncryptor();
    UploadStreamEncryptor(const UploadStreamEncryptor&) = delete;
    UploadStreamEncryptor& operator=(const UploadStreamEncryptor&) = delete;

    // Encrypts under `explicitChunkIndex`, or under chunkIndex() (which then advances). An index
    // whose tag is already listed (restored) leaves the list alone, but its tag must be the one
    // computed now: UploadTagMismatchError otherwise.
    Bytes encryptChunk(ByteView plaintext,
                       std::optional<std::uint64_t> explicitChunkIndex = std::nullopt);

    // Sorted by chunk index.
    std::vector<TagEntry> tags() const;
    // Replaces the list (from the resume state).
    void setTags(std::vector<TagEntry> tags);
    // The entry of encryption chunk chunkNumber - 1 (upload chunk numbers count from 1).
    std::optional<TagEntry> getTagForChunk(std::uint64_t chunkNumber) const;

    std::string getContentKeyBase64() const;
    std::string getNonceBaseBase64() const;
    // Base64 of the key commitment over (key, chunk size, size, name).
    std::string buildCommitment() const;
    // The key's fingerprint (SHA-256, lower-case hex) for events; not the commitment.
    std::string getKeyCommitment() const;

    // Keys in order: tags, nonceBase, commitment, chunkSize, filesize, filename.
    Dict buildCommitData() const;

    std::uint64_t chunkIndex() const;
    std::size_t chunkSize() const { return chunkSize_; }
    const std::string& filename() const { return filename_; }
    std::int64_t filesize() const { return filesize_; }

private:
    void sortLocked() const;

    Bytes contentKey_;
    Bytes nonceBase_;
    std::string filename_;
    std::int64_t filesize_;
    std::size_t chunkSize_;

    mutable std::mutex mutex_;
    AESGCMContext gcm_;
    E2EENoncePrefix prefix_;
    PackedAAD aad_;
    std::uint64_t chunkIndex_ = 0;
    mutable std::vector<TagEntry> tags_;
    mutable bool sorted_ = true;
    // chunk index -> position in tags_, rebuilt after a sort.
    mutable std::map<std::uint64_t, std::size_t> positions_;
};

} // namespace pwk
