// Folder archives as outside readers see them, resumed passes, change checks, the CRC sidecar
// and the deflate cache.

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ReaderTestUtil.h"
#include "ZipTestUtil.h"
#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/Readers/CachingMixin.h"
#include "bases/Readers/CrcSidecar.h"
#include "bases/Readers/SegmentIndex.h"
#include "bases/Readers/ZipDirSourceReader.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Strings.h"
#include "fixtures/CaptureLog.h"

namespace pwk {
namespace {

using test::drain;
using test::errorOf;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t CHUNK = 65536;

// Sends the CRC sidecars to a folder of the test's own, so that tests neither share them nor leave
// them elsewhere. dir comes before env because env is initialised from its path.
struct SidecarDir {
    TempDir dir;
    ScopedEnv env{"READER_CRC_MANIFEST_DIR", dir.path()};
};

// Counts how often member files are opened, through either of the two ways to open one. A test
// sets the counter to 0 and can then prove that a pass was served without reading any file.
class CountingFileSystem : public LocalFileSystem {
public:
    using LocalFileSystem::LocalFileSystem;
    std::unique_ptr<InputStream> open(const std::string& path) const override {
        ++opens;
        return LocalFileSystem::open(path);
    }
    std::unique_ptr<InputStream>
    openListed(const std::string& path,
               const std::optional<FileIdentity>& identity) const override {
        ++opens;
        return LocalFileSystem::openListed(path, identity);
    }
    // Mutable because both ways to open a file are const methods.
    mutable std::atomic<int> opens{0};
};

// Files end early or fail with EIO half-way through.
class FaultyFileSystem : public LocalFileSystem {
public:
    enum class Fault { EARLY_EOF, EIO_ERROR };
    FaultyFileSystem(const std::string& root, Fault fault) : LocalFileSystem(root), fault_(fault) {}

    // The cut lies at half the file's size, while getSize still reports the full size. A scan
    // therefore expects 100000 bytes of a file that breaks off at 50000.
    std::unique_ptr<InputStream> open(const std::string& path) const override {
        return std::make_unique<Stream>(LocalFileSystem::open(path), getSize(path) / 2, fault_,
                                        path);
    }
    std::unique_ptr<InputStream>
    openListed(const std::string& path,
               const std::optional<FileIdentity>& identity) const override {
        return std::make_unique<Stream>(LocalFileSystem::openListed(path, identity),
                                        getSize(path) / 2, fault_, path);
    }

private:
    class Stream : public InputStream {
    public:
        Stream(std::unique_ptr<InputStream> in, std::uint64_t cut, Fault fault, std::string path)
            : in_(std::move(in)), cut_(cut), fault_(fault), path_(std::move(path)) {}
        // A read that would cross the cut is shortened to end exactly there, so the bytes before
        // it arrive intact. The fault comes with the next read, and also after a seek beyond the
        // cut, since the position is asked for each time.
        std::size_t read(std::uint8_t* buffer, std::size_t n) override {
            std::uint64_t pos = in_->tell();
            if (pos >= cut_) {
                if (fault_ == Fault::EIO_ERROR) throwOSError(EIO, path_);
                return 0;
            }
            return in_->read(buffer,
                             static_cast<std::size_t>(std::min<std::uint64_t>(n, cut_ - pos)));
        }
        void seek(std::uint64_t offset) override { in_->seek(offset); }
        std::uint64_t tell() const override { return in_->tell(); }

    private:
        std::unique_ptr<InputStream> in_;
        std::uint64_t cut_;
        Fault fault_;
        std::string path_;
    };
    Fault fault_;
};

// Streams that cannot tell the status of what they opened, as a remote file's cannot: the
// change check then looks the path up.
class StatuslessFileSystem : public LocalFileSystem {
public:
    using LocalFileSystem::LocalFileSystem;
    std::unique_ptr<InputStream> open(const std::string& path) const override {
        return std::make_unique<Stream>(LocalFileSystem::open(path));
    }
    std::unique_ptr<InputStream>
    openListed(const std::string& path,
               const std::optional<FileIdentity>& identity) const override {
        return std::make_unique<Stream>(LocalFileSystem::openListed(path, identity));
    }

private:
    // Wraps a local stream and overrides reading, seeking and telling only. For the status of the
    // opened file the base class answers, not the local stream inside.
    class Stream : public InputStream {
    public:
        explicit Stream(std::unique_ptr<InputStream> in) : in_(std::move(in)) {}
        std::size_t read(std::uint8_t* buffer, std::size_t n) override {
            return in_->read(buffer, n);
        }
        void seek(std::uint64_t offset) override { in_->seek(offset); }
        std::uint64_t tell() const override { return in_->tell(); }

