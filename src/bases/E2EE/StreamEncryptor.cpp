/*
 * Encrypts and decrypts numbered chunks with AES-GCM, giving ciphertext of the plaintext's length
 * and a separate tag. Both classes derive a nonce prefix once, then build the nonce and associated
 * data of a chunk from its index, so a chunk decrypts only under the index it was encrypted with.
 * The encryptor counts its index up by itself, while the decryptor is told it on each call.
 */
#include "bases/E2EE/StreamEncryptor.h"

#include "bases/crypto/CryptoInterface.h"

namespace pwk {

AESGCMCipher makeContentCipher(ByteView contentKey) {
    if (contentKey.size() != E2EE_KEY_SIZE) throw ValueError("The content key must be 32 bytes");
    CryptoInterface crypto;
    return crypto.createAESGCM(contentKey);
}

AESGCMContext makeContentContext(ByteView contentKey) {
    return AESGCMContext(makeContentCipher(contentKey));
}

// Packed once for index 0; forChunk then rewrites only the last four bytes.
PackedAAD::PackedAAD(std::string_view filename, std::int64_t filesize)
    : bytes_(buildAAD(filename, filesize, 0, true)) {}

// The view points into bytes_, so the next call changes what an earlier view shows. Use it up
// first, and do not share one object between threads.
ByteView PackedAAD::forChunk(std::uint64_t chunkIndex) {
    checkChunkIndex(chunkIndex);
    // Big-endian, so index 258 is written as 00 00 01 02. The cast keeps only the low 32 bits,
    // which is why the index is checked first.
    putBE32(bytes_.data() + bytes_.size() - 4, static_cast<std::uint32_t>(chunkIndex));
    return bytes_;
}

StreamEncryptor::StreamEncryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                                 std::int64_t filesize,
                                 std::shared_ptr<EncryptionMetaStorage> tagStorage,
                                 std::uint64_t startChunkIndex, bool saveTags, std::string streamId)
    : gcm_(makeContentContext(contentKey)), prefix_(streamNoncePrefix(nonceBase, streamId)),
      aad_(filename, filesize), tagStorage_(std::move(tagStorage)), chunkIndex_(startChunkIndex),
      saveTags_(saveTags), streamId_(std::move(streamId)) {
    // encryptChunkInto uses the store without testing it, so a missing one is refused here.
    if (saveTags_ && !tagStorage_) throw ValueError("A tag store is needed to save tags");
}

Bytes StreamEncryptor::encryptChunk(ByteView plaintext) {
    Bytes out(plaintext.size());
    encryptChunkInto(plaintext, out.data());
    return out;
}

void StreamEncryptor::encryptChunkInto(ByteView plaintext, std::uint8_t* out) {
    E2EENonce nonce = buildNonce(prefix_, chunkIndex_);
    gcm_.encrypt(nonce, aad_.forChunk(chunkIndex_), plaintext, out, lastTag_.data());
    if (saveTags_) tagStorage_->saveTag(streamId_, chunkIndex_, lastTag_);
    ++chunkIndex_;
}

StreamDecryptor::StreamDecryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                                 std::int64_t filesize, std::string streamId)
    : gcm_(makeContentContext(contentKey)), prefix_(streamNoncePrefix(nonceBase, streamId)),
      aad_(filename, filesize) {}

Bytes StreamDecryptor::decryptChunk(std::uint64_t chunkIndex, ByteView ciphertext, ByteView tag) {
    Bytes out(ciphertext.size());
    decryptChunkInto(chunkIndex, ciphertext, tag, out.data());
    return out;
}

void StreamDecryptor::decryptChunkInto(std::uint64_t chunkIndex, ByteView ciphertext, ByteView tag,
                                       std::uint8_t* out) {
    // The same derivation as in encryptChunkInto; a change to one has to be made in the other.
    E2EENonce nonce = buildNonce(prefix_, chunkIndex);
    gcm_.decrypt(nonce, aad_.forChunk(chunkIndex), ciphertext, tag, out);
}

} // namespace pwk
