/*
 * Moves a session's hash updates onto one background thread, fed by a bounded queue under one
 * mutex and one condition variable. submit() trades a full buffer for a used one, run() hashes the
 * front piece with the lock released, and drain() waits until the queue and the worker are both
 * idle. An exception from the session is kept, ends the thread and comes out of later submit() and
 * drain() calls.
 */
#include "bases/Checksum/ChecksumWorker.h"

#include <algorithm>

namespace pwk {

ChecksumWorker::ChecksumWorker(TransferChecksumSession& session, std::size_t depth)
    : session_(session), depth_(std::max<std::size_t>(depth, 1)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void ChecksumWorker::rethrowLocked() {
    if (error_) std::rethrow_exception(error_);
}

void ChecksumWorker::submit(Bytes& piece, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The piece being hashed counts too: at depth 2, one busy and one queued make submit() wait.
    changed_.wait(lock, [&] { return error_ || pending_.size() + (busy_ ? 1 : 0) < depth_; });
    rethrowLocked();
    Bytes spare;
    if (!spare_.empty()) {
        spare = std::move(spare_.back());
        spare_.pop_back();
    }
    std::size_t size = std::min(n, piece.size());
    pending_.push_back({std::move(piece), size});
    piece = std::move(spare);
    changed_.notify_all();
}

void ChecksumWorker::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return error_ || (pending_.empty() && !busy_); });
    rethrowLocked();
}

void ChecksumWorker::run(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (!changed_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
        Pending piece = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        lock.unlock();
        std::exception_ptr failure;
        try {
            session_.update(ByteView(piece.data.data(), piece.size));
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        busy_ = false;
        spare_.push_back(std::move(piece.data));
        if (failure) {
            error_ = failure;
            pending_.clear();
        }
        changed_.notify_all();
        if (error_) return;
    }
}

} // namespace pwk