    private:
        std::unique_ptr<InputStream> in_;
    };
};

// The string may hold zero bytes and bytes that are not valid text, so it has to be built from the
// range and not from a C string. The seed makes the content repeatable.
std::string randomText(std::size_t n, unsigned seed) {
    Bytes b = test::randomBytes(n, seed);
    return std::string(b.begin(), b.end());
}

// A mixed folder: several chunks of random data, compressible text, an empty file, an empty
// folder and a nested one.
std::string mixedFolder(TempDir& t) {
    // 3 * 65536 + 123 = 196731 bytes, so a pass with 64 KiB chunks goes through the file in
    // several reads and ends inside a chunk.
    t.write("pack/big.bin", randomText(3 * CHUNK + 123, 1));
    t.write("pack/text.txt", std::string(200000, 'a'));
    t.write("pack/empty.txt", "");
    t.write("pack/sub/deeper/x.dat", randomText(777, 2));
    fs::create_directories(t / "pack/void");
    return t / "pack";
}

// The pass is destroyed on return, so a caller never holds one open without noticing. For a
// deflate reader this also means that the cache's writer is gone.
Bytes fullPass(SourceReader& r, std::size_t chunk = CHUNK) {
    auto pass = r.iterChunks(chunk, 0);
    return drain(*pass, chunk);
}

TEST(ZipDirArchiveTest, FoldersReadBackExactlyInEveryOutsideReader) {
    SidecarDir side;
    struct Case {
        const char* name;
        std::function<void(TempDir&)> fill;
    } cases[] = {
        {"empty", [](TempDir& t) { fs::create_directories(t / "root"); }},
        {"one file", [](TempDir& t) { t.write("root/only.bin", randomText(100000, 3)); }},
        {"worked example",
         [](TempDir& t) {
             t.write("root/a.txt", "hello");
             fs::create_directories(t / "root/sub");
         }},
        {"non-ASCII names",
         [](TempDir& t) {
             t.write("root/café/naïve.txt", "crème");
             t.write("root/日本語.txt", "にほん");
             t.write("root/emoji-🎉.bin", randomText(5000, 4));
         }},
        {"mixed",
         [](TempDir& t) {
             // The helper builds the folder as "pack", but every case is read as "root", so it is
             // renamed.
             mixedFolder(t);
             fs::rename(t / "pack", t / "root");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        c.fill(t);
        ZipDirSourceReader reader(t / "root");
        fs::path archive = t / "a.zip";
        auto pass = reader.iterChunks(CHUNK, 0);
        // A store archive knows its size before the first byte is sent. The number of bytes
        // written must match it, or a length announced beforehand would be wrong.
        EXPECT_EQ(test::writePass(*pass, archive), *reader.size());
        auto report = test::checkWithTools(archive, test::membersOf(reader));
        EXPECT_EQ(report.code, 0) << report.output;
    }
}

// Every reader extracts non-ASCII names as they are (the archive names Unix as its host, so no
// reader converts them from a DOS code page) and gives fixed modes, not the sender's own.
TEST(ZipDirArchiveTest, NonAsciiTreesExtractIdenticallyInEveryReaderWithFixedModes) {
    SidecarDir side;
    for (const char* compression : {"store", "deflate"}) {
        SCOPED_TRACE(compression);
        TempDir t;
        t.write("naïve ünï/d.bin", randomText(3000, 7));
        t.write("naïve ünï/日本語.txt", "にほんご");
        t.write("naïve ünï/🎉 party 😀.txt", "emoji");
        fs::create_directories(t / "naïve ünï/ünïcödé dir");
        // The sender's modes are made narrower than usual here, so an archive that copied them
        // would show it when the extracted modes are checked.
        fs::permissions(t / "naïve ünï/d.bin", fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(t / "naïve ünï/ünïcödé dir", fs::perms::owner_all);
        ZipDirSourceReader reader(t / "naïve ünï", {}, compression);
        fs::path archive = t / "a.zip";
        auto pass = reader.iterChunks(CHUNK, 0);
        test::writePass(*pass, archive);
        fs::create_directories(t / "work");
        // The three paths are quoted because the folder's name contains a space. Error output is
        // joined to the normal output, so a failing check shows its reason in the report.
        std::string cmd = std::string("python3 ") + PWK_FIXTURES_DIR + "/zip/extract_compare.py '" +
                          archive.string() + "' '" + (t / "naïve ünï") + "' '" + (t / "work") +
                          "' 2>&1";
        auto report = test::runCommand(cmd);
        EXPECT_EQ(report.code, 0) << report.output;
    }
}

TEST(ZipDirArchiveTest, DeflateArchivesStoreFoldersAndPassEveryReader) {
    TempDir t;
    std::string root = mixedFolder(t);
    ZipDirSourceReader reader(root, {}, "deflate");
    // Compressed lengths are known only after compressing. Before the first pass there is
    // therefore no size, no range support and no manifest to look entries up in.
    EXPECT_FALSE(reader.size());
    EXPECT_FALSE(reader.supportsRange());
    EXPECT_TRUE(reader.manifest().empty());
    EXPECT_EQ(errorOf<NotFoundError>([&] { reader.getManifestEntry("pack/big.bin"); }),
              "No index available (deflate mode)");
    fs::path archive = t / "d.zip";
    auto pass = reader.iterChunks(CHUNK, 0);
    std::uint64_t written = test::writePass(*pass, archive);
    pass.reset();
    EXPECT_EQ(reader.size(), written); // known after one cached pass
    // The root folder has no member of its own. Each folder below it has one with a trailing
    // slash, also when files inside it would already imply it.
    std::vector<test::ExpectedMember> members{
        {"pack/big.bin", root + "/big.bin"},
        {"pack/empty.txt", root + "/empty.txt"},
        {"pack/sub/", std::nullopt, true},
        {"pack/sub/deeper/", std::nullopt, true},
        {"pack/sub/deeper/x.dat", root + "/sub/deeper/x.dat"},
        {"pack/text.txt", root + "/text.txt"},
        {"pack/void/", std::nullopt, true},
    };
    auto report = test::checkWithTools(archive, members, true, true);
    EXPECT_EQ(report.code, 0) << report.output;
    // Directories are stored (method 0) in both headers.
    std::string z = test::readText(archive);
    // The length 8 is given because the literal contains zero bytes and would otherwise end at the
    // first one.
    auto lfh = z.find(std::string("PK\x03\x04\x14\x00\x00\x08", 8)); // version 20, flags 0x0800
    ASSERT_NE(lfh, std::string::npos);
    // In a local file header the compression method takes two bytes at offset 8. Zero means
    // stored.
    EXPECT_EQ(z.substr(lfh + 8, 2), std::string("\0\0", 2));
    // Later passes replay the cache; start offsets are refused.
    EXPECT_EQ(fullPass(reader), Bytes(z.begin(), z.end()));
    // Refused even though the cache could serve the tail by now: the rule depends on the mode and
    // not on whether a cache exists.
    EXPECT_EQ(errorOf<RuntimeError>([&] { reader.iterChunks(CHUNK, 1); }),
              "Range/offset resume only supported for store mode");
}

TEST(ZipDirArchiveTest, DeflateSendsFifosAndDevicesAsEmptyMembers) {
    TempDir t;
    t.write("odd/plain.txt", "plain");
    // Opening a FIFO without a writer normally blocks, and /dev/zero never ends. Reading either
    // like a file would hang the pass, so both must become members without content.
    ASSERT_EQ(::mkfifo((t / "odd/p").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", t / "odd/z");
    ZipDirSourceReader reader(t / "odd", {}, "deflate");
    fs::path archive = t / "odd.zip";
    auto pass = reader.iterChunks(CHUNK, 0);
    test::writePass(*pass, archive);
    auto report = test::checkWithTools(
        archive,
        {{"odd/p", std::nullopt}, {"odd/plain.txt", t / "odd/plain.txt"}, {"odd/z", std::nullopt}});
    EXPECT_EQ(report.code, 0) << report.output;
}

// Offsets at the start, inside and at the end of a segment of every kind.
std::vector<std::uint64_t> offsetsInEverySegmentKind(const SegmentIndex& index) {
    std::vector<std::uint64_t> out;
    std::set<SegmentType> seen;
    for (const auto& s : index.segments()) {
        // Takes the first segment of each type but every segment of file data, so resumes inside
        // each member's content are covered too.
        if (!seen.insert(s.type).second && s.type != SegmentType::FILE_DATA) continue;
        out.push_back(s.offset);
        out.push_back(s.offset + s.length / 2);
        out.push_back(s.offset + s.length - 1);
    }
    out.push_back(index.centralDirStart());
    return out;
}

TEST(ZipDirArchiveTest, APassFromAnyOffsetIsTheTailOfAFullPassAlsoFromSidecarCrcsAlone) {
    SidecarDir side;
    TempDir t;
    std::string root = mixedFolder(t);
    // A folder that needs the ZIP64 end records, so every segment kind occurs.
    for (int i = 0; i < 10; ++i)
        t.write("pack/many/" + std::to_string(i), std::string(i, 'x'));
    Bytes full;
    std::vector<std::uint64_t> offsets;
    {
        ZipDirSourceReader reader(root);
        full = fullPass(reader);
        ASSERT_EQ(full.size(), *reader.size());
        // Rebuilds the layout from the public manifest to learn where the segments lie. It only
        // chooses offsets; the expected bytes come from the full pass.
        auto index = SegmentIndex::buildStore([&] {
            std::vector<RawEntry> raw;
            for (const auto& e : reader.manifest())
                raw.push_back(*e);
            return raw;
        }());
        offsets = offsetsInEverySegmentKind(*index);
        for (std::uint64_t o : offsets) {
            auto pass = reader.iterChunks(1000, static_cast<std::int64_t>(o));
            EXPECT_TRUE(drain(*pass, 1000) == test::suffix(full, o)) << o;
        }
        // An offset equal to the size is allowed and gives a pass that has already ended.
        auto at = reader.iterChunks(CHUNK, static_cast<std::int64_t>(full.size()));
        EXPECT_FALSE(at->next());
    }
    // A new reader with nothing in memory: the CRCs come from the sidecar only.
    ZipDirSourceReader::clearCache(root);
    // Makes sure that no index for this folder is left in memory. Otherwise the checks below could
    // pass without the sidecar being read.
    auto paths = ZipDirSourceReader::getCacheStats().paths;
    EXPECT_EQ(std::count(paths.begin(), paths.end(), root), 0);
    auto counting = std::make_shared<CountingFileSystem>(root);
    ZipDirSourceReader fresh(root, {}, "store", std::nullopt, counting);
    ASSERT_TRUE(fresh.sidecarPath());
    EXPECT_TRUE(fs::exists(*fresh.sidecarPath()));
    for (std::uint64_t o : offsets) {
        auto pass = fresh.iterChunks(777, static_cast<std::int64_t>(o));
        EXPECT_TRUE(drain(*pass, 777) == test::suffix(full, o)) << o;
    }
    // A resume inside the central directory opens no member file.
    counting->opens = 0;
    // Three bytes into the first record of the central directory, so the resume also cuts a record
    // in two. The directory repeats the CRC of every member, which is why all of them must be
    // known before its tail can be sent.
    std::uint64_t cd = fresh.manifest().front()->centralDirOffset + 3;
    auto pass = fresh.iterChunks(CHUNK, static_cast<std::int64_t>(cd));
    EXPECT_TRUE(drain(*pass, CHUNK) == test::suffix(full, cd));
    EXPECT_EQ(counting->opens, 0);

    // Without the sidecar the same resume has to read the files again.
    ZipDirSourceReader::clearCache();
    ScopedEnv off("READER_STORE_CRC_MANIFEST", std::string("false"));
    auto counting2 = std::make_shared<CountingFileSystem>(root);
    ZipDirSourceReader bare(root, {}, "store", std::nullopt, counting2);
    EXPECT_FALSE(bare.sidecarPath());
    auto pass2 = bare.iterChunks(CHUNK, static_cast<std::int64_t>(cd));
    EXPECT_TRUE(drain(*pass2, CHUNK) == test::suffix(full, cd));
    EXPECT_GT(counting2->opens, 0);
}

// The server reads a ranged request through iterRange: the bytes are the slice of a full pass,
// and a range that ends inside a member opens no member after it.
TEST(ZipDirArchiveTest, ARangeIsTheSliceOfAFullPassAndReadsNothingPastItsEnd) {
    SidecarDir side;
    TempDir t;
    t.write("r/a.bin", randomText(5000, 3));
    t.write("r/b.bin", randomText(3 * CHUNK, 4));
    t.write("r/c/d.txt", "tail\n");
    std::string root = t / "r";
    auto counting = std::make_shared<CountingFileSystem>(root);
    ZipDirSourceReader zip(root, {}, "store", std::nullopt, counting);
    // The calls go through the base class, as a server that knows only the general reader would
    // make them.
    SourceReader& reader = zip;
    Bytes full = fullPass(reader);
    ASSERT_EQ(full.size(), *reader.size());
    std::int64_t last = static_cast<std::int64_t>(full.size()) - 1;
    std::int64_t bData = static_cast<std::int64_t>(*zip.getManifestEntry("r/b.bin")->dataOffset);
    struct Case {
        std::int64_t start, end;
    };
    // Both ends are inclusive. bData - 3 begins in the header before b.bin's content, and bData +
    // 70000 ends in that content after more than one chunk. last - 21 covers the final 22 bytes,
    // the length of an end-of-central-directory record without a comment.
    for (const Case& c :
         {Case{0, 0}, Case{0, 99}, Case{17, 4999}, Case{bData - 3, bData + 70000},
          Case{bData + 1, last - 30}, Case{last - 21, last}, Case{last, last}, Case{5, last}}) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        auto pass = reader.iterRange(CHUNK, c.start, c.end);
        Bytes got = drain(*pass, CHUNK);
        EXPECT_TRUE(got == Bytes(full.begin() + c.start, full.begin() + c.end + 1));
    }
    // An open end is iterChunks' pass.
    auto open = reader.iterRange(1000, 123, std::nullopt);
    EXPECT_TRUE(drain(*open, 1000) == test::suffix(full, 123));

    // The first 100 bytes fit in one chunk that would otherwise run on into b.bin.
    counting->opens = 0;
    auto head = reader.iterRange(CHUNK, 0, 99);
    EXPECT_EQ(drain(*head, CHUNK).size(), 100u);
    // The first member's header and its 5000 bytes hold the whole range, so a.bin is the only file
    // opened. Filling the chunk up to 65536 bytes would have opened b.bin as well.
    EXPECT_EQ(counting->opens, 1);
    // An end before the start is refused when the pass is requested, before anything is pulled.
    EXPECT_THROW(reader.iterRange(10, 50, 49), ValueError);
}

// A deflate archive cannot stop early: a bounded range from 0 is its whole pass, which the
// consumer cuts; a later start is refused as in iterChunks.
TEST(ZipDirArchiveTest, ADeflateRangeIsTheWholePass) {
    SidecarDir side;
    TempDir t;
    std::string root = mixedFolder(t);
    ZipDirSourceReader zip(root, {}, "deflate");
    SourceReader& reader = zip;
    auto pass = reader.iterRange(CHUNK, 0, 99);
    Bytes got = drain(*pass, CHUNK);
    // More than the 100 bytes asked for arrive, so a caller has to count and cut for itself.
    ASSERT_GT(got.size(), 100u);
    EXPECT_TRUE(got == fullPass(reader));
    EXPECT_EQ(errorOf<RuntimeError>([&] { reader.iterRange(CHUNK, 10, 99); }),
              "Range/offset resume only supported for store mode");
}

TEST(ZipDirArchiveTest, ChunksAreFullExceptTheLastAndMemberRangesAreExact) {
    SidecarDir side;
    TempDir t;
    std::string root = mixedFolder(t);
    ZipDirSourceReader reader(root);
    auto pass = reader.iterChunks(1000, 0);
    Bytes chunk;
    std::uint64_t total = 0;
    std::size_t shortOnes = 0;
    while (pass->nextInto(chunk)) {
        total += chunk.size();
        if (chunk.size() != 1000) ++shortOnes;
    }
    EXPECT_EQ(total, *reader.size());
    // At most one chunk may be short, and none when the total divides evenly by 1000. Because only
    // the count is checked here, the order of bytes is left to the other tests.
    EXPECT_EQ(shortOnes, total % 1000 ? 1u : 0u);

    std::string big = test::readText(root + "/big.bin");
    auto member = reader.iterFileChunks("pack/big.bin", 4096, 100, 70000);
    Bytes got = drain(*member, 4096);
    // The end offset is inclusive: 100 to 70000 is 70000 - 100 + 1 = 69901 bytes.
    EXPECT_EQ(std::string(got.begin(), got.end()), big.substr(100, 69901));
    auto tail = reader.iterFileChunks("pack/big.bin", 4096, 5, 1u << 30); // end lowered
    got = drain(*tail, 4096);
    EXPECT_EQ(std::string(got.begin(), got.end()), big.substr(5));
    // An empty file has no first byte, so even start 0 lies beyond it. This differs from a whole
    // archive, where an offset equal to the size is accepted.
    EXPECT_EQ(errorOf<ValueError>([&] { reader.iterFileChunks("pack/empty.txt", 10); }),
              "Start offset 0 beyond file size 0");
    EXPECT_THROW(reader.iterChunks(0, 0), ValueError);
    EXPECT_THROW(reader.iterRange(10, 50, 49), ValueError);
    EXPECT_EQ(errorOf<RuntimeError>([&] { reader.iterChunks(10, -1); }),
              "Negative offset not supported");
}

TEST(ZipDirArchiveTest, ChangesStopAStorePassInStrictModeWithTheirTexts) {
    SidecarDir side;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        // Compared as a prefix, because the text for a path that cannot be accessed goes on with
        // the system's own message after the colon.
        std::string text; // {path} replaced
    } cases[] = {
        {"size", [](const std::string& p) { test::writeText(p, "longer now"); },
         "File size changed during transfer: {path} (expected 5, got 10)"},
        {"mtime",
         [](const std::string& p) {
             // Leaves the access time alone and sets only the modification time. The size stays 5,
             // so nothing but the time check can notice the change.
             struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         },
         "File modified during transfer: {path} (mtime changed)"},
        {"gone", [](const std::string& p) { fs::remove(p); },
         "File disappeared during transfer: {path}"},
        {"loop",
         [](const std::string& p) {
             // A link to itself exists but cannot be resolved. This separates a path that cannot
             // be accessed from one that has disappeared.
             fs::remove(p);
             fs::create_symlink(p, p);
         },
         "Cannot access file during transfer: {path}: "},
    };
    // The check reads the opened file's own status where the stream has it, else the path's.
    for (bool statusless : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (statusless ? ", statusless streams" : ""));
            TempDir t;
            t.write("f/a.txt", "hello");
            std::string path = t / "f/a.txt";
            ZipDirSourceReader::clearCache();
            std::shared_ptr<const FileSystem> files;
            if (statusless) files = std::make_shared<StatuslessFileSystem>(t / "f");
            ZipDirSourceReader reader(t / "f", {}, "store", std::nullopt, files);
            // The change comes after the constructor has scanned the folder and before the pass
            // reads the member, which is the gap the checks have to cover.
            c.change(path);
            std::string want = c.text;
            want.replace(want.find("{path}"), 6, path);
            try {
                // Opening the pass is inside the try as well, so it makes no difference whether
                // the change is noticed at once or at the first pull.
                auto pass = reader.iterChunks(CHUNK, 0);
                drain(*pass, CHUNK);
                ADD_FAILURE() << "no error";
            } catch (const FolderChangedException& e) {
                EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want);
                EXPECT_EQ(e.filePath, path);
            }
            // Lenient mode goes on, and the layout holds.
            ZipDirSourceReader::clearCache();
            // Changing only the time keeps the member's length, so a lenient pass must still give
            // exactly the announced size.
            if (std::string(c.name) == "mtime") {
                TempDir t2;
                t2.write("f/a.txt", "hello");
                ZipDirSourceReader lenient(t2 / "f", {}, "store", false);
                c.change(t2 / "f/a.txt");
                EXPECT_EQ(fullPass(lenient).size(), *lenient.size());
                ZipDirSourceReader deflate(t2 / "f", {}, "deflate");
                EXPECT_FALSE(fullPass(deflate).empty());
            }
        }
}

TEST(ZipDirArchiveTest, AMemberThatEndsEarlyOrFailsIsNeverAShortOrCorruptArchive) {
    SidecarDir side;
    for (auto fault : {FaultyFileSystem::Fault::EARLY_EOF, FaultyFileSystem::Fault::EIO_ERROR}) {
        bool eof = fault == FaultyFileSystem::Fault::EARLY_EOF;
        SCOPED_TRACE(eof ? "EOF" : "EIO");
        TempDir t;
        std::string content = randomText(100000, 9);
        t.write("g/a.bin", content);
        std::string path = t / "g/a.bin";
        auto faulty = std::make_shared<FaultyFileSystem>(t / "g", fault);
        ZipDirSourceReader::clearCache();
        {
            ZipDirSourceReader strict(t / "g", {}, "store", std::nullopt, faulty);
            // The early end is reported as a changed size, with the 50000 bytes that really came.
            // The I/O error has a text of its own, although both break at the same byte.
            std::string want =
                eof ? "File size changed during transfer: " + path + " (expected 100000, got 50000)"
                    : "File read failed in strict mode (permissions/I/O error): " + path;
            EXPECT_EQ(errorOf<FolderChangedException>([&] { fullPass(strict); }), want);
        }
        {
            ZipDirSourceReader::clearCache();
            ZipDirSourceReader lenient(t / "g", {}, "store", false, faulty);
            EXPECT_EQ(fullPass(lenient).size(), *lenient.size());     // zero-filled, never short
            EXPECT_FALSE(lenient.getManifestEntry("g/a.bin")->crc()); // no CRC over made-up bytes
        }
        {
            ZipDirSourceReader deflate(t / "g", {}, "deflate", std::nullopt, faulty);
            fs::path archive = t / "g.zip";
            auto pass = deflate.iterChunks(CHUNK, 0);
            test::writePass(*pass, archive);
            // The deflate member holds just the bytes that could be read, here the first 50000 of
            // 100000. The archive itself stays valid, with a size and a CRC that match the shorter
            // content.
            t.write("half.bin", content.substr(0, 50000));
            auto report = test::checkWithTools(archive, {{"g/a.bin", t / "half.bin"}});
            EXPECT_EQ(report.code, 0) << report.output;
        }
    }
}

TEST(ZipDirArchiveTest, BackslashesSplitNamesUnlessThatWouldClimbOut) {
    SidecarDir side;
    TempDir t;
    // On disk the three names are a\b, ..\x and a\\b with two backslashes, since the literals
    // double each one. The first splits into a/b. The second would give a ".." part and the third
    // an empty part, so their backslashes become underscores: .._x and a__b.
    t.write("docs/a\\b", "1");
    t.write("docs/..\\x", "2");
    t.write("docs/a\\\\b", "3");
    ZipDirSourceReader reader(t / "docs");
    std::vector<std::string> names;
    for (const auto& e : reader.manifest())
        names.push_back(e->arcname);
    EXPECT_EQ(names, (std::vector<std::string>{"docs/.._x", "docs/a/b", "docs/a__b"}));
}

TEST(ZipDirArchiveTest, NamesThatAreNotUtf8FailStoreAtOnceAndDeflateAtTheEntry) {
    TempDir t;
    t.write("u/ok.txt", "ok");
    // The byte 0xff never occurs in UTF-8, so this name cannot be written to an archive that
    // declares its names as UTF-8.
    t.write("u/bad\xff.txt", "bad");
    // A store archive computes its whole layout in the constructor and needs every name there. A
    // deflate archive meets the name only when its pass comes to the entry, so its constructor
    // succeeds.
    EXPECT_THROW(ZipDirSourceReader(t / "u"), ValueError);
    ZipDirSourceReader deflate(t / "u", {}, "deflate");
    EXPECT_THROW(fullPass(deflate), ValueError);
}

TEST(ZipDirArchiveTest, ArchiveNamesEndInZip) {
    TempDir t;
    fs::create_directories(t / "photos");
    struct Case {
        FileNameArg given;
        std::string name;
    } cases[] = {
        {{}, "photos.zip"},
        {std::string("photos"), "photos.zip"},
        {std::string("photos.tar"), "photos.tar.zip"},
        {std::string("pack.zip"), "pack.zip"},
    };
    for (const auto& c : cases) {
        ZipDirSourceReader r(t / "photos", c.given, "deflate");
        EXPECT_EQ(r.contentName(), c.name);
        EXPECT_EQ(r.contentType(), "application/zip");
    }
    EXPECT_EQ(errorOf<ValueError>([&] { ZipDirSourceReader(t / "nothing"); }),
              "Not a directory: " + (t / "nothing"));
    // The compression name is matched exactly, including its case.
    EXPECT_EQ(errorOf<ValueError>([&] { ZipDirSourceReader(t / "photos", {}, "Store"); }),
              "Invalid compression: Store");
}

TEST(ZipDirArchiveTest, TheSidecarIsNamedKeyedAndWrittenAtTheFirstCrc) {
    SidecarDir side;
    TempDir t;
    std::string root = mixedFolder(t);
    ZipDirSourceReader reader(root);
    ASSERT_TRUE(reader.sidecarPath());
    std::string name = fs::path(*reader.sidecarPath()).filename();
    EXPECT_EQ(fs::path(*reader.sidecarPath()).parent_path(), side.dir.path());
    // The name is made of ".pack." (6 characters), 16 characters more, ".zipcrc." (8), a part that
    // contains the metadata hash, and ".json". The hash in the name gives a changed folder another
    // sidecar.
    EXPECT_EQ(name.rfind(".pack.", 0), 0u) << name;
    EXPECT_EQ(name.substr(6 + 16, 8), ".zipcrc.");
    EXPECT_EQ(name.substr(name.size() - 5), ".json");
    EXPECT_NE(name.find(*reader.getMetadataHash()), std::string::npos);
    // The first CRC learnt is written at once.
    auto member = reader.iterChunks(CHUNK, 0);
    Bytes chunk;
    // Pulls until the file appears or the pass ends. The assertion below then tells the two apart.
    while (member->nextInto(chunk) && !fs::exists(*reader.sidecarPath())) {
    }
    ASSERT_TRUE(fs::exists(*reader.sidecarPath()));
    member.reset();
    // The ordered variant keeps the keys as they stand in the file, which the comparison of their
    // order needs.
    auto json = nlohmann::ordered_json::parse(test::readText(*reader.sidecarPath()));
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "metadata_hash", "folder", "updated_at",
                                              "entries"}));
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["folder"], root);
    EXPECT_EQ(json["entries"]["pack/big.bin"], *reader.getManifestEntry("pack/big.bin")->crc());
    struct stat st {};
    // lstat reports on the name itself, so a link put there would not be judged by its target's
    // mode.
    ASSERT_EQ(::lstat(reader.sidecarPath()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Only exactly "0", "false" and "False" turn it off.
    for (auto [word, on] :
         {std::pair{"FALSE", true}, {"false", false}, {"0", false}, {"no", true}}) {
        ScopedEnv env("READER_STORE_CRC_MANIFEST", std::string(word));
        ZipDirSourceReader r(root);
        EXPECT_EQ(r.sidecarPath().has_value(), on) << word;
    }
    // A flush setting that is not a number makes the constructor fail. The sidecar is on again at
    // this point, because the overrides in the loop have ended.
    ScopedEnv bad("READER_CRC_MANIFEST_FLUSH_EVERY", std::string("many"));
    EXPECT_THROW(ZipDirSourceReader r(root), ValueError);
}

// Counts the files moved over one name in a folder, each a finished sidecar write. The events
// name the moved (temporary, unique) files, so the kernel never merges two of them.
class MovesInto {
public:
    // Non-blocking, so that reading an empty queue returns an error at once and count() can stop.
    // A blocking descriptor would wait for a next event that may never come.
    explicit MovesInto(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        // The watch reports only moves made after this line, so the object has to exist before the
        // first write that should be counted.
        EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM), 0);
    }
    ~MovesInto() { ::close(fd_); }
    int count(const std::string& name) {
        // The buffer is read as event structures, so it needs their alignment.
        alignas(inotify_event) char buf[65536];
        while (true) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            // One read can return several events of different lengths. Each is a fixed header
            // followed by len bytes for the name, so the next one starts at the header's size plus
            // len.
            for (ssize_t at = 0; at < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + at);
                if (ev->len > 0 && std::string(ev->name).rfind(name + ".tmp.", 0) == 0) ++moves_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        // The counter is kept between calls, because events already read are gone from the queue.
        return moves_;
    }

