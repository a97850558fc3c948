// A folder or file served by the VFS server and read through the client must look exactly
// like the same folder read from the local disk.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "bases/FileSystems/HTTPFileSystem.h"
#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/Readers/FileSourceReader.h"
#include "bases/Readers/SourceReader.h"
#include "bases/VFS/StandInServer.h"
#include "bases/VFS/VFSServer.h"
#include "bases/VFS/VfsTestSupport.h"

namespace pwk {
namespace {

using test::TempDir;

// Each byte depends on its index: with seed 1 the string begins 1, 132, 7. The factor 131 alone
// would repeat every 256 bytes, so i / 977 adds one more step every 977 bytes. A block that
// arrives shifted by 256 bytes or by 1 MiB therefore compares unequal instead of matching by
// accident.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed + i / 977) & 0xff);
    return s;
}

// Seeks once, then reads until a read returns 0, so a short read is not taken for the end of the
// file. The 200000-byte buffer does not divide 1 MiB, which makes full reads straddle the 1 MiB
// boundaries. It takes the base FileSystem, so the local and the remote side run the same code.
std::string readFrom(const FileSystem& fs, const std::string& path, std::uint64_t offset) {
    auto in = fs.open(path);
    in->seek(offset);
    std::string out;
    std::vector<std::uint8_t> buf(200000);
    while (std::size_t n = in->read(buf.data(), buf.size()))
        out.append(reinterpret_cast<const char*>(buf.data()), n);
    return out;
}

struct Listing {
    std::vector<std::string> dirs, files;
    // The defaulted comparison is element by element and so depends on order, which is why walkAll
    // sorts both lists first.
    bool operator==(const Listing&) const = default;
};

// Every directory a walk yields, by path relative to the root, names sorted.
std::map<std::string, Listing> walkAll(const FileSystem& fs) {
    std::map<std::string, Listing> out;
    auto w = fs.walk(fs.rootPath());
    while (WalkEntry* e = w->next()) {
        // The sort works on the walk's own entry, the same list a consumer may edit to steer the
        // walk. Reordering can change which directory comes next but drops none, and the map makes
        // the visiting order irrelevant.
        std::sort(e->dirNames.begin(), e->dirNames.end());
        std::sort(e->fileNames.begin(), e->fileNames.end());
        // Keys are relative so that a disk path and a server path such as "/deep/er" both become
        // "deep/er". The root itself is stored under the empty string.
        out[fs.relPath(e->dirPath, fs.rootPath())] = {e->dirNames, e->fileNames};
    }
    return out;
}

// The folder reader over the client builds the very archive it builds over the local disk, in
// both modes, and a pass from inside the archive is the tail of the whole one.
TEST(VfsFolderArchive, AServedFolderZipsToTheSameBytesAsTheLocalFolder) {
    // Declared before the server, so the folder is removed only after the server is destroyed.
    TempDir dir;
    dir.write("big.bin", pattern(3 * 1048576 + 11, 3));
    dir.write("empty", "");
    dir.write("caf\xc3\xa9/n\xc3\xa4me.txt", "unicode");
    dir.write("deep/er/leaf.bin", pattern(70000, 4));
    dir.mkdir("deep/empty-dir");
    VFSServer server(dir.path());
    server.start();
    for (std::string mode : {"store", "deflate"}) {
        SourceReader::BuildOptions options;
        options.compression = mode;
        auto local = SourceReader::build(dir.path(), options);
        auto remote = SourceReader::build(server.clientUri(), options);
        ASSERT_EQ(remote->className(), "ZipDirSourceReader");
        EXPECT_EQ(remote->contentName(), local->contentName());
        // Runs one pass from the given start to its end, refilling the same chunk buffer on each
        // call. Both readers go through it, so chunk size and start are equal on the two sides.
        auto whole = [](SourceReader& r, std::int64_t start) {
            std::string out;
            auto pass = r.iterChunks(256 * 1024, start);
            Bytes chunk;
            while (pass->nextInto(chunk))
                out.append(chunk.begin(), chunk.end());
            return out;
        };
        std::string expected = whole(*local, 0);
        EXPECT_EQ(whole(*remote, 0), expected) << mode;
        // Size and a start in the middle are compared for the stored archive alone; for the
        // deflated one the whole byte stream is the check.
        if (mode == "store") {
            EXPECT_EQ(remote->size(), local->size());
            std::int64_t middle = static_cast<std::int64_t>(expected.size() / 2);
            EXPECT_EQ(whole(*remote, middle), expected.substr(expected.size() / 2));
        }
    }
}

class VfsEndToEnd : public ::testing::Test {
protected:
    // Builds one folder and opens it twice, straight from disk and through a running server. The
    // links "a" and "b" point back at the folder itself, so a walk that followed them would not
    // end by itself, and "out" leads to a second folder outside the served root. The server has to
    // be started before the client is made from its URI.
    void SetUp() override {
        outside_.write("passwd", "root:x:0:0");
        dir_.write("big.bin", pattern(5 * 1048576 / 2 + 7, 1));
        dir_.write("one", "1");
        dir_.write("empty", "");
        dir_.write("caf\xc3\xa9 & co/n\xc3\xa4me.txt", "unicode");
        dir_.write("deep/er/still/leaf.bin", pattern(70000, 2));
        dir_.mkdir("deep/empty-dir");
        dir_.write("space name.txt", "spaces");
        ::symlink(".", (dir_ / "a").c_str());
        ::symlink(".", (dir_ / "b").c_str());
        ::symlink(outside_.path().c_str(), (dir_ / "out").c_str());
        ::symlink("one", (dir_ / "link-to-one").c_str());
        server_ = std::make_unique<VFSServer>(dir_.path());
        server_->start();
        local_ = std::make_unique<LocalFileSystem>(dir_.path());
        remote_ = std::make_unique<HTTPFileSystem>(server_->clientUri());
    }

