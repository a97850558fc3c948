#pragma once

// Where every byte of a stored folder archive lies, worked out from the entries alone (no file
// is read): the members' records, the segments that tile the archive, its total size and the
// snapshot hash.
//
//   auto index = SegmentIndex::buildStore(rawEntries);
//   SegmentLocation at = index->locate(offset);   // which piece, and how far into it

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bases/Readers/Types.h"

namespace pwk {

class SegmentIndex {
public:
    static constexpr std::uint64_t ZIP64_LIMIT = 0xFFFFFFFFu;

    // (raw entry, UTF-8 name, size, offset) -> local header length.
    using LocalHeaderLength = std::function<std::uint64_t(const RawEntry&, const std::string&,
                                                          std::uint64_t, std::uint64_t)>;
    using DescriptorLength = std::function<std::uint64_t(std::uint64_t)>;
    using CentralHeaderLength = std::function<std::uint64_t(const ManifestEntry&)>;
    struct EndLengths {
        std::uint64_t zip64Record = 0;
        std::uint64_t zip64Locator = 0;
        std::uint64_t endRecord = 22;
    };
    // (entries, central directory size, its start, the offset at its end) -> end lengths.
    using Zip64Lengths =
        std::function<EndLengths(const std::vector<std::shared_ptr<ManifestEntry>>&, std::uint64_t,
                                 std::uint64_t, std::uint64_t)>;

    // `rawEntries` must already be in archive order.
    static std::shared_ptr<SegmentIndex>
    build(const std::vector<RawEntry>& rawEntries,
          const LocalHeaderLength& makeLocalFileHeaderLength,
          const DescriptorLength& makeDataDescriptorLength,
          const CentralHeaderLength& makeCentralDirHeaderLength,
          const Zip64Lengths& makeZip64Lengths);
    // The index under the store-mode layout rules.
    static std::shared_ptr<SegmentIndex> buildStore(const std::vector<RawEntry>& rawEntries);

    // Lowercase hex SHA-256 over the entries sorted by name: name, size and, when known, the
    // modification time in nanoseconds.
    static std::string computeMetadataHash(const std::vector<RawEntry>& rawEntries);

    const std::vector<std::shared_ptr<const ManifestEntry>>& entries() const { return entries_; }
    const std::vector<Segment>& segments() const { return segments_; }
    std::uint64_t totalSize() const { return totalSize_; }
    std::uint64_t centralDirStart() const { return centralDirStart_; }
    std::uint64_t centralDirSize() const { return centralDirSize_; }
    const std::string& metadataHash() const { return metadataHash_; }
    bool hasZip64End() const { return zip64End_; }

    // NotFoundError "File not found in ZIP: {arcname}" for a name not in the archive.
    std::shared_ptr<const ManifestEntry> getEntry(const std::string& arcname) const;
    // ValueError "Offset {offset} out of range [0, {totalSize})" outside the archive.
    SegmentLocation locate(std::int64_t offset) const;

private:
    SegmentIndex() = default;

    std::vector<std::shared_ptr<const ManifestEntry>> entries_;
    std::vector<Segment> segments_;
    std::uint64_t totalSize_ = 0;
    std::uint64_t centralDirStart_ = 0;
    std::uint64_t centralDirSize_ = 0;
    std::string metadataHash_;
    bool zip64End_ = false;
    std::unordered_map<std::string, std::shared_ptr<const ManifestEntry>> byName_;
};

// The signed 64-bit nanosecond form of a modification time used in snapshot hashes, saturated
// at the ends of the range instead of overflowing (times past the year 2262).
std::int64_t mtimeNanoseconds(double mtime);

} // namespace pwk
