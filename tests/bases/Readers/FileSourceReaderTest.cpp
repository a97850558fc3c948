/*
 * Reads one file in chunks from chosen start offsets and compares what comes out with the known
 * content. Most tests write a file into a fresh folder, put a reader on it, open passes with
 * iterChunks and drain them through nextInto or readInto. Others check the metadata hash and the
 * integrity check that compares a file with stored values. The last tests follow a file while it
 * is being written: a CacheWriter appends bytes and reports them through a GrowingFileState that
 * the reader shares, and the same state carries the end or the failure of the writing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../FileSystems/Oracle.h"
#include "ReaderTestUtil.h"
#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/Readers/FileSourceReader.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

using nlohmann::json;
using test::drain;
using test::errorOf;

// The stream is a temporary, so it is flushed and closed before the path is returned; a reader
// built on that path sees the full size.
std::string writeBytes(const test::TempDir& t, const std::string& name, const Bytes& b) {
    std::string p = t / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p;
}

// Append mode keeps the bytes already there, so a file that a reader has already measured grows at
// its end.
void appendBytes(const std::string& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The content is 3017 bytes, three full chunks and 17 more, so the offsets fall on, just before
// and just after chunk edges. Offset 3016 leaves one byte, while 3017 and 3022 must give an empty
// pass, not an error.
TEST(FileSourceReaderTest, EveryOffsetYieldsExactlyTheSuffix) {
    test::TempDir t;
    const std::size_t chunk = 1000;
    Bytes content = test::randomBytes(3 * chunk + 17);
    auto reader = SourceReader::build(writeBytes(t, "f.bin", content));
    const std::uint64_t n = content.size();
    for (std::uint64_t start :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{chunk - 1}, std::uint64_t{chunk},
          std::uint64_t{chunk + 1}, std::uint64_t{2 * chunk}, n - 1, n, n + 5}) {
        auto pass = reader->iterChunks(chunk, static_cast<std::int64_t>(start));
        EXPECT_EQ(drain(*pass, chunk), test::suffix(content, start)) << "start " << start;
        Bytes again;
        EXPECT_FALSE(pass->nextInto(again)); // stays at its end
    }
    // A negative offset is refused by iterChunks itself, before anything is pulled.
    EXPECT_THROW(reader->iterChunks(chunk, -1), ValueError);
}

// Pulls a pass through readInto into a room one chunk long with guard bytes behind it; every
// chunk must be non-empty, at most the chunk size, and leave the guard as it was.
Bytes drainInto(ChunkStream& pass, std::size_t chunkSize) {
    constexpr std::uint8_t GUARD = 0xA5;
    Bytes out, room(chunkSize + 16, GUARD);
    std::size_t got;
    // The span ends at chunkSize although the room is 16 bytes longer, so a small overrun lands in
    // the guard and shows up there.
    while ((got = pass.readInto(std::span(room).first(chunkSize))) > 0) {
        EXPECT_LE(got, chunkSize);
        EXPECT_EQ(Bytes(room.begin() + static_cast<std::ptrdiff_t>(chunkSize), room.end()),
                  Bytes(16, GUARD));
        out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(got));
    }
    // The whole room is offered here, guard included, and a finished pass must still report 0.
    EXPECT_EQ(pass.readInto(room), 0u); // stays at its end
    return out;
}

TEST(FileSourceReaderTest, ReadIntoGivesWhatNextIntoGivesForAFileAndAFolder) {
    test::TempDir t;
    const std::size_t chunk = 1000;
    Bytes content = test::randomBytes(3 * chunk + 17);
    const std::string file = writeBytes(t, "f.bin", content);
    const Bytes member = test::randomBytes(2500, 3);
    t.write("box/a.bin", std::string(member.begin(), member.end()));
    t.write("box/b.txt", "ten bytes.");
    // The file reads into the room itself; the folder's archive pass copies its own chunks.
    for (const std::string& path : {file, t / "box"}) {
        auto reader = SourceReader::build(path);
        for (std::int64_t start : {0, 1, 999, 1000, 3016, 3017, 4000}) {
            // Both passes come from one reader and differ only in how they are pulled. That gives
            // an expected value for the folder too, whose archive bytes the test does not know
            // beforehand.
            Bytes expected = drain(*reader->iterChunks(chunk, start), chunk);
            EXPECT_EQ(drainInto(*reader->iterChunks(chunk, start), chunk), expected)
                << path << " from " << start;
        }
    }
    // A file that shrank ends early, as it does through nextInto.
    auto reader = SourceReader::build(writeBytes(t, "g.bin", content));
    auto pass = reader->iterChunks(chunk, 0);
    // The cut comes after the pass is opened but before its first read, so the pass has to cope
    // with 1500 bytes where the reader was built on 3017.
    ASSERT_EQ(::truncate((t / "g.bin").c_str(), 1500), 0);
    EXPECT_EQ(drainInto(*pass, chunk), Bytes(content.begin(), content.begin() + 1500));
}

TEST(FileSourceReaderTest, ConcurrentPassesAreIndependent) {
    test::TempDir t;
    Bytes content = test::randomBytes(1 << 20);
    auto reader = SourceReader::build(writeBytes(t, "f.bin", content));
    // Sized before the threads start and never resized, so each thread can fill its own slot
    // without a lock; the slots are compared only after every join.
    std::vector<Bytes> results(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            // Chunk sizes run from 4096 to 9096 and starts from 0 to 388885, all inside the
            // 1048576 bytes, so the passes overlap at different positions and a shared file
            // position would mix them up.
            auto pass = reader->iterChunks(4096 + i * 1000, static_cast<std::int64_t>(i * 77777));
            results[i] = drain(*pass, 4096 + i * 1000);
        });
    for (auto& th : threads)
        th.join();
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], test::suffix(content, i * 77777)) << i;
}

TEST(FileSourceReaderTest, AGrowingFileIsReadOnlyToTheSizeTakenAtTheStart) {
    test::TempDir t;
    Bytes content = test::randomBytes(1000);
    std::string p = writeBytes(t, "grow.bin", content);
    auto reader = SourceReader::build(p);
    // The reader was built at 1000 bytes, so the 500 added here must stay invisible: a pass from
    // 900 gives 100 bytes, not 600, and size() stays 1000.
    appendBytes(p, test::randomBytes(500, 9));
    EXPECT_EQ(drain(*reader->iterChunks(64, 0), 64), content);
    EXPECT_EQ(drain(*reader->iterChunks(64, 900), 64).size(), 100u);
    EXPECT_EQ(reader->size(), 1000u);
    // A file that shrank ends early rather than failing.
    ASSERT_EQ(::truncate(p.c_str(), 300), 0);
    EXPECT_EQ(drain(*reader->iterChunks(64, 0), 64), Bytes(content.begin(), content.begin() + 300));
}

// Built directly on a path with no file system, the reader takes its content name from the parent
// folder, "box", not from item.dat. A folder as the path is refused in the constructor.
TEST(FileSourceReaderTest, WithoutAFileSystemTheNameIsTheFoldersName) {
    test::TempDir t;
    std::string p = t.write("box/item.dat", "x");
    FileSourceReader reader(p);
    EXPECT_EQ(reader.contentName(), "box");
    EXPECT_EQ(reader.directory(), t / "box");
    EXPECT_EQ(errorOf<ValueError>([&] { FileSourceReader r(t / "box"); }),
              "Not a file: " + t / "box");
}

// Covers an empty file, a name with a space and accents, times with nanoseconds and a size beyond
// 32 bits, each of which could make the two formulas drift apart.
TEST(FileSourceReaderTest, MetadataHashMatchesThePythonFormula) {
    test::TempDir t;
    std::vector<std::string> files = {t.write("empty", ""), t.write("one", "1"),
                                      t.write("név é.txt", "hello")};
    ASSERT_EQ(std::system(("touch -d '2020-01-02 03:04:05.987654321' '" + files[1] + "'").c_str()),
              0);
    ASSERT_EQ(std::system(("touch -d '1999-12-31 23:59:59.000000001' '" + files[2] + "'").c_str()),
              0);
    std::string sparse = t / "sparse.bin";
    {
        int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Gives a size of 5368709123 bytes without writing any data, which is enough because only
        // the size matters to the hash.
        ASSERT_EQ(::ftruncate(fd, (std::int64_t{5} << 30) + 3), 0);
        ::close(fd);
    }
    files.push_back(sparse);
    json q = json::array();
    for (auto& f : files)
        q.push_back({"metahash", f});
    // All files go to the oracle in one query; answer i belongs to files[i], so the order of the
    // two lists must stay the same.
    json a = test::askOracle(q);
    for (std::size_t i = 0; i < files.size(); ++i) {
        FileSourceReader reader(files[i], {}, std::make_shared<LocalFileSystem>(t.path()));
        EXPECT_EQ(reader.getMetadataHash(), a[i].get<std::string>()) << files[i];
    }
}

TEST(FileSourceReaderTest, MetadataHashDependsOnNameSizeAndTimeOnly) {
    test::TempDir t;
    std::string a = t.write("x/same.txt", "abc");
    std::string b = t.write("y/same.txt", "abc");
    // One touch command sets both files, so name, size and time are equal and only the folder
    // differs.
    ASSERT_EQ(std::system(("touch -d '2022-05-05 10:00:00.5' '" + a + "' '" + b + "'").c_str()), 0);
    FileSourceReader ra(a), rb(b);
    auto ha = ra.getMetadataHash();
    ASSERT_TRUE(ha.has_value());
    EXPECT_EQ(ha->size(), 64u);
    EXPECT_EQ(ha, rb.getMetadataHash()); // the folder plays no part
    // 1651744800.5 is 2022-05-05 10:00:00.5 in UTC. The three calls vary the name, the size and
    // the time in turn.
    EXPECT_NE(ha, metadataHash("other.txt", 3, 1651744800.5));
    EXPECT_NE(ha, metadataHash("same.txt", 4, 1651744800.5));
    EXPECT_NE(ha, metadataHash("same.txt", 3, 1651744800.25));
    ::unlink(a.c_str());
    // The file is looked up again at each call: the hash obtained earlier is not reused, and a
    // missing file gives no value instead of an exception.
    EXPECT_FALSE(ra.getMetadataHash().has_value());
}

// The last argument chooses how a mismatch is reported: with true it throws a message naming the
// path, without it the call returns false.
TEST(FileSourceReaderTest, IntegrityCheckMessages) {
    test::TempDir t;
    std::string p = t.write("doc.txt", "12345");
    FileSourceReader reader(p);
    Stat st = LocalFileSystem(t.path()).stat(p);
    std::string hash = *reader.getMetadataHash();

    EXPECT_TRUE(reader.validateIntegrity(5, st.mtime));
    // A stored hash decides alone: size and time are ignored.
    EXPECT_TRUE(reader.validateIntegrity(999, 1.0, hash, true));
    EXPECT_EQ(errorOf<RuntimeError>(
                  [&] { reader.validateIntegrity(5, st.mtime, std::string(64, '0'), true); }),
              "File modified: " + p);
    EXPECT_FALSE(reader.validateIntegrity(5, st.mtime, std::string(64, '0')));
    // An empty stored hash counts as none.
    EXPECT_EQ(
        errorOf<RuntimeError>([&] { reader.validateIntegrity(6, st.mtime, std::string(), true); }),
        "File size changed: " + p);
    // Times near 1.7e9 seconds are about 2.4e-7 apart as doubles, so adding 1e-6 really changes
    // the value, and even that small difference counts as modified.
    EXPECT_EQ(errorOf<RuntimeError>(
                  [&] { reader.validateIntegrity(5, *st.mtime + 1e-6, std::nullopt, true); }),
              "File modified: " + p);
    ::unlink(p.c_str());
    EXPECT_FALSE(reader.validateIntegrity(5, st.mtime));
    EXPECT_EQ(errorOf<RuntimeError>([&] { reader.validateIntegrity(5, st.mtime, hash, true); }),
              "File no longer exists: " + p);
}

// A writer that appends to a cache file and signals a GrowingFileState.
struct CacheWriter {
    std::string path;
    // Shared with the reader under test, which learns from it how far it may read and when to
    // stop.
    std::shared_ptr<GrowingFileState> state = std::make_shared<GrowingFileState>();
    int fd;
    // Creates the file empty, so a reader can be put on the path before the first write.
    explicit CacheWriter(std::string p) : path(std::move(p)) {
        fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    }
    // Closes the descriptor only. The end of writing is not signalled here; a test that wants its
    // reader to finish calls signalDone itself.
    ~CacheWriter() { ::close(fd); }
    // The bytes go to the file before they are signalled, so a woken reader finds them there. A
    // failed write leaves the function at the assertion and signals nothing. The signal carries
    // the size of this write, not the running total.
    void write(const Bytes& b) {
        ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        state->signalProgress(b.size());
    }
};

TEST(FileSourceReaderTest, FollowModeReadsWhatTheWriterSignalsAndEndsWhenDone) {
    test::TempDir t;
    Bytes content = test::randomBytes(50000);
    // 20000 and 49999 are not yet written when the reader starts, so it has to wait for them.
    // 50000 and 60000 lie at and past the final end and must give an empty result once writing is
    // done.
    for (std::uint64_t start : {0u, 1u, 20000u, 49999u, 50000u, 60000u}) {
        CacheWriter fresh(t / ("c" + std::to_string(start)));
        FileSourceReader r(fresh.path, {}, nullptr, true, fresh.state);
        Bytes got;
        std::thread consumer([&] { got = drain(*r.iterChunks(4096, start), 4096); });
        // Eight writes: seven of 7000 bytes and a last one of 1000, which std::min cuts to the
        // content's end.
        for (std::size_t off = 0; off < content.size(); off += 7000) {
            fresh.write(Bytes(content.begin() + off,
                              content.begin() + std::min(off + 7000, content.size())));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Must come before the join, since the consumer's pass ends only once the writer is done.
        fresh.state->signalDone();
        consumer.join();
        EXPECT_EQ(got, test::suffix(content, start)) << "start " << start;
    }
}

TEST(FileSourceReaderTest, FollowModeFailuresReachTheReader) {
    test::TempDir t;
    {
        CacheWriter w(t / "a.bin");
        FileSourceReader r(w.path, {}, nullptr, true, w.state);
        w.write(test::randomBytes(100));
        auto pass = r.iterChunks(64, 0);
        Bytes chunk;
        ASSERT_TRUE(pass->nextInto(chunk));
        w.state->signalDone(std::make_exception_ptr(OSError("disk full")));
        std::string message;
        try {
            // How many of the remaining 36 or more bytes arrive before the failure is left open;
            // the loop takes whatever comes until the exception.
            while (pass->nextInto(chunk)) {
            }
        } catch (const RuntimeError& e) {
            message = e.what();
            // The writer's error travels along as the cause.
            try {
                std::rethrow_if_nested(e);
            } catch (const OSError& cause) {
                EXPECT_STREQ(cause.what(), "disk full");
            }
        }
        // The message stays empty if nothing was thrown, so this check also catches a pass that
        // ended quietly.
        EXPECT_EQ(message, "Cache writing failed: disk full");
    }
    {
        CacheWriter w(t / "b.bin");
        FileSourceReader r(w.path, {}, nullptr, true, w.state);
        // Short limits keep the test quick; the second value is the one quoted as 0.2s in both
        // messages below.
        r.setFollowTimeouts(0.05, 0.2);
        w.write(test::randomBytes(10));
        auto pass = r.iterChunks(64, 0);
        EXPECT_EQ(errorOf<TimeoutError>([&] { drain(*pass, 64); }),
                  "Follow mode timeout: no new data for 0.2s, read 10 bytes, written 10 bytes");
        // Offset 500 is never reached with 10 bytes written, so this fails while waiting for the
        // start, with a different message from a pass that stalls after reading.
        EXPECT_EQ(errorOf<TimeoutError>([&] { drain(*r.iterChunks(64, 500), 64); }),
                  "Follow mode timeout: waited 0.2s for offset 500, only 10 bytes available");
    }
    EXPECT_EQ(formatSeconds(FileSourceReader::FOLLOW_TOTAL_TIMEOUT), "300.0");
}

} // namespace
} // namespace pwk
