#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "ReaderTestUtil.h"
#include "ZipTestUtil.h"
#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/CrcSidecar.h"
#include "bases/Readers/SegmentIndex.h"
#include "bases/Readers/ZipDirSourceReader.h"
#include "bases/Readers/ZipLayout.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {
namespace {

using test::drain;
using test::errorOf;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t CHUNK = 4096;

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

Bytes fullPass(ZipDirSourceReader& r, std::size_t chunk = CHUNK) {
    auto pass = r.iterChunks(chunk, 0);
    return drain(*pass, chunk);
}

// Keeps the sidecars of a test in its own folder.
struct SidecarDir {
    TempDir dir;
    ScopedEnv env{"READER_CRC_MANIFEST_DIR", dir.path()};
};

// docs/a.txt (5 bytes) and the empty folder docs/sub.
std::string workedExample(TempDir& t) {
    t.write("docs/a.txt", "hello");
    fs::create_directories(t / "docs/sub");
    return t / "docs";
}

TEST(ZipDirSourceReaderTest, WorkedExampleRecordsSitWhereTheLayoutSaysFieldByField) {
    SidecarDir side;
    TempDir t;
    ZipDirSourceReader reader(workedExample(t));
    ASSERT_EQ(reader.size(), 233u);
    EXPECT_EQ(reader.contentName(), "docs.zip");
    const auto& m = reader.manifest();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0]->arcname, "docs/a.txt");
    EXPECT_EQ(m[0]->lfhOffset, 0u);
    EXPECT_EQ(m[0]->lfhLength, 40u);
    EXPECT_EQ(m[0]->dataOffset, 40u);
    EXPECT_EQ(m[0]->descriptorOffset, 45u);
    EXPECT_EQ(m[0]->descriptorLength, 16u);
    EXPECT_EQ(m[1]->arcname, "docs/sub/");
    EXPECT_EQ(m[1]->lfhOffset, 61u);
    EXPECT_EQ(m[1]->lfhLength, 39u);
    EXPECT_FALSE(m[1]->dataOffset);
    EXPECT_EQ(m[0]->centralDirOffset, 100u);
    EXPECT_EQ(m[0]->centralDirLength, 56u);
    EXPECT_EQ(m[1]->centralDirOffset, 156u);
    EXPECT_EQ(m[1]->centralDirLength, 55u);

    Bytes z = fullPass(reader);
    ASSERT_EQ(z.size(), 233u);
    // Local header of the file: version 20, flags 0x0808, stored, CRC and sizes 0, no extra.
    EXPECT_EQ(le32(z, 0), 0x04034b50u);
    EXPECT_EQ(le16(z, 4), 20);
    EXPECT_EQ(le16(z, 6), 0x0808);
    EXPECT_EQ(le16(z, 8), 0);
    EXPECT_EQ(le32(z, 14), 0u);
    EXPECT_EQ(le32(z, 18), 0u);
    EXPECT_EQ(le32(z, 22), 0u);
    EXPECT_EQ(le16(z, 26), 10);
    EXPECT_EQ(le16(z, 28), 0);
    EXPECT_EQ(std::string(z.begin() + 40, z.begin() + 45), "hello");
    // Descriptor with the CRC-32 of "hello".
    EXPECT_EQ(le32(z, 45), 0x08074b50u);
    EXPECT_EQ(le32(z, 49), 0x3610a686u);
    EXPECT_EQ(le32(z, 53), 5u);
    EXPECT_EQ(le32(z, 57), 5u);
    // The folder: flags 0x0800, DOS 1980-01-01 00:00.
    EXPECT_EQ(le16(z, 61 + 6), 0x0800);
    EXPECT_EQ(le16(z, 61 + 10), 0);
    EXPECT_EQ(le16(z, 61 + 12), 0x21);
    // Central headers: made on Unix (upper byte 3) in version 20, needing 20; the DOS bits
    // in the low byte of the attributes and fixed Unix modes in the high 16 bits; offsets.
    EXPECT_EQ(le32(z, 100), 0x02014b50u);
    EXPECT_EQ(le16(z, 100 + 4), 0x0314);
    EXPECT_EQ(le16(z, 100 + 6), 20);
    EXPECT_EQ(le32(z, 100 + 16), 0x3610a686u);
    EXPECT_EQ(le32(z, 100 + 38), 0x81a40020u); // 0100644 << 16 | 0x20
    EXPECT_EQ(le32(z, 100 + 42), 0u);
    EXPECT_EQ(le16(z, 156 + 4), 0x0314);
    EXPECT_EQ(le32(z, 156 + 38), 0x41ed0010u); // 040755 << 16 | 0x10
    EXPECT_EQ(le32(z, 156 + 42), 61u);
    // End record: 2 entries, directory of 111 bytes at 100.
    EXPECT_EQ(le32(z, 211), 0x06054b50u);
    EXPECT_EQ(le16(z, 211 + 8), 2);
    EXPECT_EQ(le32(z, 211 + 12), 111u);
    EXPECT_EQ(le32(z, 211 + 16), 100u);

    auto last = reader.getManifestEntry("docs/a.txt");
    EXPECT_EQ(last->crc(), 0x3610a686u);
}