private:
    int fd_;
    int moves_ = 0;
};

TEST(ZipDirArchiveTest, TheSidecarIsWrittenOncePerFiftyNewCrcsWhileTheyTrickleIn) {
    TempDir side;
    CrcSidecar::Settings settings;
    settings.flushEvery = 50;
    // The interval is far longer than the test runs, so only the number of new CRCs can make a
    // write due.
    settings.flushInterval = 3600;
    settings.preferredDir = side.path();
    std::string hash(64, 'a');
    CrcSidecar sidecar("/data/trickle", std::nullopt, hash, settings);
    MovesInto moves(side.path());
    std::string name = fs::path(sidecar.path()).filename();
    // CRCs come slower than a write takes, as a pass over small files learns them: those a
    // running write already covers must not make the next write due.
    constexpr int CRCS = 400;
    for (int i = 0; i < CRCS; ++i) {
        sidecar.record("trickle/f" + std::to_string(i), static_cast<std::uint32_t>(i * 7919));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A CRC learnt again with another value replaces its member.
    sidecar.record("trickle/f0", 42);
    sidecar.flush();
    int writes = moves.count(name);
    EXPECT_GE(writes, 2);
    // For 400 CRCs the limit is 400 / 50 + 2 = 10 writes. A writer that counted CRCs already
    // covered by a running write would exceed it.
    EXPECT_LE(writes, CRCS / 50 + 2) << "the first at once, then one per 50, then the flush";

    auto json = nlohmann::json::parse(test::readText(sidecar.path()));
    ASSERT_EQ(json["entries"].size(), static_cast<std::size_t>(CRCS));
    EXPECT_EQ(json["entries"]["trickle/f0"], 42);
    EXPECT_EQ(json["entries"]["trickle/f399"], 399u * 7919u);
    // The first and the last occurrence of the key are at the same place, so it stands in the file
    // once. The parsed JSON could not show this, since a repeated key would be merged.
    EXPECT_EQ(test::readText(sidecar.path()).find("\"trickle/f0\"", 0),
              test::readText(sidecar.path()).rfind("\"trickle/f0\"")); // one member per name
}

TEST(ZipDirArchiveTest, APlantedSidecarThatOthersCouldWriteIsIgnored) {
    SidecarDir side;
    TempDir t;
    std::string root = mixedFolder(t);
    Bytes full;
    std::string sidecar;
    {
        // An ordinary pass produces a valid sidecar with the right name, hash and layout. Only the
        // CRC values and the file's mode or owner are altered afterwards, so nothing else can be
        // the reason for ignoring it.
        ZipDirSourceReader reader(root);
        full = fullPass(reader);
        sidecar = *reader.sidecarPath();
    }
    // Wrong CRCs for every file, in a file anybody may write, or owned by someone else.
    auto json = nlohmann::ordered_json::parse(test::readText(sidecar));
    for (auto& [k, v] : json["entries"].items())
        v = 12345;
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant ? "other owner" : "mode 0666");
        test::writeText(sidecar, json.dump());
        if (variant == 0) {
            ::chmod(sidecar.c_str(), 0666);
        } else {
            ::chmod(sidecar.c_str(), 0600);
            // Giving a file to another user needs privileges, so this assertion fails when the
            // tests run as an ordinary user.
            ASSERT_EQ(::chown(sidecar.c_str(), 65534, 65534), 0);
        }
        // Without this the right CRCs would come from memory and the sidecar would not matter.
        ZipDirSourceReader::clearCache();
        auto counting = std::make_shared<CountingFileSystem>(root);
        ZipDirSourceReader reader(root, {}, "store", std::nullopt, counting);
        std::uint64_t tail = reader.manifest().front()->centralDirOffset;
        auto pass = reader.iterChunks(CHUNK, static_cast<std::int64_t>(tail));
        // The central directory contains the CRCs, so a tail equal to that of the full pass proves
        // that the value 12345 was not used.
        EXPECT_TRUE(drain(*pass, CHUNK) == test::suffix(full, tail));
        EXPECT_GT(counting->opens, 0); // the files were read again
        // The next variant must start from a new file that belongs to this process, not from one
        // with the owner or mode left by this round.
        fs::remove(sidecar);
    }
    // The trusted sidecar with the same wrong CRCs would be believed: the check matters.
    test::writeText(sidecar, json.dump());
    ::chmod(sidecar.c_str(), 0600);
    ZipDirSourceReader::clearCache();
    ZipDirSourceReader believer(root);
    EXPECT_EQ(believer.getManifestEntry("pack/big.bin")->crc(), 12345u);
}

