#pragma once

// HTTP-mode decryption of a received ciphertext stream in any cut: whole chunks are decrypted
// with tags looked up by index, fetched 100 at a time or given in advance.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bases/E2EE/StreamEncryptor.h"
#include "bases/E2EE/WebRTCStreamHandler.h"

namespace pwk {

// (startChunk, count) -> tags with Base64 text.
using TagFetcher = std::function<std::vector<TagEntry>(std::uint64_t, std::size_t)>;

class HTTPStreamDecryptor : public WebRTCStreamHandler {
public:
    HTTPStreamDecryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                        std::int64_t filesize, std::size_t chunkSize, TagFetcher tagFetcher,
                        std::uint64_t startChunkIndex = 0,
                        std::map<std::uint64_t, Bytes> tagMap = {});

    Bytes processChunk(ByteView data) override;
    // The bytes left are the last (shorter) chunk.
    Bytes flush() override;

    std::uint64_t chunkIndex() const { return chunkIndex_; }

private:
    void decryptOne(ByteView ciphertext, Bytes& out, bool final);

    StreamDecryptor decryptor_;
    std::size_t chunkSize_;
    TagFetcher fetcher_;
    std::uint64_t chunkIndex_;
    std::map<std::uint64_t, Bytes> tagMap_;
    Bytes buffer_;
    std::size_t offset_ = 0;
};

} // namespace pwk
