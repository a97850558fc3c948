#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "addons/Upload/ChunkBuffer.h"

namespace pwk {
namespace {

// Capacities around the 2 MiB unit the mapping is trimmed to: each buffer must start on that
// unit and hold every byte of its capacity (a trim off by a page would fault on the last one).
TEST(ChunkBuffer, EveryByteOfTheCapacityIsUsableFromAnAlignedStart) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    for (std::size_t capacity : {std::size_t{1}, std::size_t{4095}, 2 * MiB - 1, 2 * MiB,
                                 2 * MiB + 1, 8 * MiB, 8 * MiB + 4096}) {
        ChunkBuffer buffer(capacity);
        ASSERT_NE(buffer.data(), nullptr) << capacity;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % (2 * MiB), 0u) << capacity;
        EXPECT_EQ(buffer.capacity(), capacity);
        EXPECT_TRUE(buffer.empty());
        std::span<std::uint8_t> room = buffer.room();
        ASSERT_EQ(room.size(), capacity);
        for (std::size_t i = 0; i < capacity; i += 4096)
            room[i] = static_cast<std::uint8_t>(i >> 12);
        room[capacity - 1] = 0x5A;
        buffer.setSize(capacity);
        EXPECT_EQ(buffer.view().back(), 0x5A) << capacity;
        if (capacity > 1) {
            EXPECT_EQ(buffer.view()[0], 0) << capacity;
        }
    }
}

TEST(ChunkBuffer, ASizePastTheCapacityIsRefusedAndAMoveLeavesTheSourceEmpty) {
    ChunkBuffer buffer(100);
    EXPECT_THROW(buffer.setSize(101), std::length_error);
    buffer.room()[99] = 7;
    buffer.setSize(100);
    std::uint8_t* bytes = buffer.data();

    ChunkBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.data(), bytes);
    EXPECT_EQ(moved.size(), 100u);
    EXPECT_EQ(moved.view()[99], 7);
    EXPECT_EQ(buffer.data(), nullptr); // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(buffer.capacity(), 0u);

    ChunkBuffer other(10);
    other = std::move(moved);
    EXPECT_EQ(other.data(), bytes);
    EXPECT_EQ(other.capacity(), 100u);
    EXPECT_EQ(ChunkBuffer().room().size(), 0u);
}

} // namespace
} // namespace pwk
