/*
 * Shares standard input, which can be read only once, between several passes. Core holds the
 * common state, and its readAndRecord() is the single road to the input: it reads a chunk, stores
 * it in the cache and the window, and advances the stream offset. An owner id decides which pass
 * may read. iterChunks() gives the first consumer a pass that reads the input, and later ones a
 * pass over the window or the cache. abortPasses() records an error in Core and wakes a blocked
 * read.
 */
#include "bases/Readers/StdinSourceReader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <limits>

#include "bases/FileSystems/Types.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/FileSourceReader.h"
#include "bases/Readers/StdinHandoffWindow.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

using Clock = std::chrono::steady_clock;

Logger& logger() {
    static Logger& l = getLogger("bases.Readers.StdinSourceReader");
    return l;
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Reads a descriptor in a way that cancel() can interrupt from another thread: a pipe is polled
// together with the input, and a byte written to it ends the wait. The descriptor itself is
// borrowed, so the destructor closes just the pipe ends.
class FdInput : public StdinInput {
public:
    explicit FdInput(int fd) : fd_(fd) {
        int fds[2];
        // If the pipe cannot be made, both ends stay -1, readSome() skips the poll, and cancel()
        // does no more than set the flag.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead_ = fds[0];
            wakeWrite_ = fds[1];
        }
    }
    ~FdInput() override {
        if (wakeRead_ >= 0) ::close(wakeRead_);
        if (wakeWrite_ >= 0) ::close(wakeWrite_);
    }
    FdInput(const FdInput&) = delete;
    FdInput& operator=(const FdInput&) = delete;

    std::size_t readSome(std::uint8_t* buffer, std::size_t n) override {
        while (true) {
            if (cancelled_.load()) throw OSError("standard input closed: the share is ending");
            // Wait for input or for cancel(), so a quiet feeder cannot hold the reader forever.
            if (wakeRead_ >= 0) {
                pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
                int r = ::poll(p, 2, -1);
                if (r < 0 && errno == EINTR) continue;
                // The poll may have returned because of the pipe alone, and read() could then
                // block on a silent input. Going round again reaches the throw at the top.
                if (cancelled_.load()) continue;
            }
            ssize_t r = ::read(fd_, buffer, n);
            // Zero is passed on as the end of input. EAGAIN and EINTR lead to another round, and
            // other errors throw.
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno != EINTR) throwOSError(errno, "<stdin>");
        }
    }

    void cancel() override {
        // The flag is set before the byte is written, so a reader woken by the pipe finds it set.
        // The byte is never drained, which keeps the pipe readable and makes later polls return at
        // once.
        cancelled_.store(true);
        if (wakeWrite_ >= 0) {
            char byte = 1;
            [[maybe_unused]] auto n = ::write(wakeWrite_, &byte, 1);
        }
    }

private:
    int fd_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> cancelled_{false};
};

} // namespace

std::shared_ptr<StdinInput> makeFdInput(int fd) { return std::make_shared<FdInput>(fd); }

// Parses text by the rules of Python's int(): outer whitespace, one sign, and single underscores
// between digits. " 1_000 " gives 1000, while "_1", "1__0", "1_" and "" throw ValueError.
std::int64_t parseWholeNumber(const std::string& text) {
    auto fail = [&]() -> std::int64_t {
        throw ValueError("invalid literal for int() with base 10: '" + text + "'");
    };
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    bool negative = false;
    if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
    if (b == e) return fail();
    std::int64_t value = 0;
    bool lastDigit = false;
    for (std::size_t i = b; i < e; ++i) {
        char c = text[i];
        if (c == '_') {
            if (!lastDigit || i + 1 == e) return fail();
            lastDigit = false;
            continue;
        }
        if (c < '0' || c > '9') return fail();
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580, a next digit of 7 still fits and 8 throws.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
            throw ValueError("number too large: '" + text + "'");
        value = value * 10 + (c - '0');
        lastDigit = true;
    }
    return negative ? -value : value;
}

