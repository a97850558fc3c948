/*
 * Lays out a ZIP archive of stored entries by arithmetic alone, so a byte offset can be mapped to
 * the record or file data it falls in without reading a file. One running offset passes through
 * the members, then the central directory, then the closing records, and each piece is recorded as
 * a segment before the offset moves past it. The lengths come from callbacks, which the store-mode
 * builder fills with the ZIP layout rules. Lookups by name and by offset then work on the finished
 * index, whose segments lie end to end in ascending order.
 */
#include "bases/Readers/SegmentIndex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "bases/Kernel/Errors.h"
#include "bases/Readers/ZipLayout.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

// Low byte first and always eight bytes, so the hash input is the same on any host: 258 gives 02
// 01 and six zero bytes.
void putLE(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Sizes and ranges of the archive are signed 64-bit on the wire and in every pass; a sum past
// that would wrap into a small archive of no use.
constexpr std::uint64_t MAX_ARCHIVE_SIZE = std::numeric_limits<std::int64_t>::max();

// An empty `arcname` stands for the archive's closing records.
void advance(std::uint64_t& offset, std::uint64_t length, const std::string& arcname) {
    // The subtraction cannot wrap, because offset starts at 0 and grows only through this check,
    // so it never passes the maximum. Testing offset + length instead could wrap and let an
    // oversized length through.
    if (length > MAX_ARCHIVE_SIZE - offset)
        throw PlainError(replaceAll(
            translateText("The folder is too large for one archive: its size passes 2^63 - 1 "
                          "bytes at {name}"),
            "{name}", arcname.empty() ? translateText("the end of the archive") : arcname));
    offset += length;
}

} // namespace

