#pragma once

// Encryption of an upload's chunks under a key of the upload's own. The service receives only
// ciphertext, the nonce base, the tags and the key commitment; the key goes to the sender.
//
//   UploadStreamEncryptor enc(key, nonceBase, "a.bin", 300000, 262144);
//   Bytes ct = enc.encryptChunk(chunk, n - 1);   // upload chunk n (from 1) is index n - 1
//   enc.encryptChunkInto(piece, piece.data(), n - 1);   // in place, from any thread
//   Dict e2ee = enc.buildCommitData();           // the upload commit's "e2ee" object

#include <map>
#include <memory>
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
    // The same under `chunkIndex` into `out` (room for plaintext.size() bytes; may be
    // plaintext.data()). Many threads may encrypt at once: the nonce and the associated data
    // come from the index alone, so the order of the calls changes nothing. On any error `out`
    // is wiped, so ciphertext under a nonce already used for other bytes never leaves.
    void encryptChunkInto(ByteView plaintext, std::uint8_t* out, std::uint64_t chunkIndex);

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
    // A keyed cipher context with its associated data, used by one thread at a time.
    struct Lane {
        AESGCMContext gcm;
        PackedAAD aad;
    };
    std::unique_ptr<Lane> takeLane();
    void giveBack(std::unique_ptr<Lane> lane);
    // Lists the tag of a new index, or checks it against the one listed.
    void recordTag(std::uint64_t chunkIndex, const std::string& tagB64);

    Bytes contentKey_;
    Bytes nonceBase_;
    std::string filename_;
    std::int64_t filesize_;
    std::size_t chunkSize_;
    AESGCMCipher cipher_;
    E2EENoncePrefix prefix_;

    // Held only to take or return a lane, never while a chunk is encrypted.
    std::mutex lanesMutex_;
    std::vector<std::unique_ptr<Lane>> lanes_;

    mutable std::mutex mutex_;
    std::uint64_t chunkIndex_ = 0;
    std::map<std::uint64_t, std::string> tags_; // chunk index -> base64 tag
};

} // namespace pwk