// State shared by the reader and its passes through shared_ptr, so it lives as long as the last of
// them. Where locks nest, roadMutex is taken first, then readMutex, then streamMutex; taking them
// in another order risks a deadlock.
struct StdinSourceReader::Core {
    std::shared_ptr<StdinInput> input;
    std::shared_ptr<CacheFile> cache;

    // Held across one read of standard input and its recording, so reads land in order; kept
    // apart from the stream lock so canResumeFrom never waits behind a blocked read.
    std::mutex readMutex;
    mutable std::mutex streamMutex;
    std::condition_variable streamCond;
    // Id of the pass entitled to read the input. Ids start at 1, which leaves 0 free to mean "no
    // writer" in CachePass.
    std::uint64_t owner = 0;
    std::uint64_t ownerCounter = 0;
    // Count of bytes read so far, and so the offset of the next byte the input will deliver.
    std::uint64_t streamOffset = 0;
    bool eof = false;
    std::exception_ptr error;
    std::unique_ptr<StdinHandoffWindow> window;

    // Makes the choice in iterChunks() one step, so two simultaneous first calls cannot both find
    // the input unconsumed.
    std::mutex roadMutex;
    std::atomic<bool> consumed{false};
    std::atomic<std::int64_t> size{-1};
    std::atomic<double> waitTimeout{FileSourceReader::FOLLOW_WAIT_TIMEOUT};
    std::atomic<double> totalTimeout{FileSourceReader::FOLLOW_TOTAL_TIMEOUT};

    // The latest claimer wins. The former owner is not interrupted in a running read, but its next
    // readAndRecord() throws StdinHandoffTakenOver.
    std::uint64_t claim() {
        std::uint64_t id;
        {
            std::lock_guard<std::mutex> lock(streamMutex);
            id = ++ownerCounter;
            owner = id;
        }
        streamCond.notify_all();
        return id;
    }

    struct ReadResult {
        std::size_t n = 0;
        // Stream offset of the chunk's first byte, or the total length once the end was reached
        // earlier.
        std::uint64_t landed = 0;
        bool stillOwner = true;
        bool notAtOffset = false;
    };

    // One read of standard input by pass `id`, recorded (cache, stream offset, window) whoever
    // reads. With `expectOffset`, reads only when the stream stands there.
    ReadResult readAndRecord(std::uint64_t id, Bytes& buf, std::size_t chunkSize,
                             std::optional<std::uint64_t> expectOffset = std::nullopt) {
        std::lock_guard<std::mutex> readLock(readMutex);
        ReadResult r;
        {
            // Checked after readMutex is held, since the owner, the end and the offset may all
            // have changed while this pass waited for another's read.
            std::lock_guard<std::mutex> lock(streamMutex);
            if (error) std::rethrow_exception(error);
            if (owner != id) throw StdinHandoffTakenOver();
            if (eof) {
                r.landed = streamOffset;
                buf.clear();
                return r;
            }
            // Example: a pass expects offset 100, but a displaced pass has just read on to 164.
            // Reading now would return byte 164, so the caller is told to fetch the missing 64
            // bytes from the window first.
            if (expectOffset && *expectOffset != streamOffset) {
                r.notAtOffset = true;
                return r;
            }
        }
        buf.resize(chunkSize);
        std::size_t n = 0;
        try {
            n = input->readSome(buf.data(), chunkSize);
        } catch (...) {
            auto e = std::current_exception();
            {
                std::lock_guard<std::mutex> lock(streamMutex);
                // The error stays set, so later calls rethrow it rather than touch the input
                // again. The cache is told as well, so that followers waiting on it learn of the
                // failure.
                error = e;
            }
            streamCond.notify_all();
            cache->fail(e);
            throw;
        }
        buf.resize(n);
        if (n > 0) cache->cacheChunk(buf.data(), n);
        {
            std::lock_guard<std::mutex> lock(streamMutex);
            // The bytes are recorded even if ownership was lost during the read, because the input
            // cannot deliver them twice. The new owner finds them in the window or the cache.
            r.landed = streamOffset;
            streamOffset += n;
            if (window && n > 0) window->append(buf.data(), n);
            if (n == 0) {
                // An empty read is the end of input, and only now is the total size known.
                eof = true;
                size.store(static_cast<std::int64_t>(streamOffset));
            }
            r.stillOwner = owner == id;
        }
        streamCond.notify_all();
        if (n == 0) cache->finalize();
        r.n = n;
        return r;
    }
};

