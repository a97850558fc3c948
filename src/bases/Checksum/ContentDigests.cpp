/*
 * Hashes re-readable content on background threads and shares the outcome between callers that ask
 * for the same identity. acquire() answers from the kept digests first, then from a pass in
 * progress, and only then starts a new thread. run() publishes its outcome under the pass's own
 * mutex, which releases the threads in wait(). Finished passes stay in running_ until the next
 * acquire() or settle() moves their digests to kept_, and they are destroyed after the list's lock
 * is let go, because destruction may join a thread.
 */
#include "bases/Checksum/ContentDigests.h"

#include <algorithm>

#include "bases/Checksum/Blake2.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Checksum.ContentDigests");
    return l;
}

} // namespace

// thread_ is the last member, so the mutex, flag and result that run() uses exist before the
// thread starts. The lambda owns both callbacks, so they outlive the constructor's arguments.
ContentHashPass::ContentHashPass(ReadAll readAll, Unchanged unchanged) {
    thread_ = std::jthread([this, readAll = std::move(readAll), unchanged = std::move(unchanged)](
                               std::stop_token stop) { run(stop, readAll, unchanged); });
}

ContentHashPass::ContentHashPass(ContentDigest digest)
    : finished_(true), result_(std::move(digest)) {}

ContentHashPass::~ContentHashPass() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void ContentHashPass::run(std::stop_token stop, const ReadAll& readAll,
                          const Unchanged& unchanged) {
    // Stays empty on a stop, a change or a read error, yet finished_ is still set below, so wait()
    // returns in those cases too.
    std::optional<ContentDigest> result;
    try {
        Blake2bHasher hash;
        std::uint64_t size = 0;
        readAll(
            [&](ByteView data) {
                hash.update(data);
                size += data.size();
            },
            stop);
        // Asked only after the read, so a change during it discards the digest. A stopped pass may
        // have seen only part of the content and yields none.
        if (!stop.stop_requested() && unchanged())
            result = ContentDigest{hash.hexDigest(), size};
        else if (!stop.stop_requested())
            log().info("Content changed while it was hashed");
    } catch (const std::exception& e) {
        log().info("Hashing the content failed: {}", e.what());
    }
    std::lock_guard<std::mutex> guard(mutex_);
    result_ = std::move(result);
    finished_ = true;
    done_.notify_all();
}

std::optional<ContentDigest> ContentHashPass::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_; });
    return result_;
}

bool ContentHashPass::finished() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return finished_;
}

ContentDigests::~ContentDigests() {
    std::vector<std::shared_ptr<ContentHashPass>> passes;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& [identity, pass] : running_)
            passes.push_back(std::move(pass));
        running_.clear();
    }
    // Destroying the last reference of each pass stops and joins its thread.
}

void ContentDigests::keepLocked(const ContentIdentity& identity, ContentDigest digest) {
    // Removing an equal identity first keeps one entry for it and makes it the newest; a 17th
    // identity pushes out the front one.
    std::erase_if(kept_, [&](const auto& item) { return item.first == identity; });
    kept_.emplace_back(identity, std::move(digest));
    while (kept_.size() > KEPT_DIGESTS)
        kept_.pop_front();
}

std::vector<std::shared_ptr<ContentHashPass>> ContentDigests::takeFinishedLocked() {
    std::vector<std::shared_ptr<ContentHashPass>> finished;
    for (auto it = running_.begin(); it != running_.end();) {
        if (!it->second->finished()) {
            ++it;
            continue;
        }
        // wait() cannot block here, as finished() was true. A failed pass leaves no digest, so the
        // next acquire() for that identity starts again.
        if (auto digest = it->second->wait()) keepLocked(it->first, std::move(*digest));
        finished.push_back(std::move(it->second));
        it = running_.erase(it);
    }
    return finished;
}

std::shared_ptr<ContentHashPass> ContentDigests::acquire(const ContentIdentity& identity,
                                                         ContentHashPass::ReadAll readAll,
                                                         ContentHashPass::Unchanged unchanged) {
    std::vector<std::shared_ptr<ContentHashPass>> finished;
    std::shared_ptr<ContentHashPass> pass;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        finished = takeFinishedLocked();
        for (const auto& [id, digest] : kept_)
            if (id == identity) pass = std::make_shared<ContentHashPass>(digest);
        for (const auto& [id, running] : running_)
            if (!pass && id == identity) pass = running;
        if (!pass) {
            pass = std::make_shared<ContentHashPass>(std::move(readAll), std::move(unchanged));
            running_.emplace_back(identity, pass);
        }
    }
    return pass; // `finished` goes here, outside the lock
}

void ContentDigests::settle() {
    std::vector<std::shared_ptr<ContentHashPass>> finished;
    std::lock_guard<std::mutex> guard(mutex_);
    finished = takeFinishedLocked();
    // Destroyed after the lock is released: `finished` was declared before the guard.
}

std::size_t ContentDigests::runningPasses() const {
    // Finished passes can still sit in running_ until they are collected, so its size alone would
    // count too many.
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<std::size_t>(
        std::count_if(running_.begin(), running_.end(),
                      [](const auto& item) { return !item.second->finished(); }));
}

std::size_t ContentDigests::keptDigests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return kept_.size();
}

} // namespace pwk