TEST(ZipDirArchiveTest, ASecondReaderReusesTheIndexWithItsCrcs) {
    TempDir t;
    std::string root = mixedFolder(t);
    // With the sidecar off, the index kept in memory is the only place from which the second
    // reader can get CRCs.
    ScopedEnv off("READER_STORE_CRC_MANIFEST", std::string("0"));
    ZipDirSourceReader::clearCache();
    Bytes full;
    {
        // The first reader is destroyed before the second is made, so the index has to outlive the
        // reader that filled it.
        ZipDirSourceReader first(root);
        full = fullPass(first);
    }
    auto counting = std::make_shared<CountingFileSystem>(root);
    ZipDirSourceReader second(root, {}, "store", std::nullopt, counting);
    std::uint64_t cd = second.manifest().front()->centralDirOffset;
    auto pass = second.iterChunks(CHUNK, static_cast<std::int64_t>(cd));
    EXPECT_TRUE(drain(*pass, CHUNK) == test::suffix(full, cd));
    // The central directory needs every member's CRC. No opened file means that all of them came
    // with the shared index.
    EXPECT_EQ(counting->opens, 0);
    EXPECT_TRUE(second.validateIntegrity(0, std::nullopt, *second.getMetadataHash()));
    // Without the strict flag a wrong hash is just answered with false. With it, the same mismatch
    // throws and names the folder.
    EXPECT_FALSE(second.validateIntegrity(0, std::nullopt, std::string("0") + "x"));
    try {
        second.validateIntegrity(0, std::nullopt, std::string("other"), true);
        ADD_FAILURE();
    } catch (const FolderChangedException& e) {
        EXPECT_STREQ(e.what(), "Folder contents have changed (files added/removed/modified)");
        EXPECT_EQ(e.filePath, root);
    }
}

