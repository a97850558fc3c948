/*
 * Keeps a copy of a stream in a temporary file so that later passes can read it again. A writing
 * pass calls `startCaching`, then `cacheChunk` for each piece, and ends with `finalize` or `fail`;
 * meanwhile `readFromCache` can follow the file through the shared grow state, which carries
 * progress, completion and errors. Each cache guards its descriptor, path and state with its own
 * mutex. A process-wide list of weak references lets the shutdown event clean up the caches still
 * alive.
 */
#include "bases/Readers/CachingMixin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bases/FileSystems/Types.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/FileSourceReader.h"

namespace pwk {

namespace {

Logger& logger() {
    static Logger& l = getLogger("bases.Readers.CachingMixin");
    return l;
}

std::string tempFolder() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    // The overload with an error code doesn't throw; on an error "/tmp" is used.
    return ec ? "/tmp" : p.string();
}

// Any stat error counts as absent, also a folder that can't be searched.
bool fileExists(const std::string& path) {
    struct ::stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

// Access it only with `registryMutex` held. The weak references keep no cache alive.
std::vector<std::weak_ptr<CacheFile>>& registry() {
    static std::vector<std::weak_ptr<CacheFile>> r;
    return r;
}

} // namespace

CacheFile::~CacheFile() {
    // An exception that left a destructor would end the program.
    try {
        cleanup();
    } catch (...) {
    }
}

std::optional<std::string> CacheFile::createTempFile(const std::string& prefix,
                                                     const std::string& suffix) {
    std::string templ = tempFolder() + "/" + prefix + "XXXXXX" + suffix;
    // mkstemps replaces the X's in place, so it needs a writable, null-terminated copy; the suffix
    // length tells it where they end.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        logger().debug("Cannot create cache file {}: {}", templ, std::strerror(errno));
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::lock_guard<std::mutex> lock(mutex_);
    // Closes a descriptor left from an earlier start before it is overwritten, which would leak
    // it.
    closeLocked();
    fd_ = fd;
    cachedFile_ = std::string(buf.data());
    return cachedFile_;
}

bool CacheFile::startCaching(const std::string& prefix, const std::string& suffix) {
    if (!enabled_) return false;
    if (!createTempFile(prefix, suffix)) return false;
    // Taken only now because `createTempFile` locks the same non-recursive mutex itself.
    std::lock_guard<std::mutex> lock(mutex_);
    success_ = false;
    // A new state for each start; followers of an earlier one keep theirs through the shared
    // pointer.
    growState_ = std::make_shared<GrowingFileState>();
    return true;
}

// Writes under the lock, looping because write() may take only part of the data. After an error
// the cache has no descriptor, so later chunks return false at once.
bool CacheFile::cacheChunk(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<GrowingFileState> state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) return false;
        std::size_t done = 0;
        int code = 0;
        while (done < size) {
            ssize_t w = ::write(fd_, data + done, size - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                // Saved at once, since later calls may change errno.
                code = errno;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        state = growState_;
        if (code != 0) {
            logger().debug("Cache write failed");
            // Copied before `removeLocked` clears the path, which the error message needs.
            std::string path = cachedFile_.value_or("");
            auto error = std::make_exception_ptr(
                FileSystemError(code, "[Errno " + std::to_string(code) + "] " +
                                          std::strerror(code) + ": '" + path + "'"));
            if (state) state->signalDone(error);
            closeLocked();
            removeLocked();
            return false;
        }
    }
    // Signalled only after the whole chunk is in the file, so a follower that wakes up finds the
    // bytes there. The copied pointer keeps the state alive without the lock.
    if (state) state->signalProgress(size);
    return true;
}

bool CacheFile::finalize() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return false;
    int rc = ::close(fd_);
    // Cleared whether or not close() succeeded: the number must not be closed twice, as it may by
    // then belong to another file.
    fd_ = -1;
    if (rc != 0) {
        auto error = std::make_exception_ptr(
            RuntimeError(std::string("Cannot close cache file: ") + std::strerror(errno)));
        if (growState_) growState_->signalDone(error);
        removeLocked();
        return false;
    }
    // Completion and `success_` change under one hold of `mutex_`, so the query methods see the
    // cache either in progress or complete, never in between.
    if (growState_) growState_->signalDone();
    success_ = true;
    return true;
}

void CacheFile::fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (growState_) growState_->signalDone(error);
    closeLocked();
    removeLocked();
}

