#pragma once

// The two kinds of pass over a folder archive and the state they share with their reader.
// Internal to the folder reader.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "bases/Readers/Types.h"

namespace pwk {

class CacheFile;
class CrcSidecar;
class FileSystem;
class SegmentIndex;

struct ZipReaderState {
    std::shared_ptr<const FileSystem> fileSystem;
    bool strict = true;
    bool flatRoot = false;
    std::shared_ptr<SourceReaderProgressReporter> progressReporter;

    // Store mode.
    std::shared_ptr<const SegmentIndex> index;
    std::shared_ptr<CrcSidecar> sidecar; // absent when the sidecar is off

    // Deflate mode: one pass at a time writes the cache; the size is known once it is whole.
    std::shared_ptr<CacheFile> cache;
    std::mutex cacheMutex;
    bool cacheWriterActive = false;
    std::atomic<std::int64_t> deflateSize{-1};
};

// Store mode: the archive from `start` up to `endExclusive` (its end when absent).
ChunkIterator makeStorePass(std::shared_ptr<ZipReaderState> state, std::size_t chunkSize,
                            std::uint64_t start, std::optional<std::uint64_t> endExclusive);

// Deflate mode: a fresh scan and one generated archive; `writesCache` makes this pass the one
// that fills the reader's cache.
ChunkIterator makeDeflatePass(std::shared_ptr<ZipReaderState> state, std::size_t chunkSize,
                              bool writesCache);

} // namespace pwk