TEST(ZipDirArchiveTest, TheDeflateCacheIsOneWriterAtATimeAndGoesAtShutdown) {
    TempDir t;
    std::string root = mixedFolder(t);
    // A temporary folder of its own, so that deflate tests running beside it leave no cache
    // files in the folder it counts.
    TempDir tmp("pwk-deflate-cache");
    ScopedEnv ownTmp("TMPDIR", tmp.str());
    // Collects only the deflate cache files by their prefix, as a set of full paths. Comparing two
    // sets shows that no file was added or replaced, which a count alone would not.
    auto cacheFiles = [] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(systemTempDir()))
            if (e.path().filename().string().rfind("zip_deflate_", 0) == 0) out.insert(e.path());
        return out;
    };
    auto before = cacheFiles();
    ZipDirSourceReader reader(root, {}, "deflate");
    // An abandoned writer leaves nothing behind.
    {
        auto pass = reader.iterChunks(CHUNK, 0);
        // One pull is enough to have the cache file created. Leaving the block drops the pass
        // midway, and its partial file must go with it, or a later pass could replay a truncated
        // archive.
        pass->next();
        EXPECT_EQ(cacheFiles().size(), before.size() + 1);
    }
    EXPECT_EQ(cacheFiles(), before);
    EXPECT_FALSE(reader.size());
    // Two passes at once: the second streams uncached and both are whole and equal.
    auto a = reader.iterChunks(CHUNK, 0);
    // The first pass has the cache, so this one compresses for itself. It is drained first to show
    // that it does not wait for the writer.
    auto b = reader.iterChunks(CHUNK, 0);
    Bytes fromB = drain(*b, CHUNK);
    Bytes fromA = drain(*a, CHUNK);
    EXPECT_TRUE(fromA == fromB);
    a.reset();
    b.reset();
    EXPECT_EQ(reader.size(), fromA.size());
    // Two passes ran, but one file is left: the one written by the first pass.
    EXPECT_EQ(cacheFiles().size(), before.size() + 1);
    EXPECT_TRUE(fullPass(reader) == fromA);
    CachingMixin::cleanupAllInstances();
    EXPECT_EQ(cacheFiles(), before);
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

