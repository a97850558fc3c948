#pragma once

// The tags of HTTP-mode streams, by stream id and chunk index, shared by every transfer of a
// share (later downloads and resumes find the tags of chunks sent earlier).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bases/E2EE/Types.h"
#include "bases/crypto/Types.h"

namespace pwk {

class EncryptionMetaStorage {
public:
    // A tag saved again for the same index replaces the old one.
    void save(const std::string& streamId, std::uint64_t chunkIndex, std::string tagB64);
    void saveTag(const std::string& streamId, std::uint64_t chunkIndex, ByteView tag);

    // Sorted by index; empty for an unknown stream.
    std::vector<TagEntry> load(const std::string& streamId) const;
    // The tags whose index lies in [start, start + count), without overflow.
    std::vector<TagEntry> loadRange(const std::string& streamId, std::uint64_t start,
                                    std::uint64_t count) const;
    bool exists(const std::string& streamId) const;

    // Claims `streamId` for the plaintext with this digest. False when another plaintext was
    // claimed under it first: encrypting a second body under one stream id would reuse its
    // nonces. The same plaintext may be claimed again.
    bool claimStream(const std::string& streamId, const std::string& plaintextDigest);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::uint64_t, std::string>> tags_;
    std::map<std::string, std::string> claims_;
};

} // namespace pwk
