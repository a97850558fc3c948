#pragma once

// The cache file of a reader whose stream can be produced only once (standard input, a
// deflated folder): written while the first pass streams, followed while it grows, and deleted
// when the application shuts down.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bases/Readers/GrowingFileState.h"
#include "bases/Readers/Types.h"

namespace pwk {

// The cache state, shared by a reader and its passes, so a follower keeps it alive after the
// reader is gone. Removing the file of an unfinished cache fails every follower.
class CacheFile {
public:
    explicit CacheFile(bool enabled = true) : enabled_(enabled) {}
    ~CacheFile();
    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;

    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    // A new uniquely named file (mode 0600) in the temporary folder; its path, or absent on an
    // operating-system error.
    std::optional<std::string> createTempFile(const std::string& prefix = "cache_",
                                              const std::string& suffix = ".bin");
    // False when caching is off or the file cannot be made; else a fresh grow state.
    bool startCaching(const std::string& prefix, const std::string& suffix);
    // Appends and signals progress. A write error fails the followers, deletes the file and
    // returns false; the caller goes on streaming without a cache.
    bool cacheChunk(const std::uint8_t* data, std::size_t size);
    // Marks the cache complete; false when none is open or closing fails.
    bool finalize();
    // The writing pass failed: followers see `error`, the file goes.
    void fail(std::exception_ptr error);
    // Wakes every follower and deletes the file; an unfinished cache fails its followers.
    void cleanup();

    bool isOpen() const;
    bool hasCache() const;
    bool hasCacheInProgress() const;
    std::optional<std::string> cachedFile() const;
    std::shared_ptr<GrowingFileState> growState() const;

    // A pass over the cache from `start`: following it while it is written, plain when
    // complete; RuntimeError "Cache is not available" otherwise.
    ChunkIterator readFromCache(std::size_t chunkSize, std::int64_t start = 0,
                                double waitTimeout = 30.0, double totalTimeout = 300.0) const;

private:
    void closeLocked();
    void removeLocked();

    mutable std::mutex mutex_;
    bool enabled_;
    std::optional<std::string> cachedFile_;
    bool success_ = false;
    int fd_ = -1;
    std::shared_ptr<GrowingFileState> growState_;
};

// Base of the caching readers: registers the reader's cache for the clean-up that runs when the
// application-shutdown event fires (subscribed once per process).
class CachingMixin {
public:
    // Removes every registered cache file; the observer of the shutdown event.
    static void cleanupAllInstances();

    // The cache file once it holds the whole stream (and until it is removed); absent while
    // it is written, without a cache, and after a failure.
    std::optional<std::string> completeCacheFile() const {
        return cache_->hasCache() ? cache_->cachedFile() : std::nullopt;
    }

protected:
    explicit CachingMixin(bool cacheEnabled = true);
    ~CachingMixin() = default;

    std::shared_ptr<CacheFile> cache_;
};

} // namespace pwk