// Counts the scan's reports.
struct CountingReporter : SourceReaderProgressReporter {
    int starts = 0, finishes = 0;
    std::int64_t advanced = 0, lastBytes = -1;
    std::string operation, unit;
    void start(const std::string& op, std::optional<std::int64_t> total,
               const std::string& u) override {
        ++starts;
        operation = op;
        unit = u;
        // A scan cannot know beforehand how many entries it will meet, so it must not announce a
        // total.
        EXPECT_FALSE(total);
    }
    void advance(std::int64_t amount, std::optional<std::int64_t> processedBytes) override {
        advanced += amount;
        lastBytes = processedBytes.value_or(-1);
    }
    void finish() override { ++finishes; }
};

TEST(ZipDirArchiveTest, LinksAndTheScanReportAreAsAUserExpects) {
    SidecarDir side;
    TempDir t;
    t.write("l/file.txt", "target!");
    fs::create_directories(t / "l/dir/inner");
    t.write("l/dir/inner/x", "x");
    fs::create_symlink(t / "l/file.txt", t / "l/to-file");
    fs::create_symlink(t / "l/dir", t / "l/to-dir");
    fs::create_symlink(t / "l/missing", t / "l/broken");
    auto reporter = std::make_shared<CountingReporter>();
    // Passing no file system lets the reader use its own for the folder.
    ZipDirSourceReader reader(t / "l", {}, "store", std::nullopt, nullptr, false, reporter);
    std::vector<std::string> names;
    for (const auto& e : reader.manifest())
        names.push_back(e->arcname);
    // The link to a folder appears as an empty folder, without the entries of its target, so a
    // link back to a parent cannot make the scan endless. The link to a file is listed as a file,
    // and the broken one as an empty file without a time.
    EXPECT_EQ(names,
              (std::vector<std::string>{"l/broken", "l/dir/", "l/dir/inner/", "l/dir/inner/x",
                                        "l/file.txt", "l/to-dir/", "l/to-file"}));
    EXPECT_EQ(reader.getManifestEntry("l/broken")->size, 0u);
    EXPECT_FALSE(reader.getManifestEntry("l/broken")->mtime);
    EXPECT_EQ(reader.getManifestEntry("l/to-file")->size, 7u);
    Bytes z = fullPass(reader);
    std::string text(z.begin(), z.end());
    auto first = text.find("target!");
    ASSERT_NE(first, std::string::npos); // the target's bytes, twice
    // file.txt and to-file each carry the 7 bytes of content, so the text must occur a second
    // time.
    EXPECT_NE(text.find("target!", first + 1), std::string::npos);
    EXPECT_EQ(reporter->starts, 1);
    EXPECT_EQ(reporter->finishes, 1);
    EXPECT_EQ(reporter->operation, "scan");
    EXPECT_EQ(reporter->unit, "entries");
    EXPECT_EQ(reporter->advanced, 7);
    // The bytes add up from inner/x with 1, file.txt with 7 and to-file with 7, which is 15.
    // Folders and the broken link add entries but no bytes.
    EXPECT_EQ(reporter->lastBytes, 7 + 1 + 7);
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

// Runs a step once the scan has finished, before any member is read.
struct AfterScan : SourceReaderProgressReporter {
    std::function<void()> step;
    explicit AfterScan(std::function<void()> s) : step(std::move(s)) {}
    void finish() override {
        // The step is cleared before it is called, so it runs once even if finish() is reported
        // again. Running it twice would swap the member a second time.
        if (step) std::exchange(step, nullptr)();
    }
};

// A member the scan found as a regular file is read from that file only: swapped for a link
// (to a file of the same size and time, so that no change check can tell) or for another file,
// it serves none of the new target's bytes.
TEST(ZipDirArchiveTest, AMemberSwappedAfterTheScanServesNothingOfWhatTookItsPlace) {
    SidecarDir side;
    const std::string secret = "SECRET-TARGET-BYTES-0123456789";
    enum class Swap { LINK, OTHER_FILE };
    struct Case {
        const char* name;
        const char* compression;
        bool strict;
        Swap swap;
    } cases[] = {
        {"store strict, link", "store", true, Swap::LINK},
        {"store lenient, link", "store", false, Swap::LINK},
        {"deflate, link", "deflate", false, Swap::LINK},
        {"store strict, other file", "store", true, Swap::OTHER_FILE},
        {"deflate, other file", "deflate", false, Swap::OTHER_FILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        t.write("secret", secret);
        t.write("s/a.txt", "first");
        // Filled to the same length as the other file, so a check of the size cannot notice the
        // swap.
        t.write("s/m.txt", std::string(secret.size(), 'm'));
        t.write("s/z.txt", "last");
        // Same size and time as the secret, so the swap keeps both.
        struct ::stat st {};
        ASSERT_EQ(::stat((t / "secret").c_str(), &st), 0);
        // Access and modification time are taken from the file that will be swapped in. The member
        // gets them now and a copy gets them in the swap.
        struct ::timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (t / "s/m.txt").c_str(), times, 0), 0);
        fs::path member = t / "s/m.txt";
        // The new name is made first and moved over the member, so it cannot take over the
        // member's inode number.
        auto swap = [&] {
            if (c.swap == Swap::LINK) {
                fs::create_symlink(t / "secret", t / "new");
            } else {
                // A copy gets new times of its own, so they are set again to match those the scan
                // has recorded.
                fs::copy_file(t / "secret", t / "new");
                ASSERT_EQ(::utimensat(AT_FDCWD, (t / "new").c_str(), times, 0), 0);
            }
            fs::rename(t / "new", member);
        };
        auto reporter = std::make_shared<AfterScan>(swap);
        // The swap happens inside this constructor, when the scan reports that it has finished.
        // The index then describes the old member while the path already leads to the new one.
        ZipDirSourceReader reader(t / "s", {}, c.compression, c.strict, nullptr, false, reporter);
        bool stopped = false;
        try {
            auto pass = reader.iterChunks(CHUNK, 0);
            test::writePass(*pass, t / "a.zip");
        } catch (const FolderChangedException&) {
            stopped = true;
        }
        // Strict mode must stop the pass, and the other cases must finish it. Neither may serve
        // the swapped content.
        EXPECT_EQ(stopped, c.strict);
        // The stopped pass leaves an unfinished archive, so there is nothing to extract.
        if (c.strict) continue;
        // Every member's bytes as a reader extracts them, CRCs checked.
        std::string cmd = "python3 -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                          "for n in z.namelist(): sys.stdout.buffer.write(n.encode() + b\"=\" + "
                          "z.read(n) + b\";\")' '" +
                          (t / "a.zip") + "'";
        auto [code, members] = test::runCommand(cmd);
        EXPECT_EQ(code, 0) << members;
        EXPECT_EQ(members.find("SECRET"), std::string::npos) << "the swapped-in bytes were served";
        // The neighbours before and after the swapped member must arrive whole, so one member that
        // could not be read does not spoil the rest.
        EXPECT_NE(members.find("s/a.txt=first;"), std::string::npos) << members;
        EXPECT_NE(members.find("s/z.txt=last;"), std::string::npos) << members;
    }
}

// Unlinks a tree too deep for whole paths, one folder descriptor at a time.
void removeDeep(int parent, const char* name) {
    // O_NOFOLLOW makes opening a link fail, so the function never descends into a link's target.
    // The unlink at the end is still tried then.
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        // The stream takes over the descriptor and closedir closes it, so it is not closed
        // separately. The children need it as their parent, so they have to be removed before
        // that.
        DIR* d = ::fdopendir(fd);
        // The names are collected before anything is deleted, because changing a folder while
        // readdir goes through it may skip entries. Each level keeps its descriptor open during
        // the recursion, so a tree of 300 levels holds about 300 at once.
        std::vector<std::pair<std::string, bool>> children;
        while (struct dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") children.emplace_back(n, e->d_type == DT_DIR);
        }
        for (const auto& [n, isDir] : children) {
            if (isDir)
                removeDeep(fd, n.c_str());
            else
                ::unlinkat(fd, n.c_str(), 0);
        }
        ::closedir(d);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Paths longer than the system takes cannot be listed or read; the scan says on the console
// and in the log how many it left out, the leaf below the first left-out folder included.
TEST(ZipDirArchiveTest, PathsTooLongForTheSystemAreNamedInAWarning) {
    SidecarDir side;
    TempDir t;
    fs::create_directories(t / "deep");
    // 250 characters stay below the usual limit of 255 bytes for one name. The path as a whole
    // becomes too long, not a single part of it.
    const std::string level(250, 'l');
    int fd = ::open((t / "deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::size_t fitting = 0; // levels whose path the system still takes
    std::size_t length = (t / "deep").size();
    for (int i = 0; i < 300; ++i) {
        // Each level is made relative to the descriptor of the one above. A call with the whole
        // path would fail as soon as the path passes the system's limit.
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0) << i;
        int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
        length += 1 + level.size();
        // PATH_MAX counts the terminating zero, so at most PATH_MAX - 1 characters fit. Each level
        // adds 251: with a limit of 4096 and a start of 20 characters, 16 levels give 4036 and
        // still fit, while 17 give 4287.
        if (length < PATH_MAX) ++fitting;
    }
    int leaf = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(leaf, 0);
    ::close(leaf);
    ::close(fd);
    ASSERT_GT(fitting, 5u);

    std::string firstLeftOut = t / "deep";
    // The loop runs fitting + 1 times, which leads to the first folder whose path is too long.
    for (std::size_t i = 0; i <= fitting; ++i)
        firstLeftOut += "/" + level;
    {
        testing::CaptureLog log("bases.Readers");
        std::string printed;
        // Sends console lines to a local string. The sink is emptied again right after the
        // constructor, because it refers to that string and must not outlive it.
        setPrintSink([&](std::string_view line) { printed += line; });
        ZipDirSourceReader reader(t / "deep");
        setPrintSink({});
        EXPECT_EQ(reader.manifest().size(), fitting);
        // The folders past the limit and the leaf below them.
        const std::string told = "Left out " + std::to_string(300 - fitting + 1) +
                                 " path(s) longer than the file system takes (4095 bytes), the "
                                 "first: " +
                                 firstLeftOut.substr(0, 200) + "...";
        bool named = false;
        for (const auto& m : log.messages())
            if (m.find(told) != std::string::npos) named = true;
        EXPECT_TRUE(named) << ::testing::PrintToString(log.messages());
        EXPECT_EQ(printed, told + "\n");
        // What is in the archive reads back.
        fs::path archive = t / "deep.zip";
        auto pass = reader.iterChunks(CHUNK, 0);
        EXPECT_EQ(test::writePass(*pass, archive), *reader.size());
    }
    // Done by descriptors before the temporary folder is cleaned up, since paths of this length
    // cannot be passed to the system as a whole. The start path is absolute, so AT_FDCWD plays no
    // part.
    removeDeep(AT_FDCWD, (t / "deep").c_str());
}

// The local disk with a short path limit, counting below a folder or unable to.
class ShortPathDisk : public LocalFileSystem {
public:
    ShortPathDisk(const std::string& root, std::size_t limit, bool counts)
        : LocalFileSystem(root), limit_(limit), counts_(counts) {}
    std::size_t pathLimit() const override { return limit_; }
    std::optional<std::uint64_t> countBelow(const std::string& parent,
                                            const std::string& name) const override {
        // No value means that the entries below cannot be counted, which is different from a count
        // of zero. The warning then has to say so.
        if (!counts_) return std::nullopt;
        return LocalFileSystem::countBelow(parent, name);
    }

private:
    std::size_t limit_;
    bool counts_;
};

// The console line counts every entry below a folder left out, or says how many folders it
// could not count below; a control character of a name reaches it only as an escape.
TEST(ZipDirArchiveTest, EntriesBelowALeftOutFolderAreCountedOrSaidUncounted) {
    SidecarDir side;
    TempDir t;
    t.write("s/a.txt", "a");
    t.write("s/ok/x.txt", "x");
    t.write("s/long-folder-\x1b[2J/1", "1");
    t.write("s/long-folder-\x1b[2J/2", "2");
    t.write("s/long-folder-\x1b[2J/sub/3", "3");
    t.write("s/long-file-name.txt", "f");
    const std::string root = t / "s";
    // "/ok/x.txt" has 9 characters and stays within the 10 allowed after the root. "/long-folder-"
    // alone has 13 and "/long-file-name.txt" has 19.
    const std::size_t limit = root.size() + 10; // "/ok/x.txt" fits, the long names do not
    struct Case {
        bool counts;
        std::string told;
    };
    // Counted, the folder with 1, 2, sub and 3 makes 5, and the long file makes 6. Uncounted, only
    // the folder and the long file are known, which gives 2, with one folder whose content is
    // unknown.
    const Case cases[] = {
        // The folder, its two files, "sub" and the file in it; then the long file.
        {true, "Left out 6 path(s) longer than the file system takes ({limit} bytes), the first: "
               "{root}/long-folder-\\x1b[2J\n"},
        {false, "Left out 2 path(s) longer than the file system takes ({limit} bytes) and "
                "everything below 1 of them, the first: {root}/long-folder-\\x1b[2J\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counts ? "counted" : "uncounted");
        std::string printed;
        // The sink is set before the constructor because the scan and its warning happen there. It
        // is removed before the captured string goes away.
        setPrintSink([&](std::string_view line) { printed += line; });
        ZipDirSourceReader reader(root, {}, "store", std::nullopt,
                                  std::make_shared<ShortPathDisk>(root, limit, c.counts));
        setPrintSink({});
        std::vector<std::string> names;
        for (const auto& e : reader.manifest())
            names.push_back(e->arcname);
        // Leaving out the long names must not affect the others: what fits is still listed, in
        // order and complete.
        EXPECT_EQ(names, (std::vector<std::string>{"s/a.txt", "s/ok/", "s/ok/x.txt"}));
        std::string told = replaceAll(c.told, "{limit}", std::to_string(limit));
        // The whole output is compared, so a second line or a raw control character from the
        // folder's name would fail the test.
        EXPECT_EQ(printed, replaceAll(told, "{root}", root));
    }
}

} // namespace
} // namespace pwk