namespace {

using Core = StdinSourceReader::Core;

// Straight from standard input, with nothing cached: the first pass with the cache off or
// unavailable.
class DirectPass : public ChunkStream {
public:
    DirectPass(std::shared_ptr<Core> core, std::uint64_t id, std::size_t chunkSize)
        : core_(std::move(core)), id_(id), chunkSize_(chunkSize) {}

    // stillOwner is not consulted: a chunk read while another pass claimed the input is still
    // delivered, and the next call throws.
    bool nextInto(Bytes& chunk) override {
        if (ended_) return false;
        auto r = core_->readAndRecord(id_, chunk, chunkSize_);
        if (r.n == 0) ended_ = true;
        return r.n > 0;
    }

private:
    std::shared_ptr<Core> core_;
    std::uint64_t id_;
    std::size_t chunkSize_;
    bool ended_ = false;
};

// Reads the cache from `pos`, following it while it grows. When no pass is writing any more
// (its consumer stopped), this pass takes the writer role and reads standard input on.
class CachePass : public ChunkStream {
public:
    CachePass(std::shared_ptr<Core> core, std::uint64_t start, std::size_t chunkSize,
              std::uint64_t writerId)
        : core_(std::move(core)), cache_(core_->cache), state_(cache_->growState()),
          chunkSize_(chunkSize), pos_(start), start_(start), writerId_(writerId),
          wait_(seconds(core_->waitTimeout.load())), total_(seconds(core_->totalTimeout.load())),
          totalSeconds_(core_->totalTimeout.load()) {
        auto path = cache_->cachedFile();
        // Each pass opens its own descriptor, which keeps the data readable even if the file is
        // unlinked later.
        if (path) fd_ = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (!state_ || fd_ < 0) throw RuntimeError("Cache is not available");
        deadline_ = Clock::now() + total_;
    }

    ~CachePass() override {
        if (fd_ >= 0) ::close(fd_);
        if (writerId_ && !ended_) {
            // The consumer stopped: let a follower carry on reading standard input.
            {
                // Cleared under the mutex, so a follower that has tested writerActive but not yet
                // begun to wait cannot miss the notification. A pass that reached the end has
                // nothing to hand over and skips this.
                std::lock_guard<std::mutex> lock(state_->mutex);
                state_->writerActive = false;
            }
            state_->cond.notify_all();
        }
    }

