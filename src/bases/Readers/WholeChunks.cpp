#include "bases/Readers/WholeChunks.h"

#include <algorithm>

namespace pwk {

WholeChunks::WholeChunks(ChunkStream& pass, std::size_t size)
    : pass_(pass), size_(std::max<std::size_t>(size, 1)) {}

bool WholeChunks::nextInto(Bytes& chunk) {
    chunk.clear();
    while (chunk.size() < size_ && !ended_) {
        if (used_ == piece_.size()) {
            used_ = 0;
            if (!pass_.nextInto(piece_)) {
                piece_.clear();
                ended_ = true;
            }
            continue;
        }
        if (chunk.empty() && used_ == 0 && piece_.size() == size_) {
            chunk.swap(piece_); // a whole piece: no copy
            piece_.clear();
            continue;
        }
        std::size_t take = std::min(size_ - chunk.size(), piece_.size() - used_);
        auto from = piece_.begin() + static_cast<std::ptrdiff_t>(used_);
        chunk.insert(chunk.end(), from, from + static_cast<std::ptrdiff_t>(take));
        used_ += take;
    }
    return !chunk.empty();
}

} // namespace pwk
