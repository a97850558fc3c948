#pragma once

// The one interface through which every transport reads a share's content: a file, standard
// input, or a folder or list of paths streamed as a ZIP archive.
//
//   auto reader = SourceReader::build("/data/film.mkv");
//   auto pass = reader->iterChunks(1 << 20, 4096);  // bytes from offset 4096
//   Bytes chunk;
//   while (pass->nextInto(chunk)) send(chunk);
//
// Every iterChunks call is an independent pass; passes may run on several threads at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bases/Readers/Types.h"

namespace pwk {

class ExcludeFilter;

class SourceReader {
public:
    virtual ~SourceReader() = default;
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // Where the content lives, in the reader's file-system namespace ("-" for standard input).
    const std::string& path() const { return path_; }
    const std::string& contentName() const { return contentName_; }
    const std::string& contentType() const { return contentType_; }
    // Total byte count; absent while still undetermined. Safe to read while a pass runs.
    virtual std::optional<std::uint64_t> size() const;
    bool supportsRange() const { return supportsRange_; }
    bool supportsUploadResume() const { return supportsUploadResume_; }

    // The class name, as error texts and serialisers show it.
    virtual std::string className() const { return "SourceReader"; }

    virtual std::string _getDefaultFileName() const;
    virtual std::string file() const { return contentName_; }
    virtual std::string directory() const;
    virtual bool consumed() const;
    virtual bool supportManifest() const { return false; }
    virtual bool supportFileAccess() const { return false; }

    using BuildPath = std::variant<std::string, std::vector<std::string>>;
    struct BuildOptions {
        FileNameArg fileName;
        std::optional<std::string> compression;
        std::shared_ptr<const ExcludeFilter> excludeFilter;
        std::shared_ptr<SourceReaderProgressReporter> progressReporter;
        bool stdinCache = true;
    };
    // The reader for "-" (standard input), a list of paths, a "vfs://" address or a local path.
    static std::shared_ptr<SourceReader> build(const BuildPath& path, BuildOptions options);
    static std::shared_ptr<SourceReader> build(const BuildPath& path) {
        return build(path, BuildOptions{});
    }

    // A new pass whose first byte is the byte at `start`.
    virtual ChunkIterator iterChunks(std::size_t chunkSize, std::int64_t start = 0);
    // A pass for a consumer that stops after byte `end` (inclusive): a reader that can end
    // there reads nothing past it; the others give iterChunks' pass, which the consumer cuts.
    virtual ChunkIterator iterRange(std::size_t chunkSize, std::int64_t start,
                                    std::optional<std::int64_t> end);
    virtual bool canResumeFrom(std::int64_t start) const;
    // The share is ending: passes that wait for input that may never come (a quiet standard
    // input, a cache still being written) fail at once, and later passes fail too.
    virtual void abortPasses() {}
    virtual bool validateIntegrity(std::uint64_t storedSize, std::optional<double> storedMtime,
                                   const std::optional<std::string>& storedHash = std::nullopt,
                                   bool raiseOnError = false) const;
    virtual std::optional<std::string> getMetadataHash() const;
    virtual std::shared_ptr<const ManifestEntry>
    getManifestEntry(const std::string& fileName) const;
    virtual ChunkIterator iterFileChunks(const std::string& fileName, std::size_t chunkSize,
                                         std::int64_t start = 0,
                                         std::optional<std::int64_t> end = std::nullopt);

protected:
    explicit SourceReader(std::string path) : path_(std::move(path)) {}

    // Settles contentName; a subclass calls it once its own state is ready for
    // _getDefaultFileName.
    void initContentName(const FileNameArg& fileName);
    void setSize(std::optional<std::uint64_t> size) {
        size_.store(size ? static_cast<std::int64_t>(*size) : -1);
    }

    std::string path_;
    std::string contentName_;
    std::string contentType_ = "application/octet-stream";
    bool supportsRange_ = false;
    bool supportsUploadResume_ = false;

private:
    std::atomic<std::int64_t> size_{-1};
};

// Python-style text of a number of seconds in messages ("300.0", "0.25").
std::string formatSeconds(double seconds);

} // namespace pwk