    // Serves cached bytes first. Once it has caught up, a writer reads the input, while a follower
    // waits for the writer or replaces it.
    bool nextInto(Bytes& chunk) override {
        if (ended_) return false;
        while (true) {
            std::uint64_t available = 0;
            if (!direct_) {
                std::unique_lock<std::mutex> lock(state_->mutex);
                // Tested before error and done, so bytes already written are still delivered after
                // the cache fails or finishes.
                if (pos_ < state_->written) {
                    available = state_->written - pos_;
                } else if (state_->error) {
                    // A follower depends on the cache and must fail here, whereas the writer can
                    // go on reading the input directly.
                    if (!writerId_) throwCacheWritingFailed(*state_);
                    direct_ = true; // the cache broke under us; stream on without it
                } else if (state_->done) {
                    return end();
                } else if (!writerId_) {
                    if (state_->writerActive) {
                        waitLocked(lock);
                        continue;
                    }
                    // Set while the lock is held, so just one follower takes the role. The lock is
                    // released before claim() takes the stream lock, and the loop then looks at
                    // the cache again, as more bytes may have landed.
                    state_->writerActive = true;
                    lock.unlock();
                    writerId_ = core_->claim();
                    logger().debug("[StdinSourceReader] Continuing the stdin cache at {} bytes",
                                   pos_);
                    continue;
                }
            }
            if (available > 0) return readCache(chunk, available);

            auto r = core_->readAndRecord(writerId_, chunk, chunkSize_);
            if (r.n == 0) {
                // With the cache still in use, the loop goes round so that the cache's own done or
                // error state decides how the pass ends.
                if (direct_) return end();
                continue;
            }
            // The chunk may not start at pos_, for instance when the pass began ahead of the
            // stream. With pos_ 100, a chunk covering 60 to 80 is skipped; one covering 90 to 120
            // loses its first 10 bytes, delivers 20 and moves pos_ to 120.
            std::uint64_t landedEnd = r.landed + r.n;
            if (landedEnd <= pos_) continue;
            if (r.landed > pos_) {
                if (!direct_) continue; // the cache holds the bytes before it
                // In direct mode the bytes between pos_ and this chunk cannot be fetched from the
                // cache, so the pass fails instead of leaving a gap.
                std::lock_guard<std::mutex> lock(state_->mutex);
                throwCacheWritingFailed(*state_);
            }
            if (r.landed < pos_) chunk.erase(chunk.begin(), chunk.begin() + (pos_ - r.landed));
            pos_ = landedEnd;
            deadline_ = Clock::now() + total_;
            return true;
        }
    }

private:
    bool end() {
        // Besides ending the pass, this flag keeps the destructor from giving up the writer role
        // after the input has finished.
        ended_ = true;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    }

    bool readCache(Bytes& chunk, std::uint64_t available) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, available));
        chunk.resize(want);
        ssize_t r;
        do {
            // pread() takes an explicit offset, and a short read is fine because pos_ advances by
            // what was really read.
            r = ::pread(fd_, chunk.data(), want, static_cast<off_t>(pos_));
        } while (r < 0 && errno == EINTR);
        if (r < 0) throwOSError(errno, cache_->cachedFile().value_or("<cache>"));
        // The caller saw written bytes beyond pos_, so an empty read means the file no longer
        // holds them. Reporting an end here would cut the transfer short without an error.
        if (r == 0) throw RuntimeError("Cache is not available");
        chunk.resize(static_cast<std::size_t>(r));
        pos_ += static_cast<std::uint64_t>(r);
        deadline_ = Clock::now() + total_;
        return true;
    }

    // Must be called with the state lock held; the wait releases it and takes it back. wait_ caps
    // a single sleep, while total_ caps the time since the last delivered chunk. With 5 s and 12
    // s, the sleeps last at most 5, 5 and 2 seconds. Early wake-ups do no harm, as the caller
    // tests the state again.
    void waitLocked(std::unique_lock<std::mutex>& lock) {
        auto now = Clock::now();
        if (now >= deadline_) {
            // Separates a pass that started past the written bytes and never reached its offset,
            // such as start 500 with 200 written, from one that ran dry.
            if (pos_ > state_->written && pos_ == start_)
                throw TimeoutError(fmt::format(
                    "Follow mode timeout: waited {}s for offset {}, only {} bytes available",
                    formatSeconds(totalSeconds_), start_, state_->written));
            throw TimeoutError(fmt::format(
                "Follow mode timeout: no new data for {}s, read {} bytes, written {} bytes",
                formatSeconds(totalSeconds_), pos_, state_->written));
        }
        state_->cond.wait_for(lock, std::min(wait_, deadline_ - now));
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<CacheFile> cache_;
    std::shared_ptr<GrowingFileState> state_;
    std::size_t chunkSize_;
    std::uint64_t pos_;
    std::uint64_t start_;
    std::uint64_t writerId_;
    Clock::duration wait_;
    Clock::duration total_;
    double totalSeconds_;
    Clock::time_point deadline_{};
    int fd_ = -1;
    bool direct_ = false;
    bool ended_ = false;
};

