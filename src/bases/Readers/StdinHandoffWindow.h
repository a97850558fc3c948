#pragma once

// The most recent bytes of standard input, kept in memory so one broken transfer can be
// continued by another pass from the byte its recipient reached. A ring buffer: appending
// never moves the bytes already held.

#include <cstdint>
#include <memory>

#include "bases/Kernel/Value.h"

namespace pwk {

class StdinHandoffWindow {
public:
    // A negative size counts as 0 (the window then holds nothing).
    explicit StdinHandoffWindow(std::int64_t maxBytes);

    std::uint64_t maxBytes() const { return maxBytes_; }
    std::uint64_t startOffset() const { return startOffset_; }
    std::uint64_t endOffset() const { return endOffset_; }

    void append(const std::uint8_t* data, std::size_t size);
    void append(const Bytes& chunk) { append(chunk.data(), chunk.size()); }
    bool canResumeFrom(std::uint64_t start) const {
        return startOffset_ <= start && start <= endOffset_;
    }
    // The bytes from `start`, at most `maxLength`; RuntimeError when `start` is not covered.
    Bytes read(std::uint64_t start, std::size_t maxLength) const;
    // As read(), into `out`; returns the count.
    std::size_t readInto(std::uint64_t start, std::uint8_t* out, std::size_t maxLength) const;

private:
    std::uint64_t maxBytes_;
    std::unique_ptr<std::uint8_t[]> ring_; // allocated on first use, untouched pages stay free
    std::uint64_t startOffset_ = 0;
    std::uint64_t endOffset_ = 0;
};

} // namespace pwk