TEST(ZipDirSourceReaderTest, LocatingFindsTheEndRecordAtTheLastByteAndRefusesTheSize) {
    SidecarDir side;
    TempDir t;
    auto index = SegmentIndex::buildStore({});
    EXPECT_EQ(index->totalSize(), 22u);
    ZipDirSourceReader reader(workedExample(t));
    std::vector<RawEntry> raw;
    for (const auto& e : reader.manifest())
        raw.push_back(*e);
    auto built = SegmentIndex::buildStore(raw);
    const SegmentIndex& idx = *built;
    SegmentLocation at = idx.locate(232);
    EXPECT_EQ(at.segment->type, SegmentType::EOCD);
    EXPECT_EQ(at.offsetInSegment, 21u);
    EXPECT_FALSE(at.entry);
    EXPECT_EQ(errorOf<ValueError>([&] { idx.locate(233); }), "Offset 233 out of range [0, 233)");
    EXPECT_EQ(errorOf<ValueError>([&] { idx.locate(-1); }), "Offset -1 out of range [0, 233)");
    EXPECT_EQ(idx.locate(40).segment->type, SegmentType::FILE_DATA);
    EXPECT_EQ(idx.locate(45).segment->type, SegmentType::DESCRIPTOR);
    EXPECT_EQ(idx.locate(100).entry->arcname, "docs/a.txt");
    EXPECT_EQ(errorOf<NotFoundError>([&] { idx.getEntry("docs/b.txt"); }),
              "File not found in ZIP: docs/b.txt");
}

TEST(ZipDirSourceReaderTest, SizesAtTheZip64LimitArePredictedWithoutALocalExtra) {
    // Predicted from the entries alone; the big archives themselves are checked by the slow
    // tests.
    RawEntry big;
    big.arcname = "d/big.bin";
    big.fsPath = "/nonexistent/big.bin";
    big.size = 4294967295u;
    big.mtime = 1.7e9;
    auto index = SegmentIndex::buildStore({big});
    EXPECT_EQ(index->totalSize(), 39ull + 4294967295ull + 24 + 75 + 76 + 22);
    EXPECT_EQ(index->totalSize(), 4294967531u);
    const auto& e = *index->entries()[0];
    EXPECT_EQ(e.lfhLength, 39u);
    EXPECT_TRUE(e.needsZip64Descriptor);
    EXPECT_EQ(e.centralDirLength, 75u);
    EXPECT_TRUE(index->hasZip64End());

    // A 5 GiB member: 30 + 9 + 5 GiB + 24 + 46 + 9 + 20 + 76 + 22 bytes in all.
    big.size = 5ull << 30;
    EXPECT_EQ(SegmentIndex::buildStore({big})->totalSize(), 5368709356u);

    // One byte less: the member keeps the classic forms; the central directory then starts
    // past the limit, which alone calls for the ZIP64 end records.
    big.size = 4294967294u;
    auto below = SegmentIndex::buildStore({big});
    EXPECT_EQ(below->entries()[0]->lfhLength, 39u);
    EXPECT_FALSE(below->entries()[0]->needsZip64Descriptor);
    EXPECT_EQ(below->entries()[0]->centralDirLength, 55u);
    EXPECT_TRUE(below->hasZip64End());

    // A member after the limit: its central header carries only the offset (4 + 8).
    RawEntry after;
    after.arcname = "d/z.txt";
    after.fsPath = "/nonexistent/z.txt";
    after.size = 3;
    big.size = 4294967296u;
    auto two = SegmentIndex::buildStore({big, after});
    EXPECT_EQ(two->entries()[1]->lfhOffset, 39u + 4294967296u + 24);
    EXPECT_EQ(two->entries()[1]->centralDirLength, 46u + 7 + 12);

    // 65535 entries need no ZIP64 end records, 65536 do.
    std::vector<RawEntry> many(65535);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i].arcname = "m/" + std::to_string(100000 + i);
        many[i].fsPath = "/nonexistent";
    }
    EXPECT_FALSE(SegmentIndex::buildStore(many)->hasZip64End());
    many.push_back(many.back());
    many.back().arcname = "m/z";
    EXPECT_TRUE(SegmentIndex::buildStore(many)->hasZip64End());
}

