#pragma once

// The transfer checksum record: what the sending side hashed of a whole transfer.

#include <cstdint>
#include <string>

namespace pwk {

constexpr const char* DEFAULT_CHECKSUM_ALGORITHM = "blake2b";
constexpr const char* CHECKSUM_ENCODING = "hex";
constexpr const char* TRANSPORT_HTTP = "http";
constexpr const char* TRANSPORT_WEBRTC = "webrtc";
constexpr const char* TRANSPORT_UPLOAD = "upload";

struct ChecksumRecord {
    std::string algorithm = DEFAULT_CHECKSUM_ALGORITHM;
    std::string checksum; // 128 lower-case hexadecimal digits
    std::string encoding = CHECKSUM_ENCODING;
    std::uint64_t size = 0; // bytes hashed
    std::string transport;
    bool e2ee = false;     // the hashed bytes were ciphertext
    std::string updatedAt; // "2025-01-02T03:04:05.123456+00:00"
    bool operator==(const ChecksumRecord&) const = default;
};

} // namespace pwk