void CacheFile::cleanup() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (growState_) {
        bool unfinished;
        {
            // `done` is shared with the followers and guarded by the state's own mutex. The order
            // is `mutex_` first, then this one, as in `hasCacheInProgress`; the reverse order
            // elsewhere could deadlock.
            std::lock_guard<std::mutex> g(growState_->mutex);
            unfinished = !growState_->done;
        }
        // Followers of an unfinished cache must fail, not end as if the stream were complete.
        growState_->signalDone(unfinished
                                   ? std::make_exception_ptr(RuntimeError(
                                         "the cache file was removed before it was complete"))
                                   : nullptr);
    }
    closeLocked();
    removeLocked();
}

// The caller holds `mutex_`. A repeated call does nothing, because the descriptor is then -1.
void CacheFile::closeLocked() {
    if (fd_ >= 0) {
        if (::close(fd_) != 0)
            logger().debug("Closing the cache file failed: {}", std::strerror(errno));
        fd_ = -1;
    }
}

// The caller holds `mutex_`. Unlinking removes only the name, so a follower that already has the
// file open can still read it. The path is forgotten even if the deletion fails, so the cache is
// no longer offered.
void CacheFile::removeLocked() {
    if (cachedFile_ && fileExists(*cachedFile_)) {
        if (::unlink(cachedFile_->c_str()) != 0)
            logger().debug("Cannot delete cache file {}: {}", *cachedFile_, std::strerror(errno));
    }
    cachedFile_.reset();
}

bool CacheFile::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

bool CacheFile::hasCache() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looks at the disk too, so a file deleted from outside no longer counts as a cache.
    return success_ && cachedFile_ && fileExists(*cachedFile_);
}

bool CacheFile::hasCacheInProgress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!growState_ || !cachedFile_) return false;
    {
        std::lock_guard<std::mutex> g(growState_->mutex);
        if (growState_->done) return false;
    }
    return fileExists(*cachedFile_);
}

std::optional<std::string> CacheFile::cachedFile() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cachedFile_;
}

std::shared_ptr<GrowingFileState> CacheFile::growState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return growState_;
}

// Each query locks separately, so the cache may change between them. Asking for a cache in
// progress first matters: one that completes between the two checks is still found by the second,
// while the other order could miss it. If a clean-up comes in between, the path is empty and the
// call throws.
ChunkIterator CacheFile::readFromCache(std::size_t chunkSize, std::int64_t start,
                                       double waitTimeout, double totalTimeout) const {
    std::optional<std::string> path;
    std::shared_ptr<GrowingFileState> state;
    if (hasCacheInProgress()) {
        path = cachedFile();
        state = growState();
    } else if (hasCache()) {
        path = cachedFile();
    }
    if (!path) throw RuntimeError("Cache is not available");
    // With a grow state the reader follows the file; without one it reads a plain, complete file.
    FileSourceReader reader(*path, std::string("cache"), nullptr, state != nullptr, state);
    reader.setFollowTimeouts(waitTimeout, totalTimeout);
    return reader.iterChunks(chunkSize, start);
}

CachingMixin::CachingMixin(bool cacheEnabled) : cache_(std::make_shared<CacheFile>(cacheEnabled)) {
    static std::once_flag subscribed;
    std::call_once(subscribed, [] {
        auto& service = EventService::getInstance();
        service.registerEvent(PWKEvent::applicationShutdown.key());
        // Static, so the observer lives on after this constructor and doesn't depend on any one
        // reader.
        static const ObserverPtr observer =
            makeObserver([](const Payload&) { CachingMixin::cleanupAllInstances(); });
        service.subscribe(PWKEvent::applicationShutdown.key(), observer);
    });
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& r = registry();
    // Forget readers that are gone, so the list stays as long as the live ones.
    std::erase_if(r, [](const std::weak_ptr<CacheFile>& w) { return w.expired(); });
    r.push_back(cache_);
}

// Takes the list out under the lock and cleans up without it, so readers created meanwhile can
// register and aren't held up by file deletion.
void CachingMixin::cleanupAllInstances() {
    std::vector<std::weak_ptr<CacheFile>> instances;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        instances.swap(registry());
    }
    logger().debug("[CachingMixin] Cleaning up {} cached file(s)", instances.size());
    for (auto& weak : instances) {
        // Fails for a cache already destroyed, whose destructor does its own clean-up.
        if (auto cache = weak.lock()) {
            // Caught for each cache, so one failure doesn't keep the rest from being removed.
            try {
                cache->cleanup();
            } catch (const std::exception& e) {
                logger().debug("Cache clean-up failed: {}", e.what());
            }
        }
    }
}

} // namespace pwk
