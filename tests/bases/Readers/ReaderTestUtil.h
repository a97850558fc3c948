#pragma once

// Helpers for the reader tests: random content, draining passes, scripted standard input.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bases/Readers/SourceReader.h"
#include "bases/Readers/StdinSourceReader.h"
#include "support/ScopedEnv.h"

namespace pwk::test {

inline Bytes randomBytes(std::size_t n, unsigned seed = 7) {
    Bytes b(n);
    std::mt19937_64 rng(seed);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v = rng();
        for (int k = 0; k < 8; ++k)
            b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    for (; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(rng());
    return b;
}

inline Bytes suffix(const Bytes& b, std::uint64_t start) {
    if (start >= b.size()) return {};
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(start), b.end());
}

// Pulls a pass to its end (or `limit` bytes), checking every chunk is non-empty and at most
// `chunkSize` long.
inline Bytes drain(ChunkStream& pass, std::size_t chunkSize,
                   std::optional<std::size_t> limit = std::nullopt) {
    Bytes out, chunk;
    while ((!limit || out.size() < *limit) && pass.nextInto(chunk)) {
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(chunk.size(), chunkSize);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// Standard input served from memory in short reads of random length (full reads with
// maxRead 0); it may fail after a
// number of bytes, or hold back everything past `release` bytes until told to go on.
class ScriptedInput : public StdinInput {
public:
    explicit ScriptedInput(Bytes data, unsigned seed = 1, std::size_t maxRead = 70000)
        : data_(std::move(data)), rng_(seed), maxRead_(maxRead) {}

    void failAfter(std::size_t n) { failAfter_ = n; }
    // Pause up to this many microseconds before each read, to shake out orderings.
    void jitter(unsigned maxMicros) { jitter_ = maxMicros; }
    void holdAfter(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = n;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold_.reset();
        }
        cond_.notify_all();
    }
    std::size_t delivered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pos_;
    }

    std::size_t readSome(std::uint8_t* buffer, std::size_t n) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (jitter_) {
            unsigned pause = rng_() % (jitter_ + 1);
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(pause));
            lock.lock();
        }
        cond_.wait(lock, [&] { return !hold_ || pos_ < *hold_; });
        if (failAfter_ && pos_ >= *failAfter_) throw OSError("[Errno 5] Input/output error");
        std::size_t limit = data_.size() - pos_;
        if (hold_) limit = std::min(limit, *hold_ - pos_);
        if (failAfter_) limit = std::min(limit, *failAfter_ - pos_);
        std::size_t take = std::min({n, limit, maxRead_ ? 1 + rng_() % maxRead_ : n});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), take, buffer);
        pos_ += take;
        return take;
    }

private:
    Bytes data_;
    std::mt19937 rng_;
    std::size_t maxRead_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::size_t pos_ = 0;
    std::optional<std::size_t> hold_;
    std::optional<std::size_t> failAfter_;
    unsigned jitter_ = 0;
};

// Sets an environment variable for one scope.
// Runs `fn` and returns the message of the pwk::Error it throws ("" if none).
template <class E = Error, class F> std::string errorOf(F&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

} // namespace pwk::test
