#pragma once

// Stateless helpers of an encrypted upload: key generation and the key display shown to the
// sender once the upload is ready.

#include <string>
#include <string_view>
#include <utility>

#include "bases/crypto/Types.h"

namespace pwk {

class E2EEUploadHelper {
public:
    // Width of the "=" rules of the key display.
    static constexpr std::size_t SEPARATE_LINE_WIDTH = 67;

    // (content key of 32 bytes, nonce base of 12 bytes) from the secure random source.
    static std::pair<Bytes, Bytes> generateKeys();
    // SHA-256 of the key in lower-case hex: the fingerprint, never the key.
    static std::string getKeyCommitment(ByteView contentKey);
    static std::string formatKeyForDisplay(ByteView contentKey);

    // Starts with a line break and ends with the rule.
    static std::string formatKeyWarning();
    // "Encryption Key: {key}", the rule, and an empty line.
    static std::string formatEncryptionKey(std::string_view encryptionKey);
    static std::string formatResumeComplete();
};

} // namespace pwk
