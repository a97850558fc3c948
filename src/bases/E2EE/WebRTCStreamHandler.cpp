/*
 * Turns plaintext chunks into frames that carry their own index, length and tag, and received
 * bytes back into plaintext. The decryptor appends input to buffer_, and drain unpacks whole
 * frames from offset_ on, leaving a partial one for the next call. flush has to be called at the
 * end, as it reports a stream that stopped inside a frame.
 */
#include "bases/E2EE/WebRTCStreamHandler.h"

#include "bases/Kernel/Logging.h"

namespace pwk {

// A handler that does not override this fails on its first data instead of passing it through.
Bytes WebRTCStreamHandler::processChunk(ByteView) {
    throw NotImplementedError("processChunk is not implemented by this stream handler");
}

Bytes WebRTCStreamHandler::flush() { return {}; }

WebRTCStreamEncryptor::WebRTCStreamEncryptor(ByteView contentKey, ByteView nonceBase,
                                             std::string filename, std::int64_t filesize,
                                             std::size_t chunkSize, std::uint64_t startChunkIndex)
    : framer_(contentKey, nonceBase, chunkSize, std::move(filename), filesize),
      chunkIndex_(startChunkIndex) {}

Bytes WebRTCStreamEncryptor::processChunk(ByteView plaintext) {
    Bytes frame = framer_.packFrame(chunkIndex_, plaintext);
    // Only a packed frame uses up an index, because the receiver accepts no gaps.
    ++chunkIndex_;
    return frame;
}

WebRTCStreamDecryptor::WebRTCStreamDecryptor(ByteView contentKey, ByteView nonceBase,
                                             std::string filename, std::int64_t filesize,
                                             std::size_t chunkSize)
    : unframer_(contentKey, nonceBase, std::move(filename), filesize), chunkSize_(chunkSize) {}

void WebRTCStreamDecryptor::drain(Bytes& out) {
    while (buffered() >= FRAME_HEADER_SIZE) {
        ByteView rest(buffer_.data() + offset_, buffered());
        E2EEUnframer::checkHeader(rest);
        // Two magic bytes and the version put the index at 3, its 8 bytes put the length at 11,
        // and 4 + 16 more bytes end the header at 31.
        std::uint64_t index = getBE64(rest.data() + 3);
        std::size_t length = getBE32(rest.data() + 11);
        if (length > chunkSize_)
            throw ValueError("Frame length " + std::to_string(length) + " exceeds the chunk size " +
                             std::to_string(chunkSize_));
        if (haveIndex_ && index != nextIndex_)
            throw ValueError("Unexpected chunk index: expected " + std::to_string(nextIndex_) +
                             ", got " + std::to_string(index));
        std::size_t frameSize = FRAME_HEADER_SIZE + length;
        // offset_ has not moved, so the next call reads this frame again from its header.
        if (rest.size() < frameSize) break;
        unframer_.unpackFrameInto(rest.first(frameSize), out);
        // Reached only if unpacking did not throw, so a refused frame is not skipped.
        offset_ += frameSize;
        haveIndex_ = true;
        nextIndex_ = index + 1;
    }
    // Keep the unread tail at the front so the buffer never grows past about two frames.
    if (offset_ > 0 && (offset_ == buffer_.size() || offset_ >= buffer_.size() / 2)) {
        // With 100 bytes held and 60 read, the 40 unread ones move to the front; with 40 read they
        // stay, which avoids moving a long tail for each small frame.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
}

Bytes WebRTCStreamDecryptor::processChunk(ByteView data) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    Bytes out;
    drain(out);
    return out;
}

Bytes WebRTCStreamDecryptor::flush() {
    std::size_t left = buffered();
    if (left == 0) return {};
    const std::string tail = " Data may be truncated or corrupted.";
    if (left < FRAME_HEADER_SIZE)
        throw RuntimeError("Incomplete frame at end-of-stream: " + std::to_string(left) +
                           " bytes left, fewer than the " + std::to_string(FRAME_HEADER_SIZE) +
                           "-byte frame header." + tail);
    // For a stated length of 1000 the frame needs 1031 bytes.
    std::size_t expected = FRAME_HEADER_SIZE + getBE32(buffer_.data() + offset_ + 11);
    if (expected > left)
        throw RuntimeError("Incomplete frame at end-of-stream: " + std::to_string(left) +
                           " bytes left, the frame needs " + std::to_string(expected) + " bytes." +
                           tail);
    // processChunk unpacks whole frames as they arrive, so one is left here only when an earlier
    // drain stopped with an exception.
    getLogger("bases.E2EE.WebRTCStreamDecryptor")
        .warning("Processing {} buffered bytes of whole frames at end-of-stream", left);
    Bytes out;
    drain(out);
    return out;
}

} // namespace pwk
