#pragma once

// The message bytes an SCTP packet brings to a data channel's callbacks, read where the packet
// enters the SCTP layer: the payload of its DATA chunks that carry a text or binary message,
// each chunk counted once however often it is sent again. Control messages and the one-byte
// stand-ins for empty messages reach no callback with bytes and count nothing.
//
//   SctpPayloadCounter counter;
//   std::uint64_t bytes = counter.count(packet);   // per packet, in the order they arrive

#include <cstdint>
#include <optional>
#include <set>
#include <span>

namespace pwk {

class SctpPayloadCounter {
public:
    std::uint64_t count(std::span<const std::uint8_t> packet);

    // How far past the lowest sequence number not yet seen a chunk may be and still count: the
    // receiving SCTP layer keeps nothing that far ahead, and the set of numbers seen stays small.
    static constexpr std::uint32_t AHEAD_LIMIT = 65536;

private:
    // True the first time `tsn` (a chunk's sequence number) is seen.
    bool firstSeen(std::uint32_t tsn);

    std::optional<std::uint64_t> cumulative_; // every sequence number up to it was seen (unwrapped)
    std::set<std::uint64_t> ahead_;           // seen beyond it
};

} // namespace pwk