    // Members are destroyed in reverse order: the client goes first, then the server, and the
    // folders last. Keep the folders at the top so that nothing serves a directory that is already
    // removed.
    TempDir outside_, dir_;
    std::unique_ptr<VFSServer> server_;
    std::unique_ptr<LocalFileSystem> local_;
    std::unique_ptr<HTTPFileSystem> remote_;
};

TEST_F(VfsEndToEnd, WalkMatchesTheLocalDiskAndNeverEntersDirectoryLinks) {
    auto local = walkAll(*local_);
    auto remote = walkAll(*remote_);
    // Links to directories are listed on both sides; the local walk does not enter them and
    // the remote one finds them empty.
    for (std::string link : {"a", "b", "out"}) {
        SCOPED_TRACE(link);
        // This must come before the lookup by [], which would insert an empty Listing for a
        // missing link and let the next check pass.
        ASSERT_EQ(remote.count(link), 1u);
        EXPECT_EQ(remote[link], Listing{});
        // Taking the link out of the remote map leaves the two maps directly comparable, since the
        // local walk has no entry for it.
        remote.erase(link);
        EXPECT_EQ(local.count(link), 0u);
    }
    EXPECT_EQ(remote, local);
    EXPECT_EQ(remote[""].dirs,
              (std::vector<std::string>{"a", "b", "caf\xc3\xa9 & co", "deep", "out"}));
    EXPECT_EQ(remote_->rootName(), local_->rootName());
    EXPECT_TRUE(remote_->rootIsDir());
}

TEST_F(VfsEndToEnd, StatsMatchTheLocalDisk) {
    for (std::string rel : {"big.bin", "one", "empty", "caf\xc3\xa9 & co/n\xc3\xa4me.txt",
                            "deep/er/still/leaf.bin", "space name.txt", "link-to-one"}) {
        SCOPED_TRACE(rel);
        // The local side takes a full disk path, the remote side a path that starts at the served
        // root.
        Stat l = local_->stat(dir_ / rel), r = remote_->stat("/" + rel);
        EXPECT_EQ(r.size, l.size);
        EXPECT_EQ(r.mtime, l.mtime); // the same double, bit for bit
        EXPECT_FALSE(r.isDir);
        EXPECT_TRUE(remote_->isFile("/" + rel));
        EXPECT_EQ(remote_->getSize("/" + rel), l.size);
    }
    // Directory sizes are expected to be 0 rather than equal to the disk's, while the modification
    // time must still match, also through the links "a" and "out".
    for (std::string rel : {"deep", "deep/er", "deep/empty-dir", "a", "out"}) {
        SCOPED_TRACE(rel);
        Stat r = remote_->stat("/" + rel);
        EXPECT_TRUE(r.isDir);
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(r.mtime, local_->stat(dir_ / rel).mtime);
        EXPECT_TRUE(remote_->isDir("/" + rel));
    }
    EXPECT_TRUE(remote_->stat("/").isDir);
    // Nothing under a directory link can be reached, whatever the path says.
    for (std::string path :
         {"/out/passwd", "/a/one", "/a/a/b/one", "/../one", "/nope", "/deep/../one", "/one/x"}) {
        SCOPED_TRACE(path);
        // On disk several of these paths do resolve: "/a/one" reaches "one" through the link, and
        // "/deep/../one" does so through the parent step. The client must report them absent, just
        // like "/nope" and "/one/x", which goes below a file.
        EXPECT_FALSE(remote_->exists(path));
        EXPECT_THROW(remote_->open(path), NotFoundError);
    }
}

TEST_F(VfsEndToEnd, BytesFromAnyOffsetMatchTheLocalFile) {
    for (std::string rel : {"big.bin", "one", "empty", "deep/er/still/leaf.bin", "link-to-one"}) {
        std::uint64_t size = local_->stat(dir_ / rel).size;
        // The set drops offsets that coincide: "one", with size 1, keeps 0, 1, 11 and the three
        // around 1 MiB. The test for size 0 is needed because size - 1 is unsigned and would wrap
        // to a huge offset. Offsets at and past the end are included on purpose, as both sides
        // must treat them alike.
        std::set<std::uint64_t> offsets = {
            0, size / 2, size ? size - 1 : 0, size, size + 10, 1048575, 1048576, 1048577};
        for (std::uint64_t offset : offsets) {
            SCOPED_TRACE(rel + " @" + std::to_string(offset));
            std::string want = readFrom(*local_, dir_ / rel, offset);
            EXPECT_EQ(readFrom(*remote_, "/" + rel, offset), want);
        }
    }
    EXPECT_THROW(remote_->open("/deep"), IsADirectoryError);
}

TEST_F(VfsEndToEnd, ExcludedNamesAreNeitherListedNorEntered) {
    dir_.write("run.log", "log");
    dir_.write(".git/config", "cfg");
    dir_.write("deep/skip.log/inside.txt", "x");
    // Two rules in one string: a glob for names ending in ".log" and, after "re:", a regular
    // expression for names that start with a dot. The server is created without a filter, so the
    // exclusion has to come from the file system that holds it.
    auto filter = std::make_shared<ExcludeFilter>("*.log, re:^\\.");
    HTTPFileSystem fs(server_->clientUri(), 30.0, filter);
    auto remote = walkAll(fs);
    auto local = walkAll(LocalFileSystem(dir_.path(), filter));
    for (std::string link : {"a", "b", "out"})
        remote.erase(link);
    EXPECT_EQ(remote, local);
    EXPECT_EQ(remote.count(".git"), 0u);
    EXPECT_EQ(remote.count("deep/skip.log"), 0u);
}

TEST_F(VfsEndToEnd, TheWalkEntersOnlyTheDirectoriesTheConsumerLeaves) {
    std::vector<std::string> order;
    auto w = remote_->walk("/");
    while (WalkEntry* e = w->next()) {
        order.push_back(e->dirPath);
        // The entry is edited before the next call to next(), which is when the choice takes
        // effect. With "deep" gone from the root's list, its subdirectories are never reached
        // either.
        e->dirNames.erase(std::remove(e->dirNames.begin(), e->dirNames.end(), "deep"),
                          e->dirNames.end());
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), "/deep"), 0);
    EXPECT_EQ(std::count(order.begin(), order.end(), "/deep/er"), 0);
    // Depth first, the last listed directory first.
    EXPECT_EQ(order, (std::vector<std::string>{"/", "/out", "/caf\xc3\xa9 & co", "/b", "/a"}));
}

