/*
 * Received bytes collect in one buffer, and each next() call cuts at most one frame off its front,
 * so callers loop until it returns nothing. Discarding of an overlong frame carries over between
 * calls until its NUL arrives.
 */
#include "bases/Bore/FrameReader.h"

#include "bases/Bore/Types.h"

namespace pwk::bore {

std::string Frame::errorText() const {
    return "Frame exceeded MAX_FRAME_LENGTH: " + std::to_string(nulIndex);
}

void FrameReader::feed(const char* data, std::size_t size) { buffer_.append(data, size); }

std::optional<Frame> FrameReader::next() {
    if (discarding_) {
        auto nul = buffer_.find('\0');
        if (nul == std::string::npos) {
            discarded_ += buffer_.size();
            buffer_.clear();
            return std::nullopt;
        }
        Frame f;
        f.oversized = true;
        // Dropped bytes count too, so the index runs from the frame's start: 5000 dropped and a
        // NUL at 20 give 5020.
        f.nulIndex = discarded_ + nul;
        buffer_.erase(0, nul + 1);
        discarding_ = false;
        discarded_ = 0;
        return f;
    }
    auto nul = buffer_.find('\0');
    if (nul == std::string::npos) {
        // Exactly MAX_FRAME_LENGTH bytes may still be valid, as the NUL can come next.
        if (buffer_.size() > MAX_FRAME_LENGTH) {
            // Too long already; drop what is here and the rest up to its NUL.
            discarding_ = true;
            discarded_ = buffer_.size();
            buffer_.clear();
        }
        return std::nullopt;
    }
    Frame f;
    f.nulIndex = nul;
    if (nul > MAX_FRAME_LENGTH) {
        f.oversized = true;
    } else {
        f.text = buffer_.substr(0, nul);
    }
    buffer_.erase(0, nul + 1);
    return f;
}

// Drain next() first, or complete frames still buffered come out too, NULs included.
std::string FrameReader::takeRemainder() {
    std::string out;
    out.swap(buffer_);
    return out;
}

std::string encodeFrame(std::string_view compactJson) {
    std::string out(compactJson);
    out.push_back('\0');
    return out;
}

} // namespace pwk::bore
