/*
 * Gathers incoming bytes into 1 MiB blocks on the caller's thread and hashes them in order on a
 * worker. The queue, the spare blocks, the busy flag and the stored error are shared under one
 * mutex, and one condition variable signals both ways. The block being filled and the finished
 * flag belong to the caller, so update() and hexDigest() must not run concurrently.
 */
#include "bases/Downloader/ReceiveHasher.h"

#include <algorithm>
#include <cstring>

#include "bases/Kernel/Errors.h"

namespace pwk {

ReceiveHasher::ReceiveHasher() : thread_([this](std::stop_token stop) { run(stop); }) {
    current_.reserve(BLOCK_SIZE);
}

ReceiveHasher::~ReceiveHasher() = default;

void ReceiveHasher::update(ByteView data) {
    if (finished_) throw RuntimeError("ReceiveHasher: update after the digest");
    while (!data.empty()) {
        // A 1.5 MiB piece on an empty block submits the first 1 MiB and leaves 0.5 MiB for the
        // next call.
        std::size_t n = std::min(data.size(), BLOCK_SIZE - current_.size());
        current_.insert(current_.end(), data.begin(),
                        data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        if (current_.size() == BLOCK_SIZE) submit();
    }
}

void ReceiveHasher::submit() {
    std::unique_lock lock(mutex_);
    // The block being hashed counts too: three pending plus one busy reach DEPTH and make the
    // caller wait. An error also ends the wait, since the worker has then quit and would free no
    // room.
    changed_.wait(lock, [&] { return error_ || pending_.size() + (busy_ ? 1 : 0) < DEPTH; });
    if (error_) std::rethrow_exception(error_);
    pending_.push_back(std::move(current_));
    if (spare_.empty()) {
        current_ = Bytes();
        current_.reserve(BLOCK_SIZE);
    } else {
        current_ = std::move(spare_.back());
        spare_.pop_back();
        current_.clear();
    }
    changed_.notify_all();
}

void ReceiveHasher::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A stop does not discard queued blocks: wait() keeps returning true until pending_ is
        // empty.
        if (!changed_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
        Bytes block = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        // Hashing runs unlocked so the caller can queue more; busy_ accounts for the block that
        // has left pending_.
        lock.unlock();
        try {
            hasher_.update(block);
        } catch (...) {
            lock.lock();
            error_ = std::current_exception();
            busy_ = false;
            changed_.notify_all();
            return;
        }
        lock.lock();
        busy_ = false;
        spare_.push_back(std::move(block));
        changed_.notify_all();
    }
}

std::string ReceiveHasher::hexDigest() {
    if (finished_) throw RuntimeError("ReceiveHasher: digest taken twice");
    finished_ = true;
    if (!current_.empty()) submit();
    {
        std::unique_lock lock(mutex_);
        // Both conditions matter: an empty queue alone could leave the last block still being
        // hashed.
        changed_.wait(lock, [&] { return error_ || (pending_.empty() && !busy_); });
        if (error_) std::rethrow_exception(error_);
    }
    thread_.request_stop();
    thread_.join(); // from here on the hasher is this thread's alone
    return hasher_.hexDigest();
}

} // namespace pwk
