#pragma once

// A folder (local, remote, or the virtual folder of a list of paths) as one ZIP archive,
// generated while it streams and never stored whole.
//
//   ZipDirSourceReader reader("/data/photos");            // store mode: size known now
//   auto pass = reader.iterChunks(1 << 20, *reader.size() - 22);  // the end record
//
// Store mode scans once at construction, so every offset can be produced again (ranges,
// resumed transfers, member access); a file that changed since the scan stops the pass.
// Deflate mode compresses the members; its size is known after one complete pass, which is
// cached in the temporary folder and replayed by later passes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/Readers/CachingMixin.h"
#include "bases/Readers/SourceReader.h"

namespace pwk {

class CrcSidecar;
class FileSystem;
class SegmentIndex;

// What the passes of one reader share; passes keep it alive past the reader.
struct ZipReaderState;

class ZipDirSourceReader : public CachingMixin, public SourceReader {
public:
    explicit ZipDirSourceReader(
        const std::string& path, const FileNameArg& fileName = {},
        const std::string& compression = "store", std::optional<bool> strictMode = std::nullopt,
        std::shared_ptr<const FileSystem> fileSystem = nullptr, bool flatRoot = false,
        std::shared_ptr<SourceReaderProgressReporter> progressReporter = nullptr);
    ~ZipDirSourceReader() override;

    std::string className() const override { return "ZipDirSourceReader"; }
    const std::string& compression() const { return compression_; }
    bool strictMode() const;
    bool flatRoot() const { return flatRoot_; }
    const std::shared_ptr<const FileSystem>& fileSystem() const { return fileSystem_; }
    // Where the CRC sidecar is kept; absent when it is off or in deflate mode.
    std::optional<std::string> sidecarPath() const;

    // Store mode: the exact archive size. Deflate mode: absent until a complete cached pass.
    std::optional<std::uint64_t> size() const override;
    std::string _getDefaultFileName() const override;
    std::string file() const override;
    std::string directory() const override;
    bool consumed() const override { return false; }
    bool supportManifest() const override { return true; }
    bool supportFileAccess() const override { return true; }

    // The member records in archive order; empty in deflate mode.
    const std::vector<std::shared_ptr<const ManifestEntry>>& manifest() const;
    std::shared_ptr<const ManifestEntry>
    getManifestEntry(const std::string& arcname) const override;
    // Bytes `start` to `end` (inclusive, offsets within the member) of one member.
    ChunkIterator iterFileChunks(const std::string& arcname, std::size_t chunkSize,
                                 std::int64_t start = 0,
                                 std::optional<std::int64_t> end = std::nullopt) override;

    ChunkIterator iterChunks(std::size_t chunkSize, std::int64_t start = 0) override;
    // In store mode a pass that ends after byte `end` (inclusive): nothing past it is read or
    // worked out. A deflate pass cannot stop early and is the whole iterChunks pass.
    ChunkIterator iterRange(std::size_t chunkSize, std::int64_t start,
                            std::optional<std::int64_t> end) override;

    std::optional<std::string> getMetadataHash() const override;
    bool validateIntegrity(std::uint64_t storedSize, std::optional<double> storedMtime,
                           const std::optional<std::string>& storedHash = std::nullopt,
                           bool raiseOnError = false) const override;

    // The process-wide store of built indexes, reused by readers of an unchanged folder.
    static void clearCache(const std::optional<std::string>& path = std::nullopt);
    struct CacheStats {
        std::size_t size = 0;
        std::vector<std::string> paths;
    };
    static CacheStats getCacheStats();

private:
    void constructStore(const std::shared_ptr<SourceReaderProgressReporter>& progressReporter);
    ChunkIterator storePass(std::size_t chunkSize, std::uint64_t start,
                            std::optional<std::uint64_t> endExclusive);
    ChunkIterator deflatePass(std::size_t chunkSize);

    std::shared_ptr<const FileSystem> fileSystem_;
    std::string compression_;
    bool flatRoot_;
    std::shared_ptr<ZipReaderState> state_;
    std::vector<std::shared_ptr<const ManifestEntry>> noEntries_;
};

} // namespace pwk
