/*
 * Keeps the tail of a byte stream in a fixed ring addressed by absolute stream offsets: byte k
 * sits at index k % maxBytes_. Appending moves endOffset_ on and drops the oldest bytes by raising
 * startOffset_, while reading consumes nothing. There is no locking here, so callers must
 * serialise appends and reads.
 */
#include "bases/Readers/StdinHandoffWindow.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "bases/Kernel/Errors.h"

namespace pwk {

StdinHandoffWindow::StdinHandoffWindow(std::int64_t maxBytes)
    : maxBytes_(maxBytes > 0 ? static_cast<std::uint64_t>(maxBytes) : 0) {}

void StdinHandoffWindow::append(const std::uint8_t* data, std::size_t size) {
    if (maxBytes_ == 0) {
        // Both offsets advance together, leaving an empty range at the stream's end, and the
        // modulo below is never reached with zero.
        endOffset_ += size;
        startOffset_ = endOffset_;
        return;
    }
    if (!ring_) ring_.reset(new std::uint8_t[maxBytes_]);
    // Only the last maxBytes of a large chunk can be kept.
    if (size > maxBytes_) {
        endOffset_ += size - maxBytes_;
        data += size - maxBytes_;
        size = static_cast<std::size_t>(maxBytes_);
    }
    std::size_t pos = static_cast<std::size_t>(endOffset_ % maxBytes_);
    // With maxBytes_ 8, endOffset_ 6 and size 5, two bytes go to index 6 and three to index 0; the
    // window becomes [3, 11].
    std::size_t first = std::min<std::size_t>(size, maxBytes_ - pos);
    std::memcpy(ring_.get() + pos, data, first);
    if (first < size) std::memcpy(ring_.get(), data + first, size - first);
    endOffset_ += size;
    if (endOffset_ - startOffset_ > maxBytes_) startOffset_ = endOffset_ - maxBytes_;
}

std::size_t StdinHandoffWindow::readInto(std::uint64_t start, std::uint8_t* out,
                                         std::size_t maxLength) const {
    if (!canResumeFrom(start))
        throw RuntimeError(
            fmt::format("Requested resume offset {} is outside stdin handoff window [{}, {}]",
                        start, startOffset_, endOffset_));
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, endOffset_ - start));
    // A start equal to endOffset_ is valid and returns here, before ring_ or the modulo is used.
    if (n == 0) return 0;
    std::size_t pos = static_cast<std::size_t>(start % maxBytes_);
    std::size_t first = std::min<std::size_t>(n, maxBytes_ - pos);
    std::memcpy(out, ring_.get() + pos, first);
    if (first < n) std::memcpy(out + first, ring_.get(), n - first);
    return n;
}

Bytes StdinHandoffWindow::read(std::uint64_t start, std::size_t maxLength) const {
    Bytes out(static_cast<std::size_t>(
        std::min<std::uint64_t>(maxLength, endOffset_ > start ? endOffset_ - start : 0)));
    out.resize(readInto(start, out.data(), out.size()));
    return out;
}

} // namespace pwk
