#pragma once

// Content whose whole transfer a hashing pass of its own can read again and get exactly the
// bytes the transfer sends: a plain local file, the complete cache of standard input or of a
// deflated folder, a folder archive in strict store mode, and the ciphertext of any of them (every
// chunk's nonce and associated data follow from the share's key, the chunk's index and the
// content's name and size, so encrypting the same plaintext again gives the same bytes). Everything
// else is hashed in line, from the bytes as they are sent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "bases/Checksum/ContentDigests.h"

namespace pwk {

class E2EEManager;
class SourceReader;
struct LocalContentFile;

struct RereadableContent {
    // What the digest is kept under, so later and concurrent transfers can share it.
    ContentIdentity key;
    ContentHashPass::ReadAll readAll;
    ContentHashPass::Unchanged unchanged;
    // After the send: the content sent is still what the pass hashes. Uses `file` as given to
    // rereadableContent, so it is asked while that is open.
    std::function<bool()> sentUnchanged;
};

// How a whole transfer of the reader's content from its first byte, encrypted when `e2ee` is
// given (with `size` as the encryptor takes it), can be hashed on a pass of its own; absent
// when it must be hashed in line. `file` is the reader's file when openContentFile found one.
std::optional<RereadableContent> rereadableContent(const std::shared_ptr<SourceReader>& reader,
                                                   const LocalContentFile* file,
                                                   const E2EEManager* e2ee,
                                                   std::optional<std::int64_t> size);

} // namespace pwk