TEST_F(VfsEndToEnd, CachedStatusesAreKeptForTheLifeOfTheFileSystem) {
    // The walk must run before the files change, because it is what puts the old statuses into the
    // cache.
    walkAll(*remote_);
    Stat before = remote_->stat("/one");
    dir_.write("one", "now longer");
    std::filesystem::remove(dir_ / "space name.txt");
    EXPECT_EQ(remote_->stat("/one").size, before.size);
    EXPECT_TRUE(remote_->exists("/space name.txt"));
    // Reading what is gone fails with the server's answer.
    std::string error;
    // If nothing is thrown, the text stays empty and the prefix check below fails, so a read that
    // wrongly succeeds is caught too.
    try {
        readFrom(*remote_, "/space name.txt", 0);
    } catch (const RuntimeError& e) {
        error = e.what();
    }
    EXPECT_EQ(error.rfind("HTTP 404 for /file?id=", 0), 0u) << error;
    // A fresh file system sees the changes; a path deleted before its status was fetched is
    // simply absent.
    HTTPFileSystem fresh(server_->clientUri());
    // "now longer" is 10 bytes long, where the cached status still says 1.
    EXPECT_EQ(fresh.stat("/one").size, 10u);
    EXPECT_FALSE(fresh.exists("/space name.txt"));
    HTTPFileSystem lookedUp(server_->clientUri());
    EXPECT_TRUE(lookedUp.exists("/empty"));
    // Its id is known but not its status: the server's 404 for /stat means "not there".
    lookedUp.idForPath("/big.bin");
    // The removal has to follow the id lookup; the other way round, the path would not be in the
    // listing and the request for its status would not be reached.
    std::filesystem::remove(dir_ / "big.bin");
    EXPECT_FALSE(lookedUp.exists("/big.bin"));
    EXPECT_THROW(lookedUp.stat("/big.bin"), NotFoundError);
}

