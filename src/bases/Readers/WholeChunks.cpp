#include "bases/Readers/WholeChunks.h"

#include <algorithm>
#include <cstring>

namespace pwk {

WholeChunks::WholeChunks(ChunkStream& pass, std::size_t size)
    : pass_(pass), size_(std::max<std::size_t>(size, 1)) {}

bool WholeChunks::nextInto(Bytes& chunk) {
    std::size_t filled = 0;
    while (filled < size_ && !ended_) {
        if (used_ < piece_.size()) {
            std::size_t take = std::min(size_ - filled, piece_.size() - used_);
            // Only bytes beyond the buffer's current size are set before they are copied over.
            if (chunk.size() < filled + take) chunk.resize(filled + take);
            std::memcpy(chunk.data() + filled, piece_.data() + used_, take);
            filled += take;
            used_ += take;
            continue;
        }
        used_ = 0;
        if (filled > 0) {
            if (!pass_.nextInto(piece_)) ended_ = true;
            continue;
        }
        // Nothing held back: the pass reads straight into `chunk`, and a whole piece is done.
        if (!pass_.nextInto(chunk)) {
            ended_ = true;
            break;
        }
        if (chunk.size() == size_) return true;
        piece_.swap(chunk); // a short or long piece goes the copying way
    }
    chunk.resize(filled);
    return filled > 0;
}

} // namespace pwk
