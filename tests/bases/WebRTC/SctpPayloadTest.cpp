// The count of message bytes at the entry of the stack's SCTP layer, on packets built here.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bases/WebRTC/Stack/SctpPayload.h"

namespace pwk {
namespace {

struct SctpChunk {
    std::uint8_t type = 0; // DATA
    std::uint32_t tsn = 0;
    std::uint32_t ppid = 53;
    std::size_t payload = 0;
};

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0})
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::vector<std::uint8_t> sctpPacket(const std::vector<SctpChunk>& chunks) {
    std::vector<std::uint8_t> out(12, 0); // ports, tag, checksum
    for (const auto& c : chunks) {
        const std::size_t start = out.size();
        const std::size_t length = c.type == 0 ? 16 + c.payload : 4 + c.payload;
        out.push_back(c.type);
        out.push_back(3);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
        if (c.type == 0) {
            put32(out, c.tsn);
            put32(out, 0x00010000); // stream 1, sequence 0
            put32(out, c.ppid);
        }
        out.resize(start + length, 0xAB);
        out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    }
    return out;
}

TEST(SctpPayload, CountsEachTextOrBinaryChunkOnceInWhateverOrderItComes) {
    const std::uint32_t wrap = 0xFFFFFFFE;
    struct Step {
        const char* what;
        std::vector<SctpChunk> chunks;
        std::uint64_t bytes;
    };
    const Step steps[] = {
        {"first binary", {{0, 100, 53, 1000}}, 1000},
        {"the same chunk sent again", {{0, 100, 53, 1000}}, 0},
        {"a text", {{0, 101, 51, 5}}, 5},
        {"two ahead, then the gap", {{0, 103, 53, 300}}, 300},
        {"the gap filled, with a chunk that came", {{0, 102, 53, 200}, {0, 103, 53, 300}}, 200},
        {"after the gap", {{0, 104, 53, 7}}, 7},
        {"a control message and an empty message's stand-in",
         {{0, 105, 50, 12}, {0, 106, 57, 1}, {0, 107, 56, 1}},
         0},
        {"a binary chunk bundled after a SACK", {{3, 0, 0, 12}, {0, 108, 53, 40}}, 40},
        {"long behind", {{0, 7, 53, 50}}, 0},
        // Only if the uncounted chunks moved the sequence on is this within reach.
        {"as far ahead as is kept", {{0, 108 + SctpPayloadCounter::AHEAD_LIMIT, 53, 50}}, 50},
        {"too far ahead to be kept", {{0, 108 + SctpPayloadCounter::AHEAD_LIMIT + 1, 53, 50}}, 0},
    };
    SctpPayloadCounter counter;
    for (const auto& s : steps)
        EXPECT_EQ(counter.count(sctpPacket(s.chunks)), s.bytes) << s.what;

    // Sequence numbers wrap at 32 bits.
    SctpPayloadCounter wrapping;
    EXPECT_EQ(wrapping.count(sctpPacket({{0, wrap, 53, 10}})), 10u);
    EXPECT_EQ(wrapping.count(sctpPacket({{0, 0, 53, 30}})), 30u); // ahead across the wrap
    EXPECT_EQ(wrapping.count(sctpPacket({{0, wrap + 1, 53, 20}})), 20u);
    EXPECT_EQ(wrapping.count(sctpPacket({{0, 0, 53, 30}, {0, wrap, 53, 10}})), 0u);
    EXPECT_EQ(wrapping.count(sctpPacket({{0, 1, 53, 4}})), 4u);
}

TEST(SctpPayload, APacketCutShortOrWithABadLengthCountsOnlyItsWholeChunks) {
    auto packet = sctpPacket({{0, 1, 53, 100}, {0, 2, 53, 100}});
    SctpPayloadCounter counter;
    auto cut = packet;
    cut.resize(packet.size() - 10); // the second chunk runs past the end
    EXPECT_EQ(counter.count(cut), 100u);
    auto zero = sctpPacket({{0, 3, 53, 8}});
    zero[14] = 0; // a length of 0 would never move on
    zero[15] = 0;
    EXPECT_EQ(counter.count(zero), 0u);
    EXPECT_EQ(counter.count(std::vector<std::uint8_t>(5, 0)), 0u);
    EXPECT_EQ(counter.count({}), 0u);
    EXPECT_EQ(counter.count(packet), 100u); // the second chunk, whole this time
}

} // namespace
} // namespace pwk
