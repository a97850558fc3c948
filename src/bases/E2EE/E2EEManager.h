#pragma once

// The server side of one encrypted share: one content key and nonce base for every
// recipient, wrapped to each recipient's own RSA key, and the share's tag store.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/E2EE/EncryptionMetaStorage.h"
#include "bases/E2EE/StreamEncryptor.h"
#include "bases/E2EE/Types.h"
#include "bases/E2EE/WebRTCStreamHandler.h"
#include "bases/Kernel/Value.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk {

class E2EEManager {
public:
    // A fresh content key and nonce base from the secure random source.
    explicit E2EEManager(std::size_t chunkSize = E2EE_DEFAULT_CHUNK_SIZE);
    ~E2EEManager();
    E2EEManager(const E2EEManager&) = delete;
    E2EEManager& operator=(const E2EEManager&) = delete;

    // HTTP-mode encryptor with the share's key, nonce base and tag store.
    StreamEncryptor createEncryptor(const std::string& filename,
                                    std::optional<std::int64_t> filesize,
                                    std::uint64_t startChunkIndex = 0, bool saveTags = true,
                                    const std::string& streamId = GLOBAL_STREAM_ID) const;
    WebRTCStreamEncryptor createWebRTCEncryptor(const std::string& filename,
                                                std::optional<std::int64_t> filesize,
                                                std::uint64_t startChunkIndex = 0) const;

    // The key-exchange reply, keys in order: wrappedContentKey, nonceBase, filename, filesize,
    // chunkSize, commitment. A malformed or non-RSA key raises the crypto ValueError.
    Dict handleInit(std::string_view clientPublicKeyPEM, const std::string& filename,
                    std::optional<std::int64_t> filesize) const;

    std::vector<TagEntry> getTags(const std::string& streamId = GLOBAL_STREAM_ID) const;
    // The tags with index in [start, start + count).
    std::vector<TagEntry> getTags(const std::string& streamId, std::uint64_t start,
                                  std::uint64_t count) const;

    // For in-process callers; baseURL stays empty.
    std::optional<E2EEContext> getContext(const std::string& filename,
                                          std::optional<std::int64_t> filesize) const;

    std::size_t chunkSize() const { return chunkSize_; }
    const std::shared_ptr<EncryptionMetaStorage>& encryptionMetaStorage() const { return tags_; }

private:
    void requireKey() const;

    std::size_t chunkSize_;
    std::shared_ptr<EncryptionMetaStorage> tags_;
    CryptoInterface crypto_;
    Bytes contentKey_;
    Bytes nonceBase_;
};

} // namespace pwk
