/*
 * Serves a single file as chunks from a given offset and detects whether it has changed.
 * iterChunks() picks one of two passes: PlainPass reads up to the size noted at construction,
 * while FollowPass reads a file still being written and takes its end, errors and wake-ups from
 * the shared GrowingFileState. That state's mutex guards the writer's progress, but the file
 * itself is read without it. The metadata hash covers name, size and time, not the content, so
 * checking it needs no read of the file.
 */
#include "bases/Readers/FileSourceReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fmt/format.h>

#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

void checkStart(std::int64_t start) {
    if (start < 0) throw ValueError("Negative offset not supported");
}

// Reads [start, limit) of a file through its file system.
class PlainPass : public ChunkStream {
public:
    PlainPass(std::unique_ptr<InputStream> in, std::size_t chunkSize, std::uint64_t start,
              std::uint64_t limit)
        : in_(std::move(in)), chunkSize_(chunkSize), pos_(start), limit_(limit) {
        // A start at or past the limit needs no seek, because the first read call ends the pass:
        // with 100 bytes and start 100 nothing is read.
        if (start > 0 && start < limit) in_->seek(start);
    }

    bool nextInto(Bytes& chunk) override {
        if (!in_ || pos_ >= limit_) return finish();
        // Bytes added after the size was taken lie beyond limit_ and are not read.
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, limit_ - pos_));
        chunk.resize(want);
        std::size_t got = in_->read(chunk.data(), want);
        if (got == 0) return finish(); // the file shrank
        chunk.resize(got);
        pos_ += got;
        return true;
    }

    std::size_t readInto(std::span<std::uint8_t> room) override {
        if (!in_ || pos_ >= limit_) {
            finish();
            return 0;
        }
        // Reads straight into the caller's memory. It shares pos_ with nextInto(), so the two can
        // be mixed within a pass.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({chunkSize_, limit_ - pos_, room.size()}));
        const std::size_t got = in_->read(room.data(), want);
        if (got == 0) { // the file shrank
            finish();
            return 0;
        }
        pos_ += got;
        return got;
    }

private:
    bool finish() {
        // Closes the stream as soon as the end is known, and the null pointer makes later calls
        // end at once.
        in_.reset();
        return false;
    }

    std::unique_ptr<InputStream> in_;
    std::size_t chunkSize_;
    std::uint64_t pos_;
    std::uint64_t limit_;
};

// Reads a file another thread is writing, up to the writer's end.
class FollowPass : public ChunkStream {
public:
    FollowPass(std::string path, std::shared_ptr<GrowingFileState> state, std::size_t chunkSize,
               std::uint64_t start, double waitTimeout, double totalTimeout)
        : path_(std::move(path)), state_(std::move(state)), chunkSize_(chunkSize), pos_(start),
          start_(start), wait_(seconds(waitTimeout)), total_(seconds(totalTimeout)),
          totalSeconds_(totalTimeout) {}

    ~FollowPass() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool nextInto(Bytes& chunk) override {
        if (ended_) return false;
        // Opened at the first read, so creating the pass does not wait for the writer.
        if (fd_ < 0) openAt();
        chunk.resize(chunkSize_);
        while (true) {
            // Tried before the state is looked at, so data already on disk is delivered without
            // taking the lock, even if the writer has failed since.
            ssize_t r = ::pread(fd_, chunk.data(), chunkSize_, static_cast<off_t>(pos_));
            if (r < 0) {
                if (errno == EINTR) continue;
                throwOSError(errno, path_);
            }
            if (r > 0) {
                chunk.resize(static_cast<std::size_t>(r));
                pos_ += static_cast<std::uint64_t>(r);
                // Fresh data restarts the time allowed, so the timeout limits silence and not the
                // length of the whole pass.
                deadline_ = Clock::now() + total_;
                return true;
            }
            std::unique_lock<std::mutex> lock(state_->mutex);
            if (state_->error) throwCacheWritingFailed(*state_);
            // `done` alone is not enough, as the writer may add bytes between the read and this
            // lock. At position 4096 with 5000 written the loop goes round again and fetches the
            // last 904.
            if (state_->done && pos_ >= state_->written) {
                ended_ = true;
                ::close(fd_);
                fd_ = -1;
                return false;
            }
            auto now = Clock::now();
            if (now >= deadline_)
                throw TimeoutError(fmt::format(
                    "Follow mode timeout: no new data for {}s, read {} bytes, written {} bytes",
                    formatSeconds(totalSeconds_), pos_, state_->written));
            // Waits in slices of at most wait_, cut to the time left, so the file is read again
            // even without a notification.
            state_->cond.wait_for(lock, std::min(wait_, deadline_ - now));
        }
    }

private:
    void openAt() {
        // For a start inside data not yet written, waits until the writer reaches it. If the
        // writer ends earlier, say at 300 bytes for start 500, the file is still opened and
        // nextInto() then reports the end.
        if (start_ > 0) {
            auto deadline = Clock::now() + total_;
            std::unique_lock<std::mutex> lock(state_->mutex);
            while (true) {
                if (state_->error) throwCacheWritingFailed(*state_);
                if (state_->written >= start_ || state_->done) break;
                auto now = Clock::now();
                if (now >= deadline)
                    throw TimeoutError(fmt::format(
                        "Follow mode timeout: waited {}s for offset {}, only {} bytes available",
                        formatSeconds(totalSeconds_), start_, state_->written));
                state_->cond.wait_for(lock, std::min(wait_, deadline - now));
            }
        }
        deadline_ = Clock::now() + total_;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throwOSError(errno, path_);
    }

