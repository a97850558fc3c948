#include "bases/WebRTC/Stack/SctpPayload.h"

namespace pwk {

namespace {

constexpr std::size_t COMMON_HEADER = 12;
constexpr std::size_t DATA_HEADER = 16; // type, flags, length, TSN, stream, sequence, PPID
constexpr std::uint8_t DATA = 0;
// Payload protocol identifiers of a data channel's string and binary messages.
constexpr std::uint32_t PPID_STRING = 51;
constexpr std::uint32_t PPID_BINARY = 53;

std::uint32_t read32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

} // namespace

std::uint64_t SctpPayloadCounter::count(std::span<const std::uint8_t> packet) {
    std::uint64_t bytes = 0;
    std::size_t at = COMMON_HEADER;
    while (at + 4 <= packet.size()) {
        const std::uint8_t* chunk = packet.data() + at;
        const std::size_t length = std::size_t{chunk[2]} << 8 | chunk[3];
        if (length < 4 || length > packet.size() - at) break;
        if (chunk[0] == DATA && length > DATA_HEADER) {
            // Every chunk moves the sequence on, those that count for nothing too.
            const bool fresh = firstSeen(read32(chunk + 4));
            const std::uint32_t ppid = read32(chunk + 12);
            if (fresh && (ppid == PPID_STRING || ppid == PPID_BINARY))
                bytes += length - DATA_HEADER;
        }
        at += (length + 3) & ~std::size_t{3}; // chunks are padded to four bytes
    }
    return bytes;
}

bool SctpPayloadCounter::firstSeen(std::uint32_t tsn) {
    if (!cumulative_) {
        // The first chunk seen opens the count; one below it that comes later counts nothing,
        // which only leaves the backlog lower than it is.
        cumulative_ = std::uint64_t{tsn} + (std::uint64_t{1} << 32) - 1;
        ahead_.clear();
    }
    // Sequence numbers wrap at 32 bits: this one, unwrapped near the cumulative one.
    const auto delta = static_cast<std::int32_t>(tsn - static_cast<std::uint32_t>(*cumulative_));
    if (delta <= 0 || static_cast<std::uint32_t>(delta) > AHEAD_LIMIT) return false;
    const std::uint64_t unwrapped = *cumulative_ + static_cast<std::uint64_t>(delta);
    if (unwrapped == *cumulative_ + 1) {
        ++*cumulative_;
        while (!ahead_.empty() && *ahead_.begin() == *cumulative_ + 1) {
            ++*cumulative_;
            ahead_.erase(ahead_.begin());
        }
        return true;
    }
    return ahead_.insert(unwrapped).second;
}

} // namespace pwk
