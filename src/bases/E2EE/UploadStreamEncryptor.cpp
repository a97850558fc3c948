#include "bases/E2EE/UploadStreamEncryptor.h"

#include <algorithm>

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
      gcm_(makeContentContext(contentKey)), prefix_(streamNoncePrefix(nonceBase)),
      aad_(filename_, filesize_) {
    if (nonceBase_.size() != E2EE_NONCE_SIZE) throw ValueError("The nonce base must be 12 bytes");
    if (chunkSize_ == 0) throw ValueError("Invalid E2EE chunk size");
}

UploadStreamEncryptor::~UploadStreamEncryptor() { secureCleanse(contentKey_); }

Bytes UploadStreamEncryptor::encryptChunk(ByteView plaintext,
                                          std::optional<std::uint64_t> explicitChunkIndex) {
    std::lock_guard lock(mutex_);
    std::uint64_t index = explicitChunkIndex.value_or(chunkIndex_);
    Bytes out(plaintext.size());
    std::array<std::uint8_t, E2EE_TAG_SIZE> tag{};
    gcm_.encrypt(buildNonce(prefix_, index), aad_.forChunk(index), plaintext, out.data(),
                 tag.data());
    std::string tagB64 = base64Encode(tag);
    sortLocked();
    if (auto it = positions_.find(index); it != positions_.end()) {
        // The stored upload holds the restored tag; ciphertext under any other tag is useless.
        if (!constantTimeEqual(asBytes(tags_[it->second].tag), asBytes(tagB64)))
            throw UploadTagMismatchError("Encrypted chunk " + std::to_string(index) +
                                         " no longer matches the tag of the interrupted upload;"
                                         " the file changed since the upload was paused");
        return out;
    }
    tags_.push_back({index, std::move(tagB64)});
    positions_[index] = tags_.size() - 1;
    sorted_ = false;
    if (!explicitChunkIndex) ++chunkIndex_;
    return out;
}

void UploadStreamEncryptor::sortLocked() const {
    if (sorted_) return;
    std::stable_sort(tags_.begin(), tags_.end(), [](const TagEntry& a, const TagEntry& b) {
        return a.chunkIndex < b.chunkIndex;
    });
    positions_.clear();
    for (std::size_t i = 0; i < tags_.size(); ++i)
        positions_.emplace(tags_[i].chunkIndex, i);
    sorted_ = true;
}

std::vector<TagEntry> UploadStreamEncryptor::tags() const {
    std::lock_guard lock(mutex_);
    sortLocked();
    return tags_;
}

void UploadStreamEncryptor::setTags(std::vector<TagEntry> tags) {
    std::lock_guard lock(mutex_);
    tags_ = std::move(tags);
    sorted_ = false;
    sortLocked();
}

std::optional<TagEntry> UploadStreamEncryptor::getTagForChunk(std::uint64_t chunkNumber) const {
    if (chunkNumber == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    sortLocked();
    auto it = positions_.find(chunkNumber - 1);
    if (it == positions_.end()) return std::nullopt;
    return tags_[it->second];
}

std::string UploadStreamEncryptor::getContentKeyBase64() const { return base64Encode(contentKey_); }

std::string UploadStreamEncryptor::getNonceBaseBase64() const { return base64Encode(nonceBase_); }

std::string UploadStreamEncryptor::buildCommitment() const {
    CryptoInterface crypto;
    return base64Encode(
        pwk::buildCommitment(contentKey_, chunkSize_, filesize_, filename_, crypto));
}

std::string UploadStreamEncryptor::getKeyCommitment() const {
    return E2EEUploadHelper::getKeyCommitment(contentKey_);
}

Dict UploadStreamEncryptor::buildCommitData() const {
    List tagList;
    for (const TagEntry& entry : tags())
        tagList.emplace_back(Dict{{"chunkIndex", entry.chunkIndex}, {"tag", entry.tag}});
    return Dict{{"tags", std::move(tagList)},      {"nonceBase", getNonceBaseBase64()},
                {"commitment", buildCommitment()}, {"chunkSize", chunkSize_},
                {"filesize", filesize_},           {"filename", filename_}};
}

std::uint64_t UploadStreamEncryptor::chunkIndex() const {
    std::lock_guard lock(mutex_);
    return chunkIndex_;
}

} // namespace pwk