    std::string path_;
    std::shared_ptr<GrowingFileState> state_;
    std::size_t chunkSize_;
    std::uint64_t pos_;
    std::uint64_t start_;
    Clock::duration wait_;
    Clock::duration total_;
    double totalSeconds_;
    Clock::time_point deadline_{};
    int fd_ = -1;
    bool ended_ = false;
};

std::shared_ptr<const FileSystem> defaultFileSystem(const std::string& path) {
    auto cut = path.find_last_of('/');
    // "a/b.txt" gives "a", and a bare "b.txt" gives ".". For "/b.txt" the slash is at 0 and the
    // substring empty, hence the root case below.
    std::string dir = cut == std::string::npos ? "." : path.substr(0, cut);
    if (cut == 0) dir = "/";
    return std::make_shared<LocalFileSystem>(dir);
}

} // namespace

void throwCacheWritingFailed(const GrowingFileState& state) {
    std::string message = "Cache writing failed: " + state.errorText;
    try {
        // state.error must be set. Rethrowing makes it the current exception, which
        // throw_with_nested() needs to attach the writer's own error as the cause.
        std::rethrow_exception(state.error);
    } catch (...) {
        std::throw_with_nested(RuntimeError(message));
    }
}

std::string metadataHash(const std::string& baseName, std::uint64_t size,
                         std::optional<double> mtime) {
    std::uint8_t buf[16];
    // A missing time counts as 0, and 1.5 seconds become 1500000000 nanoseconds.
    std::int64_t ns = mtime ? static_cast<std::int64_t>(*mtime * 1e9) : 0;
    // Bytes go in lowest first whatever the machine, so the hash is the same everywhere: size 258
    // starts with 2, 1 and then zeros.
    for (int i = 0; i < 8; ++i)
        buf[i] = static_cast<std::uint8_t>(size >> (8 * i));
    auto uns = static_cast<std::uint64_t>(ns);
    for (int i = 0; i < 8; ++i)
        buf[8 + i] = static_cast<std::uint8_t>(uns >> (8 * i));
    Bytes input(baseName.begin(), baseName.end());
    input.insert(input.end(), buf, buf + sizeof buf);
    return hexEncode(sha256(input));
}

FileSourceReader::FileSourceReader(const std::string& path, const FileNameArg& fileName,
                                   std::shared_ptr<const FileSystem> fileSystem, bool follow,
                                   std::shared_ptr<GrowingFileState> growState)
    : SourceReader(path), fileSystem_(fileSystem ? std::move(fileSystem) : defaultFileSystem(path)),
      follow_(follow), growState_(std::move(growState)) {
    if (!fileSystem_->isFile(path)) throw ValueError("Not a file: " + path);
    initContentName(fileName);
    contentType_ = "application/octet-stream";
    // Noted once here; PlainPass later uses it as its limit.
    setSize(fileSystem_->getSize(path));
    supportsRange_ = true;
    supportsUploadResume_ = true;
}

std::string FileSourceReader::_getDefaultFileName() const { return fileSystem_->rootName(); }

std::string FileSourceReader::directory() const { return fileSystem_->dirName(path_); }

ChunkIterator FileSourceReader::iterChunks(std::size_t chunkSize, std::int64_t start) {
    checkStart(start);
    if (chunkSize == 0) throw ValueError("chunk size must be positive");
    auto s = static_cast<std::uint64_t>(start);
    // Following needs both the flag and a state to follow; with one missing the file is read as it
    // stands.
    if (follow_ && growState_)
        return std::make_unique<FollowPass>(path_, growState_, chunkSize, s, waitTimeout_,
                                            totalTimeout_);
    return std::make_unique<PlainPass>(fileSystem_->open(path_), chunkSize, s, size().value_or(0));
}

std::optional<std::string> FileSourceReader::getMetadataHash() const {
    if (!fileSystem_->exists(path_)) return std::nullopt;
    Stat st = fileSystem_->stat(path_);
    return metadataHash(fileSystem_->baseName(path_), st.size, st.mtime);
}

bool FileSourceReader::validateIntegrity(std::uint64_t storedSize,
                                         std::optional<double> storedMtime,
                                         const std::optional<std::string>& storedHash,
                                         bool raiseOnError) const {
    auto fail = [&](const std::string& message) {
        if (raiseOnError) throw RuntimeError(message);
        return false;
    };
    if (!fileSystem_->exists(path_)) return fail("File no longer exists: " + path_);
    // A stored hash decides alone, and the size and time passed in are then ignored. An empty one
    // counts as absent.
    if (storedHash && !storedHash->empty()) {
        // If the file vanishes after the check above, there is no hash to compare, which counts as
        // modified.
        if (getMetadataHash() != *storedHash) return fail("File modified: " + path_);
        return true;
    }
    Stat st = fileSystem_->stat(path_);
    if (st.size != storedSize) return fail("File size changed: " + path_);
    // The times must match exactly, and a missing time matches only a missing one.
    if (st.mtime != storedMtime) return fail("File modified: " + path_);
    return true;
}

} // namespace pwk
