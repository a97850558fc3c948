#pragma once

// Hashes a transfer's pieces on a thread of its own, so that hashing one piece overlaps with
// reading and sending the next. The sender hands each piece over once it is on the wire:
//
//   ChecksumWorker worker(session);
//   while (reader gives piece) { send(piece); worker.submit(piece, n); }  // piece comes back spare
//   worker.drain();  // every byte hashed (or what hashing threw)
//   session.commit();

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "bases/Checksum/TransferChecksumStore.h"

namespace pwk {

class ChecksumWorker {
public:
    // At most `depth` pieces wait or are being hashed at one time (at least 1).
    explicit ChecksumWorker(TransferChecksumSession& session, std::size_t depth = 2);
    // Destruction stops the thread (the jthread asks it to stop and joins it); pieces not yet
    // hashed are dropped.
    ChecksumWorker(const ChecksumWorker&) = delete;
    ChecksumWorker& operator=(const ChecksumWorker&) = delete;

    // Queues the first n bytes of `piece` and gives `piece` a spare buffer in exchange (its
    // contents undefined, its capacity kept, so a reader can fill it again without allocating).
    // Waits while `depth` pieces are pending; rethrows an earlier hashing error.
    void submit(Bytes& piece, std::size_t n);
    // Waits until every submitted piece is hashed; rethrows a hashing error.
    void drain();

private:
    struct Pending {
        Bytes data;
        std::size_t size;
    };
    void run(std::stop_token stop);
    void rethrowLocked();

    TransferChecksumSession& session_;
    std::size_t depth_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Pending> pending_;
    std::vector<Bytes> spare_;
    bool busy_ = false; // the worker holds a piece outside the queue
    std::exception_ptr error_;
    std::jthread thread_; // last: stopped and joined before the members above go
};

} // namespace pwk
