/*
 * Exercises the cache file that lets a one-time source be read again, alone and through the stdin
 * reader. The first pass writes chunks to a temporary file, later passes read from it, even while
 * it is still growing, and finalize marks it complete. TMPDIR is set before a cache starts,
 * because that decides where the file is created or whether creation fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ReaderTestUtil.h"
#include "bases/Readers/CachingMixin.h"
#include "bases/Readers/StdinSourceReader.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

using test::drain;
using test::errorOf;

TEST(CacheFileTest, FollowWhileWrittenPlainWhenCompleteGoneAfterCleanup) {
    test::TempDir tmp;
    test::ScopedEnv env("TMPDIR", tmp.path());
    CacheFile cache;
    EXPECT_EQ(errorOf<RuntimeError>([&] { cache.readFromCache(100); }), "Cache is not available");
    ASSERT_TRUE(cache.startCaching("zip_deflate_", ".zip"));
    std::string path = *cache.cachedFile();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(tmp.path()));
    EXPECT_TRUE(cache.hasCacheInProgress());
    EXPECT_FALSE(cache.hasCache());

    Bytes content = test::randomBytes(250000);
    Bytes followed;
    // Opened before any byte is written, at an offset that does not exist yet, so the follower has
    // to wait for data instead of taking an empty file for the end.
    auto follower = cache.readFromCache(30000, 1000);
    std::thread t([&] { followed = drain(*follower, 30000); });
    for (std::size_t off = 0; off < content.size(); off += 50000)
        ASSERT_TRUE(cache.cacheChunk(content.data() + off,
                                     std::min<std::size_t>(50000, content.size() - off)));
    // Finalize comes before the join because it tells the follower that no more data will arrive.
    // The followed bytes are compared only after the join, when the thread no longer writes to
    // them.
    ASSERT_TRUE(cache.finalize());
    t.join();
    EXPECT_EQ(followed, test::suffix(content, 1000));
    EXPECT_TRUE(cache.hasCache());
    EXPECT_FALSE(cache.hasCacheInProgress());
    EXPECT_EQ(drain(*cache.readFromCache(65536, 7), 65536), test::suffix(content, 7));
    EXPECT_FALSE(cache.cacheChunk(content.data(), 1)); // closed

    cache.cleanup();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(cache.hasCache());
    EXPECT_EQ(errorOf<RuntimeError>([&] { cache.readFromCache(100); }), "Cache is not available");
}

TEST(CacheFileTest, SwitchedOffOrUncreatableCacheStartsNothing) {
    CacheFile off(false);
    EXPECT_FALSE(off.startCaching("stdin_cache_", ".bin"));
    test::ScopedEnv env("TMPDIR", "/nonexistent/pwk-no-such-folder");
    CacheFile on;
    EXPECT_FALSE(on.startCaching("stdin_cache_", ".bin"));
    EXPECT_FALSE(on.cachedFile().has_value());
}

// Without a cache the first pass still delivers every byte, but the input is then used up: no
// second pass is possible, not even from 0.
TEST(CacheFileTest, AFailingCacheNeverStopsTheFirstPass) {
    test::ScopedEnv env("TMPDIR", "/nonexistent/pwk-no-such-folder");
    Bytes content = test::randomBytes(200000);
    StdinSourceReader r("-", FileNameArg{}, true, std::make_shared<test::ScriptedInput>(content));
    EXPECT_EQ(drain(*r.iterChunks(65536, 0), 65536), content);
    EXPECT_EQ(r.size(), content.size());
    EXPECT_TRUE(r.consumed());
    EXPECT_FALSE(r.canResumeFrom(0));
    EXPECT_EQ(errorOf<RuntimeError>([&] { r.iterChunks(100, 0); }),
              "Stdin has already been consumed and caching failed");
}

TEST(CacheFileTest, ADestroyedReaderRemovesItsCacheOnceNoPassFollowsIt) {
    test::TempDir tmp;
    test::ScopedEnv env("TMPDIR", tmp.path());
    Bytes content = test::randomBytes(100000);
    ChunkIterator pass;
    std::string path;
    {
        StdinSourceReader r("-", FileNameArg{}, true,
                            std::make_shared<test::ScriptedInput>(content));
        // Drained to the end so that the cache is complete before the second pass opens it.
        drain(*r.iterChunks(4096, 0), 4096);
        path = *r.cachedFile();
        // Held outside the block so that it outlives the reader. The file stays until this last
        // user is released, not merely until it has been read to the end.
        pass = r.iterChunks(4096, 10);
    }
    EXPECT_TRUE(std::filesystem::exists(path)); // still followed
    EXPECT_EQ(drain(*pass, 4096), test::suffix(content, 10));
    pass.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace pwk
