#pragma once

// WebRTC-mode frames: a 31-byte header (magic A5 50, version 1, chunk index u64, ciphertext
// length u32, tag) followed by the ciphertext, with the text form of the associated data.

#include <string>
#include <utility>

#include "bases/E2EE/E2EEFormat.h"
#include "bases/crypto/AESGCM.h"

namespace pwk {

class E2EEFramer {
public:
    E2EEFramer(ByteView contentKey, ByteView nonceBase, std::size_t chunkSize, std::string filename,
               std::int64_t filesize);

    // A plaintext longer than the chunk size is a ValueError.
    Bytes packFrame(std::uint64_t chunkIndex, ByteView plaintext);
    // Appends the frame to `out`.
    void packFrameInto(std::uint64_t chunkIndex, ByteView plaintext, Bytes& out);

private:
    AESGCMContext gcm_;
    E2EENoncePrefix prefix_;
    std::size_t chunkSize_;
    std::string aadPrefix_; // "name|size|"
    std::string aad_;
};

class E2EEUnframer {
public:
    E2EEUnframer(ByteView contentKey, ByteView nonceBase, std::string filename,
                 std::int64_t filesize);

    // Checks length, magic, version and completeness (ValueError, in that order), then
    // decrypts under the index the frame carries (InvalidTagError).
    std::pair<std::uint64_t, Bytes> unpackFrame(ByteView frame);
    // Appends the plaintext to `out` (unchanged on failure) and returns the index.
    std::uint64_t unpackFrameInto(ByteView frame, Bytes& out);

    // The header checks alone, for a buffer that holds at least the header.
    static void checkHeader(ByteView header);

private:
    AESGCMContext gcm_;
    E2EENoncePrefix prefix_;
    std::string aadPrefix_;
    std::string aad_;
};

} // namespace pwk
