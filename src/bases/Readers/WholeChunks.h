#pragma once

// A pass cut into chunks of one exact size, whatever pieces it delivers: short pieces are
// joined and long ones split, so chunk k always holds the bytes from k x size on. Only the
// last chunk may be shorter.
//
//   WholeChunks chunks(*reader->iterChunks(size), size);
//   Bytes chunk;
//   while (chunks.nextInto(chunk)) encrypt(chunk);

#include <cstddef>

#include "bases/Readers/Types.h"

namespace pwk {

class WholeChunks {
public:
    // `pass` must outlive this; `size` is at least 1.
    WholeChunks(ChunkStream& pass, std::size_t size);

    // Fills `chunk` with the next chunk (its capacity is reused); false at the end.
    bool nextInto(Bytes& chunk);

private:
    ChunkStream& pass_;
    std::size_t size_;
    Bytes piece_;          // a piece not yet wholly in chunks
    std::size_t used_ = 0; // how much of it is
    bool ended_ = false;
};

} // namespace pwk
