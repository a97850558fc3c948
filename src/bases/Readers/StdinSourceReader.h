#pragma once

// The program's standard input as a share's content. The first pass streams straight from it.
// In cache mode (the default) the bytes also go to a temporary cache file that later passes
// read, following it while it grows; if the writing pass stops early, the next pass that needs
// more takes over reading standard input. With the cache off, the most recent bytes stay in a
// hand-off window so one broken transfer can be continued by a new pass, which takes over the
// ownership of standard input.
//
// The road of a pass is chosen when iterChunks is called, so its errors arrive there.

#include <memory>
#include <string>

#include "bases/Readers/CachingMixin.h"
#include "bases/Readers/SourceReader.h"

namespace pwk {

// Where the bytes of "standard input" come from; tests inject their own.
class StdinInput {
public:
    virtual ~StdinInput() = default;
    // What is available now, up to `n` bytes, with at most one underlying read; 0 at the end.
    virtual std::size_t readSome(std::uint8_t* buffer, std::size_t n) = 0;
    // Makes a blocked readSome, and every later one, fail.
    virtual void cancel() {}
};

// Reads a file descriptor with read(2), retrying on EINTR; short pipe reads are passed on.
// cancel() wakes a read that waits for input.
std::shared_ptr<StdinInput> makeFdInput(int fd = 0);

class StdinSourceReader : public SourceReader, protected CachingMixin {
public:
    static constexpr const char* CACHE_PREFIX = "stdin_cache_";
    static constexpr const char* CACHE_SUFFIX = ".bin";

    // Reads READER_STDIN_HANDOFF_WINDOW_MB (whole MiB, default 32); a value that is not a whole
    // number fails with ValueError.
    explicit StdinSourceReader(const std::string& path = "-", const FileNameArg& fileName = {},
                               bool stdinCache = true, std::shared_ptr<StdinInput> input = nullptr);
    ~StdinSourceReader() override;

    std::string className() const override { return "StdinSourceReader"; }
    std::optional<std::uint64_t> size() const override;

    std::string _getDefaultFileName() const override;
    std::string directory() const override { return ""; }
    bool consumed() const override;
    std::optional<std::string> getMetadataHash() const override { return std::nullopt; }
    bool validateIntegrity(std::uint64_t, std::optional<double>,
                           const std::optional<std::string>& = std::nullopt,
                           bool = false) const override {
        return true;
    }

    // A cache (complete or being written) answers any offset; otherwise the hand-off window
    // decides, for offsets above 0 only: a new pass from 0 never takes standard input over.
    bool canResumeFrom(std::int64_t start) const override;
    ChunkIterator iterChunks(std::size_t chunkSize, std::int64_t start = 0) override;
    // Fails the passes waiting on standard input or on the cache, and removes the cache.
    void abortPasses() override;

    bool handoffEnabled() const;
    // The cache file's path while one exists.
    std::optional<std::string> cachedFile() const { return cache_->cachedFile(); }
    using CachingMixin::completeCacheFile;
    // Shorter follow-mode waits for tests.
    void setFollowTimeouts(double waitSeconds, double totalSeconds);

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::string defaultName_;
};

// Parses a whole number the way the settings are written by users: blanks around it and a sign
// allowed, digits with single "_" between them; ValueError otherwise.
std::int64_t parseWholeNumber(const std::string& text);

} // namespace pwk