// Continues a broken transfer from `cursor`: first from the window, then from standard input,
// whose ownership it has taken.
class HandoffPass : public ChunkStream {
public:
    HandoffPass(std::shared_ptr<Core> core, std::uint64_t start, std::size_t chunkSize)
        : core_(std::move(core)), chunkSize_(chunkSize), cursor_(start) {
        // Claimed on construction, so the broken transfer's pass is displaced before this one is
        // first asked for a chunk.
        id_ = core_->claim();
        logger().info("[StdinSourceReader] Stdin handoff resume from offset {}", start);
    }

    bool nextInto(Bytes& chunk) override {
        if (ended_) return false;
        while (true) {
            {
                std::lock_guard<std::mutex> lock(core_->streamMutex);
                if (core_->error) std::rethrow_exception(core_->error);
                // A displaced pass stops here too, not only before its next read of stdin.
                if (core_->owner != id_) throw StdinHandoffTakenOver();
                auto* w = core_->window.get();
                // Checked on each round, because a read by another pass may have pushed the start
                // of the window past cursor_.
                if (!w || !w->canResumeFrom(cursor_))
                    throw RuntimeError(fmt::format(
                        "stdin handoff window no longer covers offset {}; available range is "
                        "[{}, {}]",
                        cursor_, w ? w->startOffset() : 0, w ? w->endOffset() : 0));
                // The window's end moves together with streamOffset under this lock, so the window
                // holds everything from cursor_ up to there.
                if (cursor_ < core_->streamOffset) {
                    chunk.resize(static_cast<std::size_t>(
                        std::min<std::uint64_t>(chunkSize_, core_->streamOffset - cursor_)));
                    std::size_t n = w->readInto(cursor_, chunk.data(), chunk.size());
                    chunk.resize(n);
                    cursor_ += n;
                    return true;
                }
                if (core_->eof) {
                    ended_ = true;
                    return false;
                }
            }
            // The stream lock is free by now, so the stream may have moved on. Passing cursor_
            // makes the read happen only if it has not.
            auto r = core_->readAndRecord(id_, chunk, chunkSize_, cursor_);
            if (r.notAtOffset) continue;
            if (r.n == 0) {
                ended_ = true;
                return false;
            }
            // The chunk is already in the window, where the new owner picks it up; delivering it
            // here would send it to a displaced transfer.
            if (!r.stillOwner) throw StdinHandoffTakenOver();
            if (r.landed == cursor_) {
                cursor_ += r.n;
                return true;
            }
        }
    }

private:
    std::shared_ptr<Core> core_;
    std::size_t chunkSize_;
    std::uint64_t cursor_;
    std::uint64_t id_ = 0;
    bool ended_ = false;
};

} // namespace

StdinSourceReader::StdinSourceReader(const std::string& path, const FileNameArg& fileName,
                                     bool stdinCache, std::shared_ptr<StdinInput> input)
    : SourceReader(path), CachingMixin(stdinCache), core_(std::make_shared<Core>()) {
    std::string windowText = getEnvRaw("READER_STDIN_HANDOFF_WINDOW_MB").value_or("32");
    // Parsed even when caching is on, so a malformed value fails the construction in both modes.
    std::int64_t mb = parseWholeNumber(windowText);
    if (mb < 0) mb = 0;
    // Keeps the later multiplication by 1048576 within 64 bits.
    if (mb > std::numeric_limits<std::int64_t>::max() / 1048576)
        throw ValueError("READER_STDIN_HANDOFF_WINDOW_MB is too large: " + windowText);

    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // Must be set before initContentName(), which may ask for it through _getDefaultFileName().
    // Storing it keeps the time stamp the same for later calls.
    defaultName_ = std::string("stdin-") + stamp + ".bin";
    initContentName(fileName);
    contentType_ = "application/octet-stream";
    supportsRange_ = false;
    supportsUploadResume_ = false;

    core_->input = input ? std::move(input) : makeFdInput(0);
    core_->cache = cache_;
    // The window exists just with caching off; with caching on, the cache serves later passes.
    if (!stdinCache) core_->window = std::make_unique<StdinHandoffWindow>(mb * 1048576);
}

