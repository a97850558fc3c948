#include "bases/Readers/ZipLayout.h"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace pwk::zip {

namespace {

constexpr std::uint16_t VERSION_DEFAULT = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
constexpr std::uint16_t FLAGS_FILE = 0x0808; // sizes in a descriptor, UTF-8 name
constexpr std::uint16_t FLAGS_DIR = 0x0800;
// "Version made by" names Unix as the host in its upper byte: readers then take the names as
// they are (no DOS code-page conversion) and the modes from the external attributes.
constexpr std::uint16_t HOST_UNIX = 3 << 8;
constexpr std::uint32_t DOS_DIRECTORY = 0x10;
constexpr std::uint32_t DOS_ARCHIVE = 0x20;

void put16(Bytes& out, std::uint64_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Keeps each call within what the library's size type takes on every platform.
constexpr std::size_t CRC_CALL_MAX = std::size_t{1} << 30;

} // namespace

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
    // The carry-less multiplication kernels here run several times faster than zlib's table
    // CRC, and the sender computes one over every byte of a first download.
    while (n > 0) {
        std::size_t piece = std::min(n, CRC_CALL_MAX);
        crc = libdeflate_crc32(crc, data, piece);
        data += piece;
        n -= piece;
    }
    return crc;
}

namespace {

std::uint64_t capped(std::uint64_t v) { return atLimit(v) ? ZIP64_LIMIT : v; }

std::uint16_t flagsOf(const MemberRecord& m) { return m.isDir ? FLAGS_DIR : FLAGS_FILE; }

// Zero bytes are no deflate stream, so directories are stored whatever the mode.
std::uint16_t methodOf(const MemberRecord& m) { return m.isDir ? METHOD_STORE : m.method; }

void putName(Bytes& out, const std::string& name) {
    out.insert(out.end(), name.begin(), name.end());
}

} // namespace

