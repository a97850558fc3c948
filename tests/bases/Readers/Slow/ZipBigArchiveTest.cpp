// Archives at the ZIP64 limits: sparse members of 4 GiB around the limit and of 5 GiB, deflated
// members below and past the limit, a member placed past 4 GiB, 65,535 and 65,536 entries. Every
// one is written (kept sparse), its size compared with the prediction, and read back by python's
// zipfile, unzip, 7z and bsdtar.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../ReaderTestUtil.h"
#include "../ZipTestUtil.h"
#include "bases/Readers/ZipDirSourceReader.h"

namespace pwk {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t CHUNK = 1 << 20;

struct BigCase {
    std::uint64_t size;
    bool followed; // a small file after the big one, so its header lies past 4 GiB
};

class ZipBigMemberTest : public ::testing::TestWithParam<BigCase> {};

TEST_P(ZipBigMemberTest, StoredArchiveIsExactlyAsPredictedAndReadsBack) {
    TempDir side;
    ScopedEnv env("READER_CRC_MANIFEST_DIR", side.path());
    const BigCase c = GetParam();
    TempDir t;
    test::makeSparse(t / "d/big.bin", c.size);
    if (c.followed) t.write("d/z.txt", "after the big one");
    ZipDirSourceReader reader(t / "d");
    if (c.size == 4294967295u && !c.followed) {
        EXPECT_EQ(reader.size(), 4294967531u); // 39 + size + 24 + 75 + 76 + 22
    }
    if (c.followed) {
        EXPECT_GE(reader.getManifestEntry("d/z.txt")->lfhOffset, 4294967296u);
    }
    fs::path archive = t / "d.zip";
    auto pass = reader.iterChunks(CHUNK, 0);
    EXPECT_EQ(test::writePass(*pass, archive), *reader.size());
    pass.reset();
    // unzip reads no byte of a member of exactly 2^32-1 bytes ("bad CRC 00000000"), alone or
    // followed by another, while the other readers take the same archive whole.
    bool unzip = c.size != 4294967295u;
    auto report = test::checkWithTools(archive, test::membersOf(reader), unzip);
    EXPECT_EQ(report.code, 0) << report.output;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZipBigMemberTest,
                         ::testing::Values(BigCase{4294967295u, false}, BigCase{4294967296u, false},
                                           BigCase{4294967301u, false}, BigCase{4294967295u, true},
                                           BigCase{4294967296u, true}, BigCase{4294967301u, true}),
                         [](const ::testing::TestParamInfo<BigCase>& info) {
                             return std::to_string(info.param.size) +
                                    (info.param.followed ? "_followed" : "_alone");
                         });

// A stored member of 5 GiB: the announced size is the layout's arithmetic (no extra field in
// the local header, a 24-byte descriptor, sizes in the central header's ZIP64 field).
TEST(ZipBigArchiveTest, AFiveGiBStoredMemberIsAnnouncedByTheLayoutsArithmetic) {
    TempDir side;
    ScopedEnv env("READER_CRC_MANIFEST_DIR", side.path());
    TempDir t;
    fs::create_directories(t / "d");
    ASSERT_EQ(std::system(("truncate -s 5G '" + (t / "d/five.bin") + "'").c_str()), 0);
    ZipDirSourceReader reader(t / "d");
    const std::uint64_t n = std::string("d/five.bin").size(), s = 5ull << 30;
    EXPECT_EQ(reader.size(), (30 + n) + s + 24 + (46 + n + 4 + 16) + 76 + 22);
    fs::path archive = t / "d.zip";
    auto pass = reader.iterChunks(CHUNK, 0);
    EXPECT_EQ(test::writePass(*pass, archive), *reader.size());
    pass.reset();
    auto report = test::checkWithTools(archive, test::membersOf(reader));
    EXPECT_EQ(report.code, 0) << report.output;
}

// Deflated members around the limit: one whose compressed and uncompressed sizes stay below it
// (a 16-byte descriptor, as a streaming reader expects then), and one past it.
class ZipDeflatedBigMemberTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ZipDeflatedBigMemberTest, EveryReaderTakesItAlsoTheStreamingOne) {
    TempDir t;
    test::makeSparse(t / "d/big.bin", GetParam());
    t.write("d/sub/small.txt", "small");
    ZipDirSourceReader reader(t / "d", {}, "deflate");
    fs::path archive = t / "d.zip";
    auto pass = reader.iterChunks(CHUNK, 0);
    std::uint64_t written = test::writePass(*pass, archive);
    pass.reset();
    EXPECT_EQ(reader.size(), written);
    EXPECT_LT(written, 64u << 20);
    auto report = test::checkWithTools(archive,
                                       {{"d/big.bin", t / "d/big.bin"},
                                        {"d/sub/", std::nullopt, true},
                                        {"d/sub/small.txt", t / "d/sub/small.txt"}},
                                       true, true);
    EXPECT_EQ(report.code, 0) << report.output;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZipDeflatedBigMemberTest,
                         ::testing::Values(4294000000u, 4294967301u));

class ZipManyEntriesTest : public ::testing::TestWithParam<int> {};

TEST_P(ZipManyEntriesTest, EntryCountAtTheLimitOfTheClassicEndRecord) {
    TempDir side;
    ScopedEnv env("READER_CRC_MANIFEST_DIR", side.path());
    const int count = GetParam();
    TempDir t;
    fs::create_directories(t / "m");
    for (int i = 0; i < count; ++i) {
        std::string name = t / ("m/" + std::to_string(100000 + i));
        std::FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (i % 1000 == 0) std::fputs("x", f);
        std::fclose(f);
    }
    ZipDirSourceReader reader(t / "m");
    ASSERT_EQ(reader.manifest().size(), static_cast<std::size_t>(count));
    fs::path archive = t / "m.zip";
    auto pass = reader.iterChunks(CHUNK, 0);
    EXPECT_EQ(test::writePass(*pass, archive), *reader.size());
    pass.reset();
    std::string z = test::readText(archive);
    std::size_t eocd = z.size() - 22;
    EXPECT_EQ(z.substr(eocd, 4), "PK\x05\x06");
    auto entries =
        static_cast<unsigned char>(z[eocd + 8]) | (static_cast<unsigned char>(z[eocd + 9]) << 8);
    EXPECT_EQ(entries, 65535);
    bool zip64 = z.substr(eocd - 20, 4) == "PK\x06\x07";
    EXPECT_EQ(zip64, count > 65535);
    auto report = test::checkWithTools(archive, test::membersOf(reader));
    EXPECT_EQ(report.code, 0) << report.output;
}

INSTANTIATE_TEST_SUITE_P(Counts, ZipManyEntriesTest, ::testing::Values(65535, 65536));

} // namespace
} // namespace pwk
