/*
 * Holds one share's content key and nonce base and supplies what depends on them: encryptors for
 * both modes, the wrapped keys for a recipient, and a context for in-process use. The constructor
 * draws both secrets once and they stay the same for the object's life, so the encryptors match
 * the keys handleInit sends. HTTP encryptors are given the tag store that getTags reads; WebRTC
 * ones are not. File sizes go through normalizeFileSize first, so encryption and commitment see
 * the same value.
 */
#include "bases/E2EE/E2EEManager.h"

#include "bases/E2EE/E2EEFormat.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

E2EEManager::E2EEManager(std::size_t chunkSize)
    : chunkSize_(chunkSize), tags_(std::make_shared<EncryptionMetaStorage>()),
      contentKey_(randomBytes(E2EE_KEY_SIZE)), nonceBase_(randomBytes(E2EE_NONCE_SIZE)) {
    if (chunkSize_ == 0) throw ValueError("Invalid E2EE chunk size");
}

// Overwrites the secrets before their memory is freed, since a vector's destructor would leave the
// bytes behind.
E2EEManager::~E2EEManager() {
    secureCleanse(contentKey_);
    secureCleanse(nonceBase_);
}

void E2EEManager::requireKey() const {
    if (contentKey_.empty() || nonceBase_.empty())
        throw RuntimeError("E2EE not initialized - call handleInit() first");
}

StreamEncryptor E2EEManager::createEncryptor(const std::string& filename,
                                             std::optional<std::int64_t> filesize,
                                             std::uint64_t startChunkIndex, bool saveTags,
                                             const std::string& streamId) const {
    // The key is fixed, so nonces differ only by stream and chunk index. Encrypting a chunk again
    // in the same stream is sound only with the same plaintext.
    requireKey();
    return StreamEncryptor(contentKey_, nonceBase_, filename, normalizeFileSize(filesize), tags_,
                           startChunkIndex, saveTags, streamId);
}

WebRTCStreamEncryptor E2EEManager::createWebRTCEncryptor(const std::string& filename,
                                                         std::optional<std::int64_t> filesize,
                                                         std::uint64_t startChunkIndex) const {
    requireKey();
    return WebRTCStreamEncryptor(contentKey_, nonceBase_, filename, normalizeFileSize(filesize),
                                 chunkSize_, startChunkIndex);
}

Dict E2EEManager::handleInit(std::string_view clientPublicKeyPEM, const std::string& filename,
                             std::optional<std::int64_t> filesize) const {
    requireKey();
    RSAPublicKey clientKey = crypto_.loadRSAPublicKeyFromPEM(clientPublicKeyPEM);
    std::int64_t size = normalizeFileSize(filesize);
    // Covers the same normalized size, name and chunk size that the reply carries, so the
    // recipient can recompute it from the reply and the unwrapped key.
    Bytes commitment = buildCommitment(contentKey_, chunkSize_, size, filename, crypto_);
    // OAEP is randomized: two replies to the same client key differ in their wrapped values though
    // the secrets inside are equal.
    return Dict{{"wrappedContentKey", base64Encode(crypto_.encryptRSAOAEP(clientKey, contentKey_))},
                {"nonceBase", base64Encode(crypto_.encryptRSAOAEP(clientKey, nonceBase_))},
                {"filename", filename},
                {"filesize", size},
                {"chunkSize", chunkSize_},
                {"commitment", base64Encode(commitment)}};
}

std::vector<TagEntry> E2EEManager::getTags(const std::string& streamId) const {
    return tags_->load(streamId);
}

std::vector<TagEntry> E2EEManager::getTags(const std::string& streamId, std::uint64_t start,
                                           std::uint64_t count) const {
    return tags_->loadRange(streamId, start, count);
}

std::optional<E2EEContext> E2EEManager::getContext(const std::string& filename,
                                                   std::optional<std::int64_t> filesize) const {
    // Reports a missing key as an absent context, where requireKey would throw.
    if (contentKey_.empty() || nonceBase_.empty()) return std::nullopt;
    return E2EEContext{contentKey_, nonceBase_, filename, normalizeFileSize(filesize),
                       chunkSize_,  {}};
}

} // namespace pwk
