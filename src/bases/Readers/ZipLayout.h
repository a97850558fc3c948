#pragma once

// The byte layout of the streamed folder archive: how long each record is and what it holds.
// Every record is produced anew from an entry whenever a pass needs it, so these functions are
// pure. All integers are little-endian; any value at or above ZIP64_LIMIT needs the ZIP64 forms.
//
//   Bytes out;
//   zip::MemberRecord m{"docs/a.txt", false, zip::METHOD_STORE, dos, crc, 5, 5, 0, 5};
//   zip::appendLocalHeader(out, m);

#include <cstdint>
#include <optional>
#include <string>

#include "bases/Kernel/Value.h"

namespace pwk::zip {

inline constexpr std::uint64_t ZIP64_LIMIT = 0xFFFFFFFFu;
// The longest name a header's 2-byte name length holds.
inline constexpr std::size_t NAME_LIMIT = 65535;
inline constexpr std::uint16_t METHOD_STORE = 0;
inline constexpr std::uint16_t METHOD_DEFLATE = 8;
// The modes every member carries in its external attributes, whatever the sender's own bits.
inline constexpr std::uint32_t UNIX_FILE_MODE = 0100644;
inline constexpr std::uint32_t UNIX_DIR_MODE = 040755;

inline bool atLimit(std::uint64_t value) { return value >= ZIP64_LIMIT; }

// Continues the CRC-32 (the polynomial of ZIP and zlib) `crc` over `n` more bytes; start at 0.
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t n);

struct DosDateTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0x21;
};

// The DOS time and date of a modification time in the local time zone. Absent, non-positive
// and unconvertible times give 1 January 1980; years are clamped to 1980..2107.
DosDateTime dosDateTime(std::optional<double> mtime);

// What the headers of one member say. `localSize` is the size the local header's version
// test looks at: the file's size in store mode, 0 in deflate mode (sizes are not known yet).
// `localZip64Extra` gives the local header a ZIP64 extra field (deflate mode only, for a file
// of 4 GiB or more): a reader of a pipe takes the descriptor's 8-byte sizes only after one, and
// would otherwise lose the members that follow. Without it the local header has no extra field;
// the sizes follow in the descriptor.
struct MemberRecord {
    std::string name;
    bool isDir = false;
    std::uint16_t method = METHOD_STORE;
    DosDateTime dos;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t lfhOffset = 0;
    std::uint64_t localSize = 0;
    bool localZip64Extra = false;
};

// Length of the local ZIP64 extra field: tag, size and two zero 8-byte sizes.
inline constexpr std::uint64_t LOCAL_ZIP64_EXTRA = 20;

std::uint64_t localHeaderLength(std::size_t nameLength, bool zip64Extra = false);
// Whether a descriptor needs 8-byte sizes.
inline bool descriptorNeedsZip64(std::uint64_t compressedSize, std::uint64_t uncompressedSize) {
    return atLimit(compressedSize) || atLimit(uncompressedSize);
}
std::uint64_t descriptorLength(bool zip64);
std::uint64_t centralHeaderLength(std::size_t nameLength, std::uint64_t uncompressedSize,
                                  std::uint64_t compressedSize, std::uint64_t lfhOffset);
// Whether the end records need their ZIP64 forms; `hugeMember` is the store-mode test on
// single files' sizes.
bool needsZip64End(std::uint64_t entryCount, std::uint64_t centralDirSize,
                   std::uint64_t centralDirStart, std::uint64_t centralDirEnd, bool hugeMember);

void appendLocalHeader(Bytes& out, const MemberRecord& m);
void appendDescriptor(Bytes& out, std::uint32_t crc, std::uint64_t compressedSize,
                      std::uint64_t uncompressedSize, bool zip64);
void appendCentralHeader(Bytes& out, const MemberRecord& m);
void appendZip64EndRecord(Bytes& out, std::uint64_t entryCount, std::uint64_t centralDirStart,
                          std::uint64_t centralDirSize);
void appendZip64Locator(Bytes& out, std::uint64_t zip64RecordOffset);
void appendEndRecord(Bytes& out, std::uint64_t entryCount, std::uint64_t centralDirStart,
                     std::uint64_t centralDirSize);

} // namespace pwk::zip