StdinSourceReader::~StdinSourceReader() = default;

// Reads Core's value rather than the base class's, because the passes publish the size there once
// they see the end of input.
std::optional<std::uint64_t> StdinSourceReader::size() const {
    std::int64_t s = core_->size.load();
    if (s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(s);
}

std::string StdinSourceReader::_getDefaultFileName() const { return defaultName_; }

bool StdinSourceReader::handoffEnabled() const { return core_->window != nullptr; }

void StdinSourceReader::setFollowTimeouts(double waitSeconds, double totalSeconds) {
    // CachePass copies both values when it is built, so a change affects later passes and not
    // running ones.
    core_->waitTimeout.store(waitSeconds);
    core_->totalTimeout.store(totalSeconds);
}

bool StdinSourceReader::consumed() const {
    // True once the input was handed out and no cache, finished or growing, can serve another
    // pass.
    return core_->consumed.load() && !cache_->hasCache() && !cache_->hasCacheInProgress();
}

bool StdinSourceReader::canResumeFrom(std::int64_t start) const {
    if (start < 0) return false;
    // The offset is not compared with the bytes cached so far, since a follower can wait for the
    // cache to grow to it.
    if (cache_->hasCache() || cache_->hasCacheInProgress()) return true;
    // A hand-off continues a broken transfer; a request from 0 is a new download, and taking
    // standard input over for it would cut the running one.
    if (!core_->window) return false;
    // Before the first pass, offset 0 is simply a normal start.
    if (start == 0) return !core_->consumed.load();
    std::lock_guard<std::mutex> lock(core_->streamMutex);
    return core_->window->canResumeFrom(static_cast<std::uint64_t>(start));
}

ChunkIterator StdinSourceReader::iterChunks(std::size_t chunkSize, std::int64_t start) {
    if (chunkSize == 0) throw ValueError("chunk size must be positive");
    if (start < 0) throw ValueError("Negative offset not supported");
    auto offset = static_cast<std::uint64_t>(start);
    std::lock_guard<std::mutex> road(core_->roadMutex);
    if (core_->consumed.load()) {
        // Offset 0 is kept out of the hand-off here as well, so a second full download fails below
        // instead of cutting off the running one.
        if (core_->window && offset > 0 && canResumeFrom(start))
            return std::make_unique<HandoffPass>(core_, offset, chunkSize);
        if (cache_->hasCache() || cache_->hasCacheInProgress())
            return std::make_unique<CachePass>(core_, offset, chunkSize, 0);
        throw RuntimeError("Stdin has already been consumed and caching failed");
    }
    if (start > 0) throw RuntimeError("Stdin does not support Range/offset resume (not seekable)");
    // From here on this input counts as taken, whatever becomes of the first pass. It must start
    // at 0, because earlier bytes could not be recovered afterwards.
    core_->consumed.store(true);
    std::uint64_t id = core_->claim();
    // If caching cannot start, the first pass still works without it, and readAndRecord() fills
    // the window if there is one.
    if (cache_->startCaching(CACHE_PREFIX, CACHE_SUFFIX))
        return std::make_unique<CachePass>(core_, 0, chunkSize, id);
    return std::make_unique<DirectPass>(core_, id, chunkSize);
}

void StdinSourceReader::abortPasses() {
    {
        std::lock_guard<std::mutex> lock(core_->streamMutex);
        // An earlier error is kept, and a stream that already reached its end gets none. The error
        // is stored before cancel(), so a pass arriving in between is refused instead of starting
        // a new read.
        if (!core_->error && !core_->eof)
            core_->error =
                std::make_exception_ptr(OSError("standard input closed: the share is ending"));
    }
    core_->streamCond.notify_all();
    core_->input->cancel();
    cache_->cleanup();
}

} // namespace pwk
