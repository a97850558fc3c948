#pragma once

// Stream handlers that turn a byte stream into another as data arrives: the WebRTC frame
// encryptor and decryptor, and (HTTPStreamDecryptor.h) the HTTP-mode decryptor.

#include <string>

#include "bases/E2EE/E2EEFramer.h"

namespace pwk {

class WebRTCStreamHandler {
public:
    virtual ~WebRTCStreamHandler() = default;
    virtual Bytes processChunk(ByteView data);
    // Called once at the end of the stream.
    virtual Bytes flush();
};

class WebRTCStreamEncryptor : public WebRTCStreamHandler {
public:
    WebRTCStreamEncryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                          std::int64_t filesize, std::size_t chunkSize,
                          std::uint64_t startChunkIndex = 0);

    // One frame of the plaintext under the current index; the index advances.
    Bytes processChunk(ByteView plaintext) override;
    std::uint64_t chunkIndex() const { return chunkIndex_; }

private:
    E2EEFramer framer_;
    std::uint64_t chunkIndex_;
};

// Accepts the received bytes in any cut and returns plaintext of whole frames. The header is
// checked as soon as it is there (a damaged length never makes it buffer gigabytes), a length
// above the chunk size is refused, and after the first frame each index must be the previous
// one plus one (the first may be any: a resumed transfer starts past 0).
class WebRTCStreamDecryptor : public WebRTCStreamHandler {
public:
    WebRTCStreamDecryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                          std::int64_t filesize, std::size_t chunkSize = E2EE_DEFAULT_CHUNK_SIZE);

    Bytes processChunk(ByteView data) override;
    Bytes flush() override;

private:
    void drain(Bytes& out);
    std::size_t buffered() const { return buffer_.size() - offset_; }

    E2EEUnframer unframer_;
    std::size_t chunkSize_;
    Bytes buffer_;
    std::size_t offset_ = 0;
    bool haveIndex_ = false;
    std::uint64_t nextIndex_ = 0;
};

} // namespace pwk
