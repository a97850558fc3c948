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
    // Central headers: attributes and offsets.
    EXPECT_EQ(le32(z, 100), 0x02014b50u);
    EXPECT_EQ(le32(z, 100 + 16), 0x3610a686u);
    EXPECT_EQ(le32(z, 100 + 38), 0x20u);
    EXPECT_EQ(le32(z, 100 + 42), 0u);
    EXPECT_EQ(le32(z, 156 + 38), 0x10u);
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

TEST(ZipDirSourceReaderTest, SizesAtTheZip64LimitArePredictedWithTheLocalExtra) {
    // Predicted from the entries alone; the big archives themselves are checked by the slow
    // tests.
    RawEntry big;
    big.arcname = "d/big.bin";
    big.fsPath = "/nonexistent/big.bin";
    big.size = 4294967295u;
    big.mtime = 1.7e9;
    auto index = SegmentIndex::buildStore({big});
    EXPECT_EQ(index->totalSize(), 59ull + 4294967295ull + 24 + 75 + 76 + 22);
    EXPECT_EQ(index->totalSize(), 4294967551u);
    const auto& e = *index->entries()[0];
    EXPECT_EQ(e.lfhLength, 59u);
    EXPECT_TRUE(e.needsZip64Descriptor);
    EXPECT_EQ(e.centralDirLength, 75u);
    EXPECT_TRUE(index->hasZip64End());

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
    EXPECT_EQ(two->entries()[1]->lfhOffset, 59u + 4294967296u + 24);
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
