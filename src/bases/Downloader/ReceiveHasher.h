#pragma once

// The BLAKE2b of a received stream, computed on a thread of its own so that hashing one block
// overlaps with receiving and writing the next. Bytes are copied into reusable blocks; no
// buffer is allocated per piece once the pipeline is full.
//
//   ReceiveHasher hasher;
//   hasher.update(piece);                 // on the receiving thread, any piece size
//   std::string hex = hasher.hexDigest(); // waits for the blocks in flight

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bases/Checksum/Blake2.h"

namespace pwk {

class ReceiveHasher {
public:
    static constexpr std::size_t BLOCK_SIZE = 1u << 20;
    // Blocks waiting or being hashed at one time; the receiver waits beyond that.
    static constexpr std::size_t DEPTH = 4;

    ReceiveHasher();
    ~ReceiveHasher();
    ReceiveHasher(const ReceiveHasher&) = delete;
    ReceiveHasher& operator=(const ReceiveHasher&) = delete;

    void update(ByteView data);
    // Lower-case hexadecimal digest of everything given; later updates are a RuntimeError.
    std::string hexDigest();

private:
    void submit();
    void run(std::stop_token stop);

    Blake2bHasher hasher_; // used by the thread until hexDigest() has drained it
    Bytes current_;
    bool finished_ = false;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Bytes> pending_;
    std::vector<Bytes> spare_;
    bool busy_ = false;
    std::exception_ptr error_;
    std::jthread thread_; // last: stopped and joined before the members above go
};

} // namespace pwk
