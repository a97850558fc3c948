#pragma once

// Splits a byte stream into NUL-terminated frames of at most MAX_FRAME_LENGTH bytes.
//
//   FrameReader reader;
//   reader.feed(data, n);
//   while (auto f = reader.next()) { if (f->oversized) ...; else use(f->text); }
//
// The buffer never grows past MAX_FRAME_LENGTH + 1 bytes: once that many bytes have come
// without a NUL, the rest of the frame is discarded as it arrives, up to its NUL.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pwk::bore {

struct Frame {
    std::string text;       // the bytes before the NUL
    bool oversized = false; // refused: its NUL stood beyond MAX_FRAME_LENGTH
    std::size_t nulIndex = 0;
    // "Frame exceeded MAX_FRAME_LENGTH: {nulIndex}" for a refused frame.
    std::string errorText() const;
};

class FrameReader {
public:
    void feed(const char* data, std::size_t size);
    // The next complete frame, if one is buffered.
    std::optional<Frame> next();
    // Bytes buffered after the last complete frame (they belong to whatever follows).
    std::string takeRemainder();
    bool empty() const { return buffer_.empty() && !discarding_; }

private:
    std::string buffer_;
    bool discarding_ = false;
    std::size_t discarded_ = 0;
};

// The message as one frame: compact JSON (non-ASCII escaped) and a NUL.
std::string encodeFrame(std::string_view compactJson);

} // namespace pwk::bore