// Offsets and the total are signed 64-bit on the wire: an archive one byte past that is
// refused, naming where the sum passed it, instead of wrapping into a small archive.
TEST(ZipDirSourceReaderTest, AnArchivePastASigned64BitSizeIsRefusedWhereItPassesIt) {
    constexpr std::uint64_t MAX = 9223372036854775807u;
    // One ZIP64 member "d/big.bin": 39 + size + 24 + 75 + 56 + 20 + 22 bytes.
    constexpr std::uint64_t RECORDS = 236;
    struct Case {
        std::uint64_t size;
        std::string refusal; // empty: built
    };
    const Case cases[] = {
        {MAX - RECORDS, ""},
        {MAX - RECORDS + 1, "The folder is too large for one archive: its size passes 2^63 - 1 "
                            "bytes at the end of the archive"},
        {MAX - 30, "The folder is too large for one archive: its size passes 2^63 - 1 bytes at "
                   "d/big.bin"},
        {MAX, "The folder is too large for one archive: its size passes 2^63 - 1 bytes at "
              "d/big.bin"},
        {~std::uint64_t{0}, "at d/big.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        RawEntry big;
        big.arcname = "d/big.bin";
        big.fsPath = "/nonexistent/big.bin";
        big.size = c.size;
        if (c.refusal.empty()) {
            EXPECT_EQ(SegmentIndex::buildStore({big})->totalSize(), MAX);
            continue;
        }
        std::string error = errorOf<PlainError>([&] { SegmentIndex::buildStore({big}); });
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
    // Two members that fit alone pass it together at the second.
    RawEntry a, b;
    a.arcname = "d/a";
    b.arcname = "d/b";
    a.fsPath = b.fsPath = "/nonexistent";
    a.size = b.size = std::uint64_t{1} << 62;
    EXPECT_EQ(errorOf<PlainError>([&] {
                  SegmentIndex::buildStore({a, b});
              }),
              "The folder is too large for one archive: its size passes 2^63 - 1 bytes at d/b");
}

std::uint64_t le64(const Bytes& b, std::size_t at) {
    return le32(b, at) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// The headers of members at and around 4 GiB. A stored member's local header never has an
// extra field and its sizes are 0; a deflated file of 4 GiB or more announces 8-byte descriptor
// sizes with a local ZIP64 extra. Otherwise the descriptor's form and the central header's
// ZIP64 field follow the actual sizes (in deflate mode known only after the member).
TEST(ZipDirSourceReaderTest, HeadersOfBigMembersFollowTheirActualSizes) {
    const std::uint64_t five = 5ull << 30;
    struct Case {
        const char* name;
        std::uint16_t method;
        std::uint64_t localSize, compressed, uncompressed, offset;
        bool localExtra;
        std::uint16_t localVersion, centralVersion;
        std::size_t descriptor;
        std::vector<std::uint64_t> extra; // the central header's ZIP64 values, in order
    } cases[] = {
        {"store 5 GiB", zip::METHOD_STORE, five, five, five, 0, false, 45, 45, 24, {five, five}},
        {"store just below",
         zip::METHOD_STORE,
         4294967294u,
         4294967294u,
         4294967294u,
         0,
         false,
         20,
         20,
         16,
         {}},
        {"deflate 4,294,000,000 to 4 MB",
         zip::METHOD_DEFLATE,
         0,
         4200000,
         4294000000u,
         0,
         false,
         20,
         20,
         16,
         {}},
        {"deflate 5 GiB to 5 MB",
         zip::METHOD_DEFLATE,
         0,
         5000000,
         five,
         0,
         true,
         45,
         45,
         24,
         {five}},
        {"deflate small past 4 GiB",
         zip::METHOD_DEFLATE,
         0,
         10,
         20,
         five,
         false,
         45,
         45,
         16,
         {five}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zip::MemberRecord m;
        m.name = "d/big.bin";
        m.method = c.method;
        m.crc = 0x12345678;
        m.compressedSize = c.compressed;
        m.uncompressedSize = c.uncompressed;
        m.lfhOffset = c.offset;
        m.localSize = c.localSize;
        m.localZip64Extra = c.localExtra;
        Bytes local;
        zip::appendLocalHeader(local, m);
        ASSERT_EQ(local.size(), c.localExtra ? 59u : 39u);
        EXPECT_EQ(local.size(), zip::localHeaderLength(9, c.localExtra));
        EXPECT_EQ(le16(local, 4), c.localVersion);
        EXPECT_EQ(le16(local, 8), c.method);
        EXPECT_EQ(le32(local, 14), 0u);
        EXPECT_EQ(le32(local, 18), c.localExtra ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(le32(local, 22), c.localExtra ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(le16(local, 28), c.localExtra ? 20 : 0);
        if (c.localExtra) {
            EXPECT_EQ(le16(local, 39), 1);
            EXPECT_EQ(le16(local, 41), 16);
            EXPECT_EQ(le64(local, 43), 0u);
            EXPECT_EQ(le64(local, 51), 0u);
        }

        bool zip64 = zip::descriptorNeedsZip64(c.compressed, c.uncompressed);
        Bytes d;
        zip::appendDescriptor(d, m.crc, c.compressed, c.uncompressed, zip64);
        ASSERT_EQ(d.size(), c.descriptor);
        EXPECT_EQ(zip::descriptorLength(zip64), c.descriptor);
        if (c.descriptor == 24) {
            EXPECT_EQ(le64(d, 8), c.compressed);
            EXPECT_EQ(le64(d, 16), c.uncompressed);
        } else {
            EXPECT_EQ(le32(d, 8), c.compressed);
            EXPECT_EQ(le32(d, 12), c.uncompressed);
        }

        Bytes central;
        zip::appendCentralHeader(central, m);
        std::size_t extraLength = c.extra.empty() ? 0 : 4 + 8 * c.extra.size();
        ASSERT_EQ(central.size(), 46 + 9 + extraLength);
        EXPECT_EQ(central.size(),
                  zip::centralHeaderLength(9, c.uncompressed, c.compressed, c.offset));
        EXPECT_EQ(le16(central, 4), 0x0300 | c.centralVersion);
        EXPECT_EQ(le16(central, 6), c.centralVersion);
        EXPECT_EQ(le32(central, 20), zip::atLimit(c.compressed) ? 0xFFFFFFFFu : c.compressed);
        EXPECT_EQ(le32(central, 24), zip::atLimit(c.uncompressed) ? 0xFFFFFFFFu : c.uncompressed);
        EXPECT_EQ(le16(central, 30), extraLength);
        EXPECT_EQ(le32(central, 38), 0x81a40020u);
        EXPECT_EQ(le32(central, 42), zip::atLimit(c.offset) ? 0xFFFFFFFFu : c.offset);
        if (!c.extra.empty()) {
            EXPECT_EQ(le16(central, 55), 1);
            EXPECT_EQ(le16(central, 57), 8 * c.extra.size());
            for (std::size_t i = 0; i < c.extra.size(); ++i)
                EXPECT_EQ(le64(central, 59 + 8 * i), c.extra[i]) << i;
        }
    }
}

TEST(ZipDirSourceReaderTest, DosTimesFollowTheLocalZoneAndClampTheYear) {
    ScopedEnv tz("TZ", std::string("UTC"));
    ::tzset();
    struct Case {
        std::optional<double> mtime;
        std::uint16_t time, date;
    } cases[] = {
        {std::nullopt, 0, 0x21},
        {0.0, 0, 0x21},
        {-10.0, 0, 0x21},
        {1e300, 0, 0x21}, // cannot convert
        {1700000000.0, 22 * 2048 + 13 * 32 + 10,
         (2023 - 1980) * 512 + 11 * 32 + 14},                 // 2023-11-14 22:13:20
        {172022400.0, 0, (1980 - 1980) * 512 + 6 * 32 + 15},  // 1975-06-15
        {10413792000.0, 0, (2107 - 1980) * 512 + 1 * 32 + 1}, // 2300-01-01
    };
    for (const auto& c : cases) {
        auto d = zip::dosDateTime(c.mtime);
        EXPECT_EQ(d.time, c.time) << (c.mtime ? *c.mtime : -1);
        EXPECT_EQ(d.date, c.date) << (c.mtime ? *c.mtime : -1);
    }
    {
        ScopedEnv other("TZ", std::string("Asia/Tokyo"));
        ::tzset();
        EXPECT_EQ(zip::dosDateTime(1700000000.0).time, 7 * 2048 + 13 * 32 + 10); // 07:13:20 JST
    }
    ::tzset();
    // A time past 2262 does not overflow the snapshot hash; it saturates.
    EXPECT_EQ(mtimeNanoseconds(10413792000.0), INT64_MAX);
    EXPECT_EQ(mtimeNanoseconds(1.5), 1500000000);
}

TEST(ZipDirSourceReaderTest, TheSnapshotHashTakesTheTimeOnlyWhenThereIsOne) {
    RawEntry a;
    a.arcname = "r/a";
    a.size = 3;
    RawEntry withTime = a;
    withTime.mtime = 0.0;
    // With a time of 0 the hash has the 8 bytes of it; without one it has none.
    EXPECT_NE(SegmentIndex::computeMetadataHash({a}),
              SegmentIndex::computeMetadataHash({withTime}));
    Bytes input(a.arcname.begin(), a.arcname.end());
    for (int i = 0; i < 8; ++i)
        input.push_back(i == 0 ? 3 : 0);
    EXPECT_EQ(SegmentIndex::computeMetadataHash({a}), hexEncode(sha256(input)));
}

} // namespace
} // namespace pwk