std::int64_t mtimeNanoseconds(double mtime) {
    double ns = mtime * 1e9;
    // NaN fails both range comparisons below and would reach the cast, where the result is
    // undefined.
    if (std::isnan(ns)) return 0;
    // 2^63 is exactly representable; anything at or beyond it would overflow the cast.
    if (ns >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (ns <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    // The cast drops any fraction of a nanosecond: 1.5 seconds gives 1500000000.
    return static_cast<std::int64_t>(ns);
}

std::string SegmentIndex::computeMetadataHash(const std::vector<RawEntry>& rawEntries) {
    std::vector<const RawEntry*> sorted;
    sorted.reserve(rawEntries.size());
    for (const auto& e : rawEntries)
        sorted.push_back(&e);
    // Sorting pointers leaves the caller's vector as it was. Entries with equal names keep their
    // given order, so that order still affects the hash.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const RawEntry* a, const RawEntry* b) { return a->arcname < b->arcname; });
    Bytes input;
    for (const RawEntry* e : sorted) {
        input.insert(input.end(), e->arcname.begin(), e->arcname.end());
        putLE(input, e->size);
        // An unknown time adds no bytes at all, which keeps it distinct from a known time of 0.
        if (e->mtime) putLE(input, static_cast<std::uint64_t>(mtimeNanoseconds(*e->mtime)));
    }
    return hexEncode(sha256(input));
}

std::shared_ptr<SegmentIndex> SegmentIndex::build(
    const std::vector<RawEntry>& rawEntries, const LocalHeaderLength& makeLocalFileHeaderLength,
    const DescriptorLength& makeDataDescriptorLength,
    const CentralHeaderLength& makeCentralDirHeaderLength, const Zip64Lengths& makeZip64Lengths) {
    std::shared_ptr<SegmentIndex> index(new SegmentIndex());
    index->metadataHash_ = computeMetadataHash(rawEntries);

    std::vector<std::shared_ptr<ManifestEntry>> entries;
    entries.reserve(rawEntries.size());
    auto& segments = index->segments_;
    segments.reserve(rawEntries.size() * 3 + 3);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < rawEntries.size(); ++i) {
        auto e = std::make_shared<ManifestEntry>();
        static_cast<RawEntry&>(*e) = rawEntries[i];
        e->index = i;
        e->arcnameBytes = e->arcname;
        // A directory takes no data space whatever size its raw entry carries, though the snapshot
        // hash still uses that raw size.
        std::uint64_t size = e->isDir ? 0 : e->size;
        e->lfhOffset = offset;
        e->lfhLength = makeLocalFileHeaderLength(*e, e->arcnameBytes, size, offset);
        // The segment must be pushed before the advance, while offset is still its start. With a
        // 40-byte header, 5 bytes of data and a 16-byte descriptor, a first member's segments
        // start at 0, 40 and 45, and the next member at 61.
        segments.push_back({SegmentType::LFH, offset, e->lfhLength, i});
        advance(offset, e->lfhLength, e->arcname);
        if (e->isDir) {
            // The CRC-32 of no data is 0, so it is known here without a read; the same holds for
            // empty files below.
            e->setCrc(0);
        } else {
            e->dataOffset = offset;
            e->dataLength = size;
            if (size > 0) segments.push_back({SegmentType::FILE_DATA, offset, size, i});
            advance(offset, size, e->arcname);
            e->descriptorOffset = offset;
            e->descriptorLength = makeDataDescriptorLength(size);
            // A descriptor with signature takes 24 bytes when its two sizes are 8 bytes wide and
            // 16 when they are 4, so the length alone tells the form.
            e->needsZip64Descriptor = e->descriptorLength == 24;
            segments.push_back({SegmentType::DESCRIPTOR, offset, e->descriptorLength, i});
            advance(offset, e->descriptorLength, e->arcname);
            if (size == 0) e->setCrc(0);
        }
        entries.push_back(std::move(e));
    }

    index->centralDirStart_ = offset;
    // A second loop, because the central directory follows the last member and each of its headers
    // depends on that member's final lfhOffset.
    for (auto& e : entries) {
        e->centralDirOffset = offset;
        e->centralDirLength = makeCentralDirHeaderLength(*e);
        segments.push_back({SegmentType::CENTRAL_DIR, offset, e->centralDirLength, e->index});
        advance(offset, e->centralDirLength, e->arcname);
    }
    index->centralDirSize_ = offset - index->centralDirStart_;

    // Asked for only now, since the need for Zip64 records depends on where the central directory
    // starts and ends.
    EndLengths end =
        makeZip64Lengths(entries, index->centralDirSize_, index->centralDirStart_, offset);
    if (end.zip64Record != 0) {
        index->zip64End_ = true;
        segments.push_back({SegmentType::ZIP64_EOCD, offset, end.zip64Record, std::nullopt});
        advance(offset, end.zip64Record, "");
        segments.push_back({SegmentType::ZIP64_LOCATOR, offset, end.zip64Locator, std::nullopt});
        advance(offset, end.zip64Locator, "");
    }
    segments.push_back({SegmentType::EOCD, offset, end.endRecord, std::nullopt});
    advance(offset, end.endRecord, "");
    index->totalSize_ = offset;

    index->entries_.reserve(entries.size());
    index->byName_.reserve(entries.size());
    for (auto& e : entries) {
        // Backslash splitting can make two members of one name; the later one answers, as a
        // map filled in archive order would.
        index->byName_[e->arcname] = e;
        // The move empties e, so it has to come after the name map has taken its copy of the
        // pointer.
        index->entries_.push_back(std::move(e));
    }
    return index;
}

std::shared_ptr<SegmentIndex> SegmentIndex::buildStore(const std::vector<RawEntry>& rawEntries) {
    auto localLength = [](const RawEntry&, const std::string& name, std::uint64_t, std::uint64_t) {
        return zip::localHeaderLength(name.size());
    };
    auto descriptorLength = [](std::uint64_t size) {
        // Stored data is not compressed, so the compressed and plain sizes are the same number.
        return zip::descriptorLength(zip::descriptorNeedsZip64(size, size));
    };
    auto centralLength = [](const ManifestEntry& e) {
        return zip::centralHeaderLength(e.arcnameBytes.size(), e.dataLength, e.dataLength,
                                        e.lfhOffset);
    };
    auto endLengths = [](const std::vector<std::shared_ptr<ManifestEntry>>& entries,
                         std::uint64_t cdSize, std::uint64_t cdStart, std::uint64_t cdEnd) {
        // One file at the size limit is passed on as a reason for Zip64 end records, even when the
        // counts and offsets are small.
        bool huge = std::any_of(entries.begin(), entries.end(), [](const auto& e) {
            return !e->isDir && zip::atLimit(e->dataLength);
        });
        EndLengths out;
        if (zip::needsZip64End(entries.size(), cdSize, cdStart, cdEnd, huge)) {
            out.zip64Record = 56;
            out.zip64Locator = 20;
        }
        return out;
    };
    return build(rawEntries, localLength, descriptorLength, centralLength, endLengths);
}

std::shared_ptr<const ManifestEntry> SegmentIndex::getEntry(const std::string& arcname) const {
    auto it = byName_.find(arcname);
    if (it == byName_.end()) throw NotFoundError("File not found in ZIP: " + arcname);
    return it->second;
}

// Binary search over half-open segments: with segments 0 to 40 and 40 to 45, offset 40 belongs to
// the second, and 42 lies 2 bytes into it. The returned segment pointer refers into this index, so
// the index must outlive it.
SegmentLocation SegmentIndex::locate(std::int64_t offset) const {
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= totalSize_)
        throw ValueError(fmt::format("Offset {} out of range [0, {})", offset, totalSize_));
    auto o = static_cast<std::uint64_t>(offset);
    std::size_t lo = 0, hi = segments_.size();
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        const Segment& s = segments_[mid];
        if (o < s.offset) {
            hi = mid;
        } else if (o >= s.offset + s.length) {
            lo = mid + 1;
        } else {
            SegmentLocation at;
            at.segment = &s;
            // Closing records belong to no member and leave the entry unset.
            if (s.entryIndex) at.entry = entries_[*s.entryIndex];
            at.offsetInSegment = o - s.offset;
            at.segmentIndex = mid;
            return at;
        }
    }
    throw RuntimeError(fmt::format("No segment found for offset {}", offset));
}

} // namespace pwk