TEST(VfsEndToEndCache, LookupsAndStatusesAreFetchedOnce) {
    test::StandInServer server("abcdef");
    HTTPFileSystem fs(server.uri());
    EXPECT_EQ(fs.stat("/data.bin").size, 6u);
    EXPECT_EQ(fs.stat("/data.bin").size, 6u);
    // The doubled and trailing slashes must lead to the same cached entry as "/data.bin", or the
    // request counts below would rise.
    EXPECT_TRUE(fs.isFile("//data.bin/"));
    EXPECT_EQ(server.count("/list"), 1u);
    EXPECT_EQ(server.count("/stat"), 1u);
    // A walk fills both caches: a fresh file system that walked first asks for no status.
    HTTPFileSystem walked(server.uri());
    walkAll(walked);
    // The counters include the requests of the first file system, so the later checks compare with
    // this snapshot and not with fixed numbers.
    std::size_t lists = server.count("/list"), stats = server.count("/stat");
    EXPECT_EQ(walked.stat("/data.bin").size, 6u);
    EXPECT_EQ(server.count("/list"), lists);
    EXPECT_EQ(server.count("/stat"), stats);
}

TEST_F(VfsEndToEnd, OpenFilesAreReadFromSeveralThreadsInTurns) {
    std::string want = readFrom(*local_, dir_ / "big.bin", 0);
    auto first = remote_->open("/big.bin");
    auto second = remote_->open("/big.bin");
    std::string gotFirst, gotSecond;
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    bool done = false;
    // On each turn one thread pulls a piece of both files, so each file moves to the other
    // thread at every piece.
    auto worker = [&](int me) {
        std::vector<std::uint8_t> buf(300000);
        for (;;) {
            std::unique_lock lock(m);
            // The turn's parity picks the thread; done is part of the condition so that the other
            // thread wakes and leaves once both files are read.
            cv.wait(lock, [&] { return done || turn % 2 == me; });
            if (done) return;
            std::size_t a = first->read(buf.data(), buf.size());
            gotFirst.append(reinterpret_cast<const char*>(buf.data()), a);
            // A third of the buffer keeps the files at different positions. With full reads,
            // big.bin's 2621447 bytes take 9 pieces in the first file and 27 in the second, so the
            // first returns 0 for many turns while the second goes on.
            std::size_t b = second->read(buf.data(), buf.size() / 3);
            gotSecond.append(reinterpret_cast<const char*>(buf.data()), b);
            if (a == 0 && b == 0) done = true;
            ++turn;
            cv.notify_all();
        }
    };
    { std::jthread t0(worker, 0), t1(worker, 1); }
    EXPECT_EQ(gotFirst, want);
    EXPECT_EQ(gotSecond, want);
    EXPECT_GT(turn, 10);
}

