#pragma once

// Small types shared by the source readers: the chunk stream of one pass, the progress
// callbacks, the name argument and the readers' own errors.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "bases/FileSystems/Types.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

namespace pwk {

// One member of a folder archive as the scan finds it. `path` is the operating-system path
// (absent for a remote file), `fsPath` the path in the file system's namespace (files only),
// `mtime` absent for directories and for files whose status could not be read. `identity` is
// the file the scan found (local files only): passes read that file and no other.
struct RawEntry {
    std::optional<std::string> path;
    std::optional<std::string> fsPath;
    std::string arcname;
    bool isDir = false;
    std::uint64_t size = 0;
    std::optional<double> mtime;
    std::optional<FileIdentity> identity;
};

// A member placed in the archive: the folder manifest record. Offsets are absolute in the
// archive. The CRC-32 is learnt while passes run, so it is the one field that changes after
// the layout is built; any pass may store it.
struct ManifestEntry : RawEntry {
    std::size_t index = 0;
    std::string arcnameBytes; // the UTF-8 name as stored
    std::uint64_t lfhOffset = 0;
    std::uint64_t lfhLength = 0;
    std::optional<std::uint64_t> dataOffset; // absent for directories
    std::uint64_t dataLength = 0;
    std::optional<std::uint64_t> descriptorOffset;
    std::uint64_t descriptorLength = 0;
    bool needsZip64Descriptor = false;
    std::uint64_t centralDirOffset = 0;
    std::uint64_t centralDirLength = 0;

    ManifestEntry() = default;
    ManifestEntry(const ManifestEntry& other) : RawEntry(other) { copyLayout(other); }
    ManifestEntry& operator=(const ManifestEntry& other) {
        RawEntry::operator=(other);
        copyLayout(other);
        return *this;
    }

    std::optional<std::uint32_t> crc() const {
        std::int64_t v = crc_.load(std::memory_order_acquire);
        if (v < 0) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    void setCrc(std::uint32_t value) const { crc_.store(value, std::memory_order_release); }

private:
    void copyLayout(const ManifestEntry& o) {
        index = o.index;
        arcnameBytes = o.arcnameBytes;
        lfhOffset = o.lfhOffset;
        lfhLength = o.lfhLength;
        dataOffset = o.dataOffset;
        dataLength = o.dataLength;
        descriptorOffset = o.descriptorOffset;
        descriptorLength = o.descriptorLength;
        needsZip64Descriptor = o.needsZip64Descriptor;
        centralDirOffset = o.centralDirOffset;
        centralDirLength = o.centralDirLength;
        crc_.store(o.crc_.load());
    }

    mutable std::atomic<std::int64_t> crc_{-1}; // -1 while unknown
};

// The kinds of pieces a folder archive is made of, in the order they first appear.
enum class SegmentType { LFH, FILE_DATA, DESCRIPTOR, CENTRAL_DIR, ZIP64_EOCD, ZIP64_LOCATOR, EOCD };

// One contiguous piece of the archive; `entryIndex` is absent for the three end records.
struct Segment {
    SegmentType type = SegmentType::EOCD;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<std::size_t> entryIndex;
};

// Where an archive offset falls.
struct SegmentLocation {
    const Segment* segment = nullptr;
    std::shared_ptr<const ManifestEntry> entry; // absent for end records
    std::uint64_t offsetInSegment = 0;
    std::size_t segmentIndex = 0;
};

// One pass over a reader's bytes, pulled by the consumer. Each chunk is non-empty and holds at
// most the chunk size the pass was made with. Destroying the stream before its end means the
// consumer stopped: file handles close and nothing is thrown. A stream may be moved between
// threads between two pulls, but is used by one thread at a time.
class ChunkStream {
public:
    virtual ~ChunkStream() = default;
    // Fills `chunk` (its capacity is reused) and returns true, or returns false at the end.
    virtual bool nextInto(Bytes& chunk) = 0;
    // Fills the front of `room`, which holds at least the pass's chunk size, with the next
    // chunk and returns its length, or 0 at the end. A pass that reads a file reads straight
    // into `room`; the others make their chunk as nextInto does and copy it.
    virtual std::size_t readInto(std::span<std::uint8_t> room);
    // The next chunk, or absent at the end.
    std::optional<Bytes> next() {
        Bytes chunk;
        if (!nextInto(chunk)) return std::nullopt;
        return chunk;
    }

private:
    Bytes copied_; // readInto's chunk where the pass has no reading of its own
};
using ChunkIterator = std::unique_ptr<ChunkStream>;

// The content name a reader is given: absent (the reader's default), a text, or a function
// called exactly once while the reader is made.
using FileNameArg = std::variant<std::monostate, std::string, std::function<std::string()>>;

// Callbacks through which a reader reports preparatory work (the folder scan) to its creator.
// Every callback has an empty default, so an implementer overrides any subset.
class SourceReaderProgressReporter {
public:
    virtual ~SourceReaderProgressReporter() = default;
    virtual void start(const std::string& operation, std::optional<std::int64_t> total,
                       const std::string& unit = "items") {}
    virtual void advance(std::int64_t amount = 1,
                         std::optional<std::int64_t> processedBytes = std::nullopt) {}
    virtual void finish() {}
};

// Raised in a standard-input pass that lost the stream to a newer (hand-off) pass.
class StdinHandoffTakenOver : public RuntimeError {
public:
    StdinHandoffTakenOver()
        : RuntimeError("stdin stream ownership was transferred to HTTP fallback") {}
};

} // namespace pwk
