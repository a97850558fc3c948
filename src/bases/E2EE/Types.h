#pragma once

// Constants and small types of end-to-end encrypted streams.

#include <cstdint>
#include <optional>
#include <string>

#include "bases/Kernel/Value.h"

namespace pwk {

constexpr std::size_t E2EE_KEY_SIZE = 32;
constexpr std::size_t E2EE_NONCE_SIZE = 12;
constexpr std::size_t E2EE_TAG_SIZE = 16;
constexpr std::size_t E2EE_NONCE_PREFIX_SIZE = 8;
constexpr std::size_t E2EE_DEFAULT_CHUNK_SIZE = 262144;
// The nonce and packed associated data carry the index in 32 bits.
constexpr std::uint64_t E2EE_MAX_CHUNK_INDEX = 0xFFFFFFFFull;
constexpr std::int64_t UNKNOWN_FILE_SIZE = -1;
constexpr const char* GLOBAL_STREAM_ID = "global";

// WebRTC frame: magic A5 50, version 1, index (8), ciphertext length (4), tag (16).
constexpr std::uint8_t FRAME_MAGIC_0 = 0xA5;
constexpr std::uint8_t FRAME_MAGIC_1 = 0x50;
constexpr std::uint8_t FRAME_VERSION = 1;
constexpr std::size_t FRAME_HEADER_SIZE = 31;

// Tags fetched per request while decrypting an HTTP stream.
constexpr std::size_t TAG_BATCH_SIZE = 100;

// Absent sizes become UNKNOWN_FILE_SIZE.
inline std::int64_t normalizeFileSize(std::optional<std::int64_t> size) {
    return size ? *size : UNKNOWN_FILE_SIZE;
}

// One stored authentication tag: the chunk index and the tag as Base64.
struct TagEntry {
    std::uint64_t chunkIndex = 0;
    std::string tag;
    bool operator==(const TagEntry&) const = default;
};

// What a decryptor needs of an encrypted share. `baseURL` is set on the client side only.
struct E2EEContext {
    Bytes contentKey;
    Bytes nonceBase;
    std::string filename;
    std::int64_t filesize = UNKNOWN_FILE_SIZE;
    std::size_t chunkSize = E2EE_DEFAULT_CHUNK_SIZE;
    std::string baseURL;
};

} // namespace pwk