TEST_F(VfsEndToEnd, ManyThreadsReadAtOnce) {
    std::string want = readFrom(*local_, dir_ / "big.bin", 0);
    // Sized up front: each thread writes only its own element and the vector never reallocates
    // while they run.
    std::vector<std::string> got(6);
    {
        // The threads are joined when this vector is destroyed, so the block must close before the
        // results are compared.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] {
                std::uint64_t offset = i * 400000;
                got[i] = readFrom(*remote_, "/big.bin", offset);
                walkAll(*remote_);
            });
    }
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], want.substr(i * 400000));
    // Connections go back to the pool instead of piling up.
    EXPECT_LE(remote_->sessions().idleCount(), vfs::HttpSessionPool::MAX_IDLE);
}

TEST(VfsFactory, AVfsFileBecomesAFileReaderOverTheClient) {
    TempDir dir;
    std::string path = dir.write("film.bin", pattern(1048576 + 4321, 3));
    VFSServer server(path);
    server.start();
    auto reader = SourceReader::build(server.clientUri());
    auto* fileReader = dynamic_cast<FileSourceReader*>(reader.get());
    ASSERT_NE(fileReader, nullptr);
    auto localReader = SourceReader::build(path);
    EXPECT_EQ(reader->path(), "/");
    EXPECT_EQ(reader->contentName(), "film.bin");
    EXPECT_EQ(reader->size(), localReader->size());
    // The starts surround the 1 MiB boundary, and the last one, 1052896, is the file's final byte,
    // leaving a pass of exactly one byte.
    for (std::int64_t start : {0L, 1L, 1048575L, 1048576L, 1048576L + 4320L}) {
        SCOPED_TRACE(start);
        auto collect = [&](SourceReader& r) {
            std::string out;
            auto pass = r.iterChunks(65536, start);
            while (auto chunk = pass->next())
                out.append(chunk->begin(), chunk->end());
            return out;
        };
        EXPECT_EQ(collect(*reader), collect(*localReader));
    }
}

TEST(VfsFactory, TwoPassesOfOneReaderSwapThreadsAtEveryChunk) {
    TempDir dir;
    std::string content = pattern(3 * 1048576 + 333, 4);
    std::string path = dir.write("pass.bin", content);
    VFSServer server(path);
    server.start();
    auto reader = SourceReader::build(server.clientUri());
    // The second pass starts 777 bytes in, so the two never ask for the same ranges although they
    // share one reader.
    ChunkIterator passes[2] = {reader->iterChunks(262144, 0), reader->iterChunks(262144, 777)};
    std::string got[2];
    bool ended[2] = {false, false};
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    std::string failure;
    auto worker = [&](int me) {
        for (;;) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return (ended[0] && ended[1]) || turn % 2 == me; });
            if (ended[0] && ended[1]) return;
            // An exception that left the thread function would terminate the whole test program.
            // It is kept as text instead, and both passes are marked ended so that neither thread
            // waits forever.
            try {
                for (int p = 0; p < 2; ++p) {
                    // The passes end on different turns: with full chunks the first has 13 and the
                    // second 12, so an ended one is skipped while the other finishes.
                    if (ended[p]) continue;
                    auto chunk = passes[p]->next();
                    if (!chunk)
                        ended[p] = true;
                    else
                        got[p].append(chunk->begin(), chunk->end());
                }
            } catch (const std::exception& e) {
                failure = e.what();
                ended[0] = ended[1] = true;
            }
            ++turn;
            cv.notify_all();
        }
    };
    { std::jthread t0(worker, 0), t1(worker, 1); }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(got[0], content);
    EXPECT_EQ(got[1], content.substr(777));
}

} // namespace
} // namespace pwk
