/*
 * Encrypts the chunks of one upload with AES-GCM and gathers the tags and parameters for its
 * commit. Each chunk borrows a lane, gets its nonce and associated data from its index, and has
 * its tag listed or compared before the call returns. lanesMutex_ guards the idle lanes, mutex_
 * the tag list and the running index, and neither is held during encryption. On a resume, setTags
 * has to run before the first chunk; buildCommitData belongs after the last.
 */
#include "bases/E2EE/UploadStreamEncryptor.h"

#include <array>

#include "bases/E2EE/E2EEUploadHelper.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {

UploadStreamEncryptor::UploadStreamEncryptor(ByteView contentKey, ByteView nonceBase,
                                             std::string filename,
                                             std::optional<std::int64_t> filesize,
                                             std::size_t chunkSize)
    : contentKey_(contentKey.begin(), contentKey.end()),
      nonceBase_(nonceBase.begin(), nonceBase.end()), filename_(std::move(filename)),
      filesize_(normalizeFileSize(filesize)), chunkSize_(chunkSize),
      cipher_(makeContentCipher(contentKey)), prefix_(streamNoncePrefix(nonceBase)) {
    if (nonceBase_.size() != E2EE_NONCE_SIZE) throw ValueError("The nonce base must be 12 bytes");
    if (chunkSize_ == 0) throw ValueError("Invalid E2EE chunk size");
}

// Wipes only the key copy held here; strings handed out by getContentKeyBase64 belong to their
// callers.
UploadStreamEncryptor::~UploadStreamEncryptor() { secureCleanse(contentKey_); }

std::unique_ptr<UploadStreamEncryptor::Lane> UploadStreamEncryptor::takeLane() {
    {
        // The lock ends with this block, so a new lane is built without making other threads wait.
        std::lock_guard lock(lanesMutex_);
        if (!lanes_.empty()) {
            std::unique_ptr<Lane> lane = std::move(lanes_.back());
            lanes_.pop_back();
            return lane;
        }
    }
    // One per thread encrypting at once; they stay for the next chunks.
    return std::make_unique<Lane>(Lane{AESGCMContext(cipher_), PackedAAD(filename_, filesize_)});
}

void UploadStreamEncryptor::giveBack(std::unique_ptr<Lane> lane) {
    std::lock_guard lock(lanesMutex_);
    lanes_.push_back(std::move(lane));
}

Bytes UploadStreamEncryptor::encryptChunk(ByteView plaintext,
                                          std::optional<std::uint64_t> explicitChunkIndex) {
    std::uint64_t index;
    // An explicit index does not move chunkIndex_, so chunkIndex() stays put for callers that pass
    // one.
    if (explicitChunkIndex) {
        index = *explicitChunkIndex;
    } else {
        // Taken before the encryption, so two callers never share an index.
        std::lock_guard lock(mutex_);
        index = chunkIndex_++;
    }
    Bytes out(plaintext.size());
    encryptChunkInto(plaintext, out.data(), index);
    return out;
}

void UploadStreamEncryptor::encryptChunkInto(ByteView plaintext, std::uint8_t* out,
                                             std::uint64_t chunkIndex) {
    std::array<std::uint8_t, E2EE_TAG_SIZE> tag{};
    try {
        std::unique_ptr<Lane> lane = takeLane();
        lane->gcm.encrypt(buildNonce(prefix_, chunkIndex), lane->aad.forChunk(chunkIndex),
                          plaintext, out, tag.data());
        // If encrypt throws, the lane is destroyed instead of returned, so a context that failed
        // halfway is not used again.
        giveBack(std::move(lane));
        recordTag(chunkIndex, base64Encode(tag));
    } catch (...) {
        // When encrypting in place this wipes the caller's plaintext too, so a retry has to read
        // the chunk again.
        secureCleanse(out, plaintext.size());
        throw;
    }
}

void UploadStreamEncryptor::recordTag(std::uint64_t chunkIndex, const std::string& tagB64) {
    std::lock_guard lock(mutex_);
    // try_emplace keeps a tag already listed, so added is false for a restored tag and also for a
    // chunk encrypted twice. The same bytes under the same index give the same tag and pass.
    auto [it, added] = tags_.try_emplace(chunkIndex, tagB64);
    // The stored upload holds the listed tag; ciphertext under any other tag is useless, and
    // under the same nonce as bytes already sent it would give the key stream away.
    if (!added && !constantTimeEqual(asBytes(it->second), asBytes(tagB64)))
        throw UploadTagMismatchError("Encrypted chunk " + std::to_string(chunkIndex) +
                                     " no longer matches the tag of the interrupted upload;"
                                     " the file changed since the upload was paused");
}

std::vector<TagEntry> UploadStreamEncryptor::tags() const {
    std::lock_guard lock(mutex_);
    std::vector<TagEntry> out;
    out.reserve(tags_.size());
    for (const auto& [index, tag] : tags_)
        out.push_back({index, tag});
    return out;
}

void UploadStreamEncryptor::setTags(std::vector<TagEntry> tags) {
    std::lock_guard lock(mutex_);
    // chunkIndex_ is not moved by the restored list, so resuming past the first chunk calls for
    // explicit indices.
    tags_.clear();
    // The first entry of an index wins, as a lookup of the saved list would find it.
    for (TagEntry& entry : tags)
        tags_.try_emplace(entry.chunkIndex, std::move(entry.tag));
}

std::optional<TagEntry> UploadStreamEncryptor::getTagForChunk(std::uint64_t chunkNumber) const {
    // Upload chunk 3 is index 2. Number 0 names no chunk, and without this test 0 - 1 would wrap
    // to the largest index.
    if (chunkNumber == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = tags_.find(chunkNumber - 1);
    if (it == tags_.end()) return std::nullopt;
    return TagEntry{it->first, it->second};
}

std::string UploadStreamEncryptor::getContentKeyBase64() const { return base64Encode(contentKey_); }

std::string UploadStreamEncryptor::getNonceBaseBase64() const { return base64Encode(nonceBase_); }

std::string UploadStreamEncryptor::buildCommitment() const {
    CryptoInterface crypto;
    // The pwk:: prefix is needed because this member hides the free function of the same name.
    return base64Encode(
        pwk::buildCommitment(contentKey_, chunkSize_, filesize_, filename_, crypto));
}

std::string UploadStreamEncryptor::getKeyCommitment() const {
    return E2EEUploadHelper::getKeyCommitment(contentKey_);
}

Dict UploadStreamEncryptor::buildCommitData() const {
    List tagList;
    // tags() locks mutex_ itself and returns a copy, so mutex_ must not be held here: one thread
    // cannot lock a std::mutex twice.
    for (const TagEntry& entry : tags())
        tagList.emplace_back(Dict{{"chunkIndex", entry.chunkIndex}, {"tag", entry.tag}});
    // The commitment covers the chunk size, size and name listed beside it, so all must come from
    // the same members. An unknown size goes out as -1.
    return Dict{{"tags", std::move(tagList)},      {"nonceBase", getNonceBaseBase64()},
                {"commitment", buildCommitment()}, {"chunkSize", chunkSize_},
                {"filesize", filesize_},           {"filename", filename_}};
}

std::uint64_t UploadStreamEncryptor::chunkIndex() const {
    // Another thread may be advancing the index, so the value can be out of date once it is
    // returned.
    std::lock_guard lock(mutex_);
    return chunkIndex_;
}

} // namespace pwk