DosDateTime dosDateTime(std::optional<double> mtime) {
    DosDateTime none;
    if (!mtime || !std::isfinite(*mtime) || *mtime <= 0) return none;
    // Beyond what time_t holds there is nothing to convert.
    if (*mtime >= 9.0e18) return none;
    auto t = static_cast<std::time_t>(*mtime);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return none;
    long year = static_cast<long>(tm.tm_year) + 1900;
    if (year < 1980) year = 1980;
    if (year > 2107) year = 2107;
    DosDateTime out;
    out.time = static_cast<std::uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2);
    out.date = static_cast<std::uint16_t>((year - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
    return out;
}

std::uint64_t localHeaderLength(std::size_t nameLength, bool zip64Extra) {
    return 30 + nameLength + (zip64Extra ? LOCAL_ZIP64_EXTRA : 0);
}

std::uint64_t descriptorLength(bool zip64) { return zip64 ? 24 : 16; }

std::uint64_t centralHeaderLength(std::size_t nameLength, std::uint64_t uncompressedSize,
                                  std::uint64_t compressedSize, std::uint64_t lfhOffset) {
    int values = (atLimit(uncompressedSize) ? 1 : 0) + (atLimit(compressedSize) ? 1 : 0) +
                 (atLimit(lfhOffset) ? 1 : 0);
    return 46 + nameLength + (values ? 4 + 8 * values : 0);
}

bool needsZip64End(std::uint64_t entryCount, std::uint64_t centralDirSize,
                   std::uint64_t centralDirStart, std::uint64_t centralDirEnd, bool hugeMember) {
    return entryCount > 65535 || atLimit(centralDirSize) || atLimit(centralDirStart) ||
           atLimit(centralDirEnd) || hugeMember;
}

void appendLocalHeader(Bytes& out, const MemberRecord& m) {
    put32(out, 0x04034b50);
    bool zip64 = m.localZip64Extra || atLimit(m.localSize) || atLimit(m.lfhOffset);
    put16(out, zip64 ? VERSION_ZIP64 : VERSION_DEFAULT);
    put16(out, flagsOf(m));
    put16(out, methodOf(m));
    put16(out, m.dos.time);
    put16(out, m.dos.date);
    put32(out, 0); // CRC and sizes follow in the descriptor
    put32(out, m.localZip64Extra ? ZIP64_LIMIT : 0);
    put32(out, m.localZip64Extra ? ZIP64_LIMIT : 0);
    put16(out, m.name.size());
    // A stored member never has an extra field, not even for ZIP64: the descriptor's form
    // follows from its size. A reader of a pipe that sizes descriptors by this header's extra
    // (bsdtar) extracts a stored member of 4 GiB or more whole and then complains about its size.
    put16(out, m.localZip64Extra ? LOCAL_ZIP64_EXTRA : 0);
    putName(out, m.name);
    if (m.localZip64Extra) {
        put16(out, 0x0001);
        put16(out, 16);
        put64(out, 0);
        put64(out, 0);
    }
}

void appendDescriptor(Bytes& out, std::uint32_t crc, std::uint64_t compressedSize,
                      std::uint64_t uncompressedSize, bool zip64) {
    put32(out, 0x08074b50);
    put32(out, crc);
    if (zip64) {
        put64(out, compressedSize);
        put64(out, uncompressedSize);
    } else {
        put32(out, compressedSize);
        put32(out, uncompressedSize);
    }
}

void appendCentralHeader(Bytes& out, const MemberRecord& m) {
    bool bigU = atLimit(m.uncompressedSize), bigC = atLimit(m.compressedSize),
         bigO = atLimit(m.lfhOffset);
    int values = (bigU ? 1 : 0) + (bigC ? 1 : 0) + (bigO ? 1 : 0);
    std::uint16_t version = values ? VERSION_ZIP64 : VERSION_DEFAULT;
    put32(out, 0x02014b50);
    put16(out, HOST_UNIX | version);
    put16(out, version);
    put16(out, flagsOf(m));
    put16(out, methodOf(m));
    put16(out, m.dos.time);
    put16(out, m.dos.date);
    put32(out, m.isDir ? 0 : m.crc);
    put32(out, capped(m.compressedSize));
    put32(out, capped(m.uncompressedSize));
    put16(out, m.name.size());
    put16(out, values ? 4 + 8 * values : 0);
    put16(out, 0); // comment
    put16(out, 0); // disk number start
    put16(out, 0); // internal attributes
    put32(out,
          m.isDir ? (UNIX_DIR_MODE << 16) | DOS_DIRECTORY : (UNIX_FILE_MODE << 16) | DOS_ARCHIVE);
    put32(out, capped(m.lfhOffset));
    putName(out, m.name);
    if (values) {
        put16(out, 0x0001);
        put16(out, 8 * values);
        if (bigU) put64(out, m.uncompressedSize);
        if (bigC) put64(out, m.compressedSize);
        if (bigO) put64(out, m.lfhOffset);
    }
}

void appendZip64EndRecord(Bytes& out, std::uint64_t entryCount, std::uint64_t centralDirStart,
                          std::uint64_t centralDirSize) {
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, VERSION_ZIP64);
    put16(out, VERSION_ZIP64);
    put32(out, 0);
    put32(out, 0);
    put64(out, entryCount);
    put64(out, entryCount);
    put64(out, centralDirSize);
    put64(out, centralDirStart);
}

void appendZip64Locator(Bytes& out, std::uint64_t zip64RecordOffset) {
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, zip64RecordOffset);
    put32(out, 1);
}

void appendEndRecord(Bytes& out, std::uint64_t entryCount, std::uint64_t centralDirStart,
                     std::uint64_t centralDirSize) {
    std::uint64_t count = entryCount > 65535 ? 65535 : entryCount;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, capped(centralDirSize));
    put32(out, capped(centralDirStart));
    put16(out, 0);
}

} // namespace pwk::zip
