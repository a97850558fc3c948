/*
 * Checks that pieces of uneven sizes are regrouped into chunks of one fixed size, in order, with
 * only the last chunk allowed to be shorter. A fake stream numbers its bytes from 0, so a lost,
 * repeated or swapped byte shows as a wrong value. Each row of a table gives piece sizes and the
 * chunk sizes they must turn into.
 */
#include "bases/Readers/WholeChunks.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace pwk {
namespace {

// Hands out the bytes 0, 1, 2, ... in pieces of the given sizes.
class Pieces : public ChunkStream {
public:
    explicit Pieces(std::vector<std::size_t> sizes) : sizes_(std::move(sizes)) {}
    bool nextInto(Bytes& chunk) override {
        if (next_ == sizes_.size()) return false;
        chunk.resize(sizes_[next_++]);
        for (auto& b : chunk)
            b = static_cast<std::uint8_t>(at_++);
        return true;
    }

private:
    std::vector<std::size_t> sizes_;
    std::size_t next_ = 0;
    std::size_t at_ = 0;
};

TEST(WholeChunks, EveryChunkButTheLastHasTheSizeAndTheBytesStayInOrder) {
    struct Case {
        std::string name;
        std::vector<std::size_t> pieces;
        std::vector<std::size_t> chunks; // with chunk size 4
    };
    // Pieces of 3, 3, 3 and 3 bytes are joined as 3 + 1, 2 + 2 and 1 + 3, which gives three chunks
    // of 4.
    const std::vector<Case> cases = {
        {"whole pieces", {4, 4, 4}, {4, 4, 4}},
        {"whole pieces, short end", {4, 4, 1}, {4, 4, 1}},
        {"short pieces joined", {1, 3, 2, 2, 3}, {4, 4, 3}},
        // A short piece, then one that reaches past the chunk's end: the rest starts the next.
        {"uneven pieces split", {3, 3, 3, 3}, {4, 4, 4}},
        {"one long piece", {11}, {4, 4, 3}},
        {"whole pieces after a short one", {2, 4, 4, 2}, {4, 4, 4}},
        {"a short piece between whole ones", {4, 1, 4, 4}, {4, 4, 4, 1}},
        {"empty pieces skipped", {0, 2, 0, 2, 0}, {4}},
        {"nothing", {}, {}},
        {"only empty pieces", {0, 0}, {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Pieces pass(tc.pieces);
        WholeChunks chunks(pass, 4);
        std::vector<std::size_t> sizes;
        std::size_t at = 0;
        Bytes chunk;
        while (chunks.nextInto(chunk)) {
            sizes.push_back(chunk.size());
            for (auto b : chunk)
                EXPECT_EQ(b, static_cast<std::uint8_t>(at++));
        }
        EXPECT_EQ(sizes, tc.chunks);
        // The total shows that nothing was dropped at the end.
        EXPECT_EQ(at, std::accumulate(tc.pieces.begin(), tc.pieces.end(), std::size_t{0}));
        EXPECT_FALSE(chunks.nextInto(chunk)); // stays ended
    }
}

} // namespace
} // namespace pwk
