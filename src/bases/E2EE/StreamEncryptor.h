#pragma once

// HTTP-mode chunk encryption: the body carries bare ciphertext of the plaintext's length and
// the tags travel apart (saved in the share's tag store).

#include <memory>
#include <string>

#include "bases/E2EE/E2EEFormat.h"
#include "bases/E2EE/EncryptionMetaStorage.h"
#include "bases/crypto/AESGCM.h"

namespace pwk {

// Packed associated data with the index patched in place per chunk, so no chunk allocates.
class PackedAAD {
public:
    PackedAAD(std::string_view filename, std::int64_t filesize);
    ByteView forChunk(std::uint64_t chunkIndex);

private:
    Bytes bytes_;
};

class StreamEncryptor {
public:
    StreamEncryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                    std::int64_t filesize, std::shared_ptr<EncryptionMetaStorage> tagStorage,
                    std::uint64_t startChunkIndex = 0, bool saveTags = true,
                    std::string streamId = GLOBAL_STREAM_ID);

    // Encrypts one whole chunk under the current index, saves its tag, advances the index.
    Bytes encryptChunk(ByteView plaintext);
    // The same into `out` (room for plaintext.size() bytes; may be plaintext.data()).
    void encryptChunkInto(ByteView plaintext, std::uint8_t* out);

    std::uint64_t chunkIndex() const { return chunkIndex_; }
    // The tag of the chunk encrypted last.
    const std::array<std::uint8_t, E2EE_TAG_SIZE>& lastTag() const { return lastTag_; }

private:
    AESGCMContext gcm_;
    E2EENoncePrefix prefix_;
    PackedAAD aad_;
    std::shared_ptr<EncryptionMetaStorage> tagStorage_;
    std::uint64_t chunkIndex_;
    bool saveTags_;
    std::string streamId_;
    std::array<std::uint8_t, E2EE_TAG_SIZE> lastTag_{};
};

class StreamDecryptor {
public:
    StreamDecryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                    std::int64_t filesize, std::string streamId = GLOBAL_STREAM_ID);

    // A wrong tag, key, nonce or associated data raises InvalidTagError.
    Bytes decryptChunk(std::uint64_t chunkIndex, ByteView ciphertext, ByteView tag);
    // Into `out` (room for ciphertext.size() bytes); wiped on failure.
    void decryptChunkInto(std::uint64_t chunkIndex, ByteView ciphertext, ByteView tag,
                          std::uint8_t* out);

private:
    AESGCMContext gcm_;
    E2EENoncePrefix prefix_;
    PackedAAD aad_;
};

// The keyed cipher for a content key, made through the crypto interface; shareable by threads.
AESGCMCipher makeContentCipher(ByteView contentKey);
// A context of that cipher, for one thread.
AESGCMContext makeContentContext(ByteView contentKey);

} // namespace pwk
