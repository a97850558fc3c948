/*
 * Computes the bytes that sender and recipient must derive identically: nonces, associated data
 * and the key commitment. A nonce is the 8-byte prefix from streamNoncePrefix plus a four-byte
 * chunk index, so buildNonce and buildAAD both pass the index through checkChunkIndex before
 * narrowing it. buildCommitment ties key, chunk size, file size and name into one HMAC, which
 * verifyCommitment recomputes. The functions keep no state between calls.
 */
#include "bases/E2EE/E2EEFormat.h"

#include <algorithm>

#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {

// Fills from the last byte backwards, so 0x01020304 is stored as 01 02 03 04 whatever the host's
// byte order; `out` must have room for 4 bytes.
void putBE32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8)
        out[i] = std::uint8_t(v);
}
void putBE64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8)
        out[i] = std::uint8_t(v);
}
std::uint32_t getBE32(const std::uint8_t* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | in[i];
    return v;
}
std::uint64_t getBE64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | in[i];
    return v;
}

void checkChunkIndex(std::uint64_t chunkIndex) {
    if (chunkIndex > E2EE_MAX_CHUNK_INDEX)
        throw ValueError("Chunk index " + std::to_string(chunkIndex) +
                         " exceeds the 32-bit nonce counter");
}

E2EENoncePrefix streamNoncePrefix(ByteView nonceBase, std::string_view streamId) {
    // The global branch copies 8 bytes straight from the nonce base, so a shorter one would be
    // read past its end.
    if (nonceBase.size() < E2EE_NONCE_PREFIX_SIZE)
        throw ValueError("Nonce base must be at least 8 bytes");
    E2EENoncePrefix prefix{};
    if (streamId == GLOBAL_STREAM_ID) {
        std::copy_n(nonceBase.begin(), prefix.size(), prefix.begin());
        return prefix;
    }
    // Streams share one content key, and GCM must not see a nonce twice under a key. Without a
    // prefix derived from the stream id, chunk 0 of two streams would get the same nonce.
    std::string label(STREAM_NONCE_LABEL);
    label.append(streamId);
    Sha256Digest mac = hmacSha256(nonceBase, asBytes(label));
    std::copy_n(mac.begin(), prefix.size(), prefix.begin());
    return prefix;
}

E2EENonce buildNonce(const E2EENoncePrefix& prefix, std::uint64_t chunkIndex) {
    checkChunkIndex(chunkIndex);
    E2EENonce nonce{};
    std::copy(prefix.begin(), prefix.end(), nonce.begin());
    // Chunk 258 gives a nonce ending in 00 00 01 02.
    putBE32(nonce.data() + E2EE_NONCE_PREFIX_SIZE, static_cast<std::uint32_t>(chunkIndex));
    return nonce;
}

E2EENonce buildNonce(ByteView nonceBase, std::uint64_t chunkIndex) {
    return buildNonce(streamNoncePrefix(nonceBase), chunkIndex);
}

Bytes buildAAD(std::string_view filename, std::int64_t filesize, std::uint64_t chunkIndex,
               bool useStructFormat) {
    checkChunkIndex(chunkIndex);
    Bytes aad(filename.begin(), filename.end());
    if (useStructFormat) {
        std::size_t at = aad.size();
        aad.resize(at + 12);
        // A size of -1 becomes eight FF bytes here, while the text form spells it "-1".
        putBE64(aad.data() + at, static_cast<std::uint64_t>(filesize));
        putBE32(aad.data() + at + 8, static_cast<std::uint32_t>(chunkIndex));
    } else {
        // Name "a.bin", size 10 and chunk 3 give "a.bin|10|3".
        std::string tail = "|" + std::to_string(filesize) + "|" + std::to_string(chunkIndex);
        aad.insert(aad.end(), tail.begin(), tail.end());
    }
    return aad;
}

Bytes buildCommitment(ByteView contentKey, std::uint64_t chunkSize, std::int64_t filesize,
                      std::string_view filename, const CryptoInterface& crypto) {
    Bytes commitKey = crypto.deriveKey(contentKey, 32, asBytes(COMMITMENT_INFO),
                                       ByteView(asBytes(COMMITMENT_SALT)));
    Bytes message(COMMITMENT_PREFIX.begin(), COMMITMENT_PREFIX.end());
    // Both integers have a fixed width and come before the name, so the variable-length name needs
    // no separator.
    std::size_t at = message.size();
    message.resize(at + 16);
    putBE64(message.data() + at, chunkSize);
    putBE64(message.data() + at + 8, static_cast<std::uint64_t>(filesize));
    message.insert(message.end(), filename.begin(), filename.end());
    Sha256Digest mac = hmacSha256(commitKey, message);
    secureCleanse(commitKey);
    return Bytes(mac.begin(), mac.end());
}

bool verifyCommitment(ByteView contentKey, ByteView commitment, std::uint64_t chunkSize,
                      std::int64_t filesize, std::string_view filename,
                      const CryptoInterface& crypto) {
    Bytes expected = buildCommitment(contentKey, chunkSize, filesize, filename, crypto);
    return constantTimeEqual(expected, commitment);
}

} // namespace pwk
