#pragma once

// One regular file as a share's content, read through a FileSystem. In follow mode it reads a
// cache file that another pass is still writing, waiting at its end for more.

#include <memory>
#include <optional>
#include <string>

#include "bases/Readers/GrowingFileState.h"
#include "bases/Readers/SourceReader.h"

namespace pwk {

class FileSystem;

class FileSourceReader : public SourceReader {
public:
    static constexpr double FOLLOW_WAIT_TIMEOUT = 30.0;   // longest single wait
    static constexpr double FOLLOW_TOTAL_TIMEOUT = 300.0; // longest time without new data

    // Throws ValueError "Not a file: {path}" unless `path` is a regular file. Without a file
    // system, a local one rooted at the directory part of `path` is made.
    explicit FileSourceReader(const std::string& path, const FileNameArg& fileName = {},
                              std::shared_ptr<const FileSystem> fileSystem = nullptr,
                              bool follow = false,
                              std::shared_ptr<GrowingFileState> growState = nullptr);

    std::string className() const override { return "FileSourceReader"; }
    const std::shared_ptr<const FileSystem>& fileSystem() const { return fileSystem_; }
    // Reads a cache that another pass is still writing.
    bool follows() const { return follow_; }

    std::string _getDefaultFileName() const override;
    std::string directory() const override;
    bool consumed() const override { return false; }

    // A plain pass stops at the size taken at construction, even if the file has grown; a
    // follow pass reads on to the writer's end.
    ChunkIterator iterChunks(std::size_t chunkSize, std::int64_t start = 0) override;
    // SHA-256 of base name, size and modification time; absent when the file is gone.
    std::optional<std::string> getMetadataHash() const override;
    bool validateIntegrity(std::uint64_t storedSize, std::optional<double> storedMtime,
                           const std::optional<std::string>& storedHash = std::nullopt,
                           bool raiseOnError = false) const override;

    // Shorter waits for tests.
    void setFollowTimeouts(double waitSeconds, double totalSeconds) {
        waitTimeout_ = waitSeconds;
        totalTimeout_ = totalSeconds;
    }

private:
    std::shared_ptr<const FileSystem> fileSystem_;
    bool follow_;
    std::shared_ptr<GrowingFileState> growState_;
    double waitTimeout_ = FOLLOW_WAIT_TIMEOUT;
    double totalTimeout_ = FOLLOW_TOTAL_TIMEOUT;
};

// The follow-mode failure "Cache writing failed: {error}", with the writer's error nested.
[[noreturn]] void throwCacheWritingFailed(const GrowingFileState& state);

// Metadata hash of a name, size and modification time, as lowercase hex.
std::string metadataHash(const std::string& baseName, std::uint64_t size,
                         std::optional<double> mtime);

} // namespace pwk
