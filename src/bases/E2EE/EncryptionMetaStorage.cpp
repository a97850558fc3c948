/*
 * Keeps each stream's tags in memory as Base64 text ordered by chunk index, and remembers which
 * plaintext digest claimed a stream. One mutex guards both maps, and readers get copies, so their
 * results stay valid while other threads save.
 */
#include "bases/E2EE/EncryptionMetaStorage.h"

#include "bases/crypto/Base64.h"

namespace pwk {

void EncryptionMetaStorage::save(const std::string& streamId, std::uint64_t chunkIndex,
                                 std::string tagB64) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Creates the stream on its first tag; saving an index again replaces its tag.
    tags_[streamId][chunkIndex] = std::move(tagB64);
}

void EncryptionMetaStorage::saveTag(const std::string& streamId, std::uint64_t chunkIndex,
                                    ByteView tag) {
    // Must not hold the mutex here, as save locks it and it is not recursive.
    save(streamId, chunkIndex, base64Encode(tag));
}

std::vector<TagEntry> EncryptionMetaStorage::load(const std::string& streamId) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<TagEntry> out;
    auto it = tags_.find(streamId);
    if (it == tags_.end()) return out;
    out.reserve(it->second.size());
    for (const auto& [index, tag] : it->second)
        out.push_back({index, tag});
    return out;
}

std::vector<TagEntry> EncryptionMetaStorage::loadRange(const std::string& streamId,
                                                       std::uint64_t start,
                                                       std::uint64_t count) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<TagEntry> out;
    auto it = tags_.find(streamId);
    if (it == tags_.end() || count == 0) return out;
    // Inclusive end, capped where the sum would wrap: start 10 and count 5 give 14. A count of 0
    // has already returned, since count - 1 would wrap.
    std::uint64_t last = count - 1 > UINT64_MAX - start ? UINT64_MAX : start + (count - 1);
    for (auto t = it->second.lower_bound(start); t != it->second.end() && t->first <= last; ++t)
        out.push_back({t->first, t->second});
    return out;
}

bool EncryptionMetaStorage::exists(const std::string& streamId) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return tags_.count(streamId) > 0;
}

bool EncryptionMetaStorage::claimStream(const std::string& streamId,
                                        const std::string& plaintextDigest) {
    std::lock_guard<std::mutex> guard(mutex_);
    // emplace leaves an existing claim alone, so the first digest stays: repeating it succeeds,
    // another one gets false.
    auto [it, inserted] = claims_.emplace(streamId, plaintextDigest);
    return inserted || it->second == plaintextDigest;
}

} // namespace pwk
