#pragma once

// The byte formats both ends of an encrypted stream compute: nonces, associated data and the
// key commitment. The download page's script computes the same bytes.

#include <array>
#include <string>
#include <string_view>

#include "bases/E2EE/Types.h"
#include "bases/crypto/Types.h"

namespace pwk {

class CryptoInterface;

using E2EENonce = std::array<std::uint8_t, E2EE_NONCE_SIZE>;
using E2EENoncePrefix = std::array<std::uint8_t, E2EE_NONCE_PREFIX_SIZE>;

// Commitment constants (11, 17 and 17 ASCII bytes).
constexpr std::string_view COMMITMENT_SALT = "e2ee-commit";
constexpr std::string_view COMMITMENT_INFO = "key-commitment-v1";
constexpr std::string_view COMMITMENT_PREFIX = "AES-256-GCM-KC-v1";
// Label of the keyed hash that gives every extra stream its own nonce prefix.
constexpr std::string_view STREAM_NONCE_LABEL = "pwk-stream-nonce-v1|";

// The stream's 8-byte nonce prefix: bytes 0-7 of the nonce base for "global", otherwise the
// first 8 bytes of HMAC-SHA256(nonceBase, STREAM_NONCE_LABEL + streamId).
E2EENoncePrefix streamNoncePrefix(ByteView nonceBase, std::string_view streamId = GLOBAL_STREAM_ID);

// Prefix followed by the index as 32-bit big-endian; an index above 2^32-1 is a ValueError
// (it would wrap and reuse a nonce).
E2EENonce buildNonce(const E2EENoncePrefix& prefix, std::uint64_t chunkIndex);
E2EENonce buildNonce(ByteView nonceBase, std::uint64_t chunkIndex);

// Packed: name, size as int64 BE, index as uint32 BE. Text: "name|size|index".
Bytes buildAAD(std::string_view filename, std::int64_t filesize, std::uint64_t chunkIndex,
               bool useStructFormat);

// HMAC-SHA256(HKDF(contentKey, salt, info), prefix || chunkSize u64 BE || size i64 BE || name).
Bytes buildCommitment(ByteView contentKey, std::uint64_t chunkSize, std::int64_t filesize,
                      std::string_view filename, const CryptoInterface& crypto);
// Recomputes and compares in constant time.
bool verifyCommitment(ByteView contentKey, ByteView commitment, std::uint64_t chunkSize,
                      std::int64_t filesize, std::string_view filename,
                      const CryptoInterface& crypto);

// Internal helpers shared by the stream classes.
void checkChunkIndex(std::uint64_t chunkIndex);
void putBE32(std::uint8_t* out, std::uint32_t v);
void putBE64(std::uint8_t* out, std::uint64_t v);
std::uint32_t getBE32(const std::uint8_t* in);
std::uint64_t getBE64(const std::uint8_t* in);

} // namespace pwk
