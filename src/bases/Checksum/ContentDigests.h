#pragma once

// Digests of content that can be read again unchanged, made by a pass of their own beside the
// sends. Concurrent whole transfers of the same content share one pass; a later transfer of
// content whose identity has not changed takes the digest it left.
//
//   auto pass = digests.acquire(identity, readAll, unchanged);
//   send(...);                      // never waits for the hash
//   auto result = pass->wait();     // absent: reading failed or the content changed
//   pass.reset();
//   digests.settle();

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bases/crypto/Types.h"

namespace pwk {

// A file's content is taken to be the same while all four are. `form` tells apart the bytes
// a transfer makes of the same content (its ciphertext under one key), or names content that
// is no single file (a folder archive by its index); empty for a file's own bytes.
struct ContentIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::string form;
    bool operator==(const ContentIdentity&) const = default;
};

struct ContentDigest {
    std::string hexDigest; // BLAKE2b-512
    std::uint64_t size = 0;
    bool operator==(const ContentDigest&) const = default;
};

// One hashing pass on a thread of its own, waited for by any number of transfers.
class ContentHashPass {
public:
    using Feed = std::function<void(ByteView)>;
    // Hands every byte of the content to `feed`, in order; runs on the pass's thread and
    // should return (or throw) soon once `stop` is requested.
    using ReadAll = std::function<void(const Feed& feed, std::stop_token stop)>;
    // After the read: true when the content is still what it was when the pass began.
    using Unchanged = std::function<bool()>;

    ContentHashPass(ReadAll readAll, Unchanged unchanged);
    // A pass that is already over, for a digest kept from an earlier one.
    explicit ContentHashPass(ContentDigest digest);
    // Stops the thread and joins it.
    ~ContentHashPass();
    ContentHashPass(const ContentHashPass&) = delete;
    ContentHashPass& operator=(const ContentHashPass&) = delete;

    // Waits for the end of the pass: the digest, or absent when the read failed or the content
    // changed.
    std::optional<ContentDigest> wait();
    bool finished() const;

private:
    void run(std::stop_token stop, const ReadAll& readAll, const Unchanged& unchanged);

    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::optional<ContentDigest> result_;
    std::jthread thread_; // last: joined before the members above go
};

class ContentDigests {
public:
    // Digests kept from finished passes; the oldest goes first.
    static constexpr std::size_t KEPT_DIGESTS = 16;

    ContentDigests() = default;
    ContentDigests(const ContentDigests&) = delete;
    ContentDigests& operator=(const ContentDigests&) = delete;
    ~ContentDigests();

    // The pass for content of this identity: a finished one whose digest is kept, the one
    // running now, or a new one over `readAll`.
    std::shared_ptr<ContentHashPass> acquire(const ContentIdentity& identity,
                                             ContentHashPass::ReadAll readAll,
                                             ContentHashPass::Unchanged unchanged);
    // Keeps the digests of finished passes and lets their threads go.
    void settle();

    // How many passes are running, and how many digests are kept (for tests and benchmarks).
    std::size_t runningPasses() const;
    std::size_t keptDigests() const;

private:
    void keepLocked(const ContentIdentity& identity, ContentDigest digest);
    // Moves finished passes out of the running list; the caller destroys them unlocked.
    std::vector<std::shared_ptr<ContentHashPass>> takeFinishedLocked();

    mutable std::mutex mutex_;
    std::vector<std::pair<ContentIdentity, std::shared_ptr<ContentHashPass>>> running_;
    std::deque<std::pair<ContentIdentity, ContentDigest>> kept_;
};

} // namespace pwk
