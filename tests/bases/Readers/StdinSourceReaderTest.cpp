/*
 * Runs a reader of standard input in its two modes: one copies the input to a cache file, the
 * other keeps a window of recent bytes in memory and hands the input from pass to pass. The tests
 * build a reader over a scripted input or a pipe, open passes at chosen offsets, drain them and
 * compare the bytes with known content. Passes of one reader share one input that can be read
 * once, so the order in which they are opened, drained and dropped is what a test sets up. Holding
 * the input at a byte count freezes a pass midway while others join, take over or fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "ReaderTestUtil.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/StdinHandoffWindow.h"
#include "bases/Readers/StdinSourceReader.h"
#include "support/Sizes.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

using test::drain;
using test::errorOf;
using test::ScriptedInput;

using test::MiB;

// The window setting stands in the environment only until this function returns, so the reader has
// to take it in during construction. A later change of the variable has no effect on a reader made
// here.
std::shared_ptr<StdinSourceReader> makeReader(bool cache, std::shared_ptr<StdinInput> in,
                                              std::optional<std::string> windowMb = std::nullopt) {
    test::ScopedEnv env("READER_STDIN_HANDOFF_WINDOW_MB", windowMb);
    return std::make_shared<StdinSourceReader>("-", FileNameArg{}, cache, std::move(in));
}

// Cache files go to a folder of the test's own.
class StdinTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    // Declared after tmp because members are initialised in that order and this one needs the
    // folder's path. It is also destroyed first, while the folder object still exists.
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path()};

    // Lists whatever lies in the folder without filtering by name, so a test that expects it empty
    // also catches stray files of another kind. The order is that of the directory and not sorted.
    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(tmp.path()))
            out.push_back(e.path().filename().string());
        return out;
    }
};

// Builds the default name expected for a moment in local time. Every field is zero-padded, so with
// a four-digit year the name has 6 + 8 + 1 + 6 + 4 = 25 characters and fits the buffer.
std::string localStamp(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "stdin-%Y%m%d-%H%M%S.bin", &local);
    return buf;
}

TEST_F(StdinTest, FieldsAndDefaultName) {
    // The clock is read on both sides of the construction because the second may tick over in
    // between. The name may then carry either stamp.
    std::time_t before = std::time(nullptr);
    auto r = makeReader(true, std::make_shared<ScriptedInput>(Bytes{}));
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(r->path(), "-");
    const std::string& name = r->contentName();
    EXPECT_TRUE(name == localStamp(before) || name == localStamp(after)) << name;
    EXPECT_EQ(r->contentType(), "application/octet-stream");
    EXPECT_FALSE(r->supportsRange());
    EXPECT_FALSE(r->supportsUploadResume());
    EXPECT_EQ(r->directory(), "");
    EXPECT_FALSE(r->getMetadataHash().has_value());
    // The arguments are made up. Standard input has no metadata hash to compare with, so the check
    // accepts them and does not throw.
    EXPECT_TRUE(r->validateIntegrity(1, 2.0, std::string("x"), true));
    EXPECT_FALSE(r->consumed());
}

TEST_F(StdinTest, EveryOffsetYieldsExactlyTheSuffixInBothModes) {
    const std::size_t chunk = 65536;
    Bytes content = test::randomBytes(3 * chunk + 123);
    const std::uint64_t n = content.size();
    // The content is 3 * 65536 + 123 = 196731 bytes. The offsets lie at and beside chunk borders,
    // on the last byte (a suffix of one byte) and at n, where the pass must be empty but is still
    // allowed.
    const std::vector<std::uint64_t> offsets = {0,         1,         chunk - 1, chunk,
                                                chunk + 1, 2 * chunk, n - 1,     n};
    for (bool cache : {true, false}) {
        auto r = makeReader(cache, std::make_shared<ScriptedInput>(content, 3, 5000));
        // The length of standard input is unknown until a pass has reached its end; only then does
        // size() answer.
        EXPECT_FALSE(r->size().has_value());
        EXPECT_EQ(drain(*r->iterChunks(chunk, 0), chunk), content) << "first pass";
        EXPECT_EQ(r->size(), n);
        for (auto start : offsets) {
            // Without a cache, a pass from 0 would be a new download taking standard input over.
            if (!cache && start == 0) {
                EXPECT_FALSE(r->canResumeFrom(0));
                EXPECT_THROW(r->iterChunks(chunk, 0), RuntimeError);
                continue;
            }
            // This holds in hand-off mode too, even after the end: the content is far smaller than
            // the default window, so every offset above 0 is still in memory.
            EXPECT_TRUE(r->canResumeFrom(static_cast<std::int64_t>(start)));
            auto pass = r->iterChunks(chunk, static_cast<std::int64_t>(start));
            EXPECT_EQ(drain(*pass, chunk), test::suffix(content, start))
                << (cache ? "cache" : "hand-off") << " start " << start;
        }
        EXPECT_FALSE(r->canResumeFrom(-1));
    }
}

TEST_F(StdinTest, TheFirstPassPassesShortReadsOnAtOnce) {
    for (bool cache : {true, false}) {
        auto in = std::make_shared<ScriptedInput>(test::randomBytes(5000), 1, 0);
        in->holdAfter(100);
        auto r = makeReader(cache, in);
        auto pass = r->iterChunks(65536, 0);
        // Waiting for a full chunk would block here until the input is released.
        auto first = std::async(std::launch::async, [&] { return pass->next(); });
        ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto chunk = first.get();
        ASSERT_TRUE(chunk.has_value());
        // The input stops after 100 bytes, so the first chunk has exactly those 100 although 65536
        // were asked for. The rest is 5000 - 100 = 4900 bytes.
        EXPECT_EQ(chunk->size(), 100u);
        in->release();
        EXPECT_EQ(drain(*pass, 65536).size(), 4900u);
    }
}

TEST_F(StdinTest, PassesDuringTheFirstFollowTheGrowingCache) {
    Bytes content = test::randomBytes(6 * MiB);
    auto in = std::make_shared<ScriptedInput>(content, 5);
    in->holdAfter(2 * MiB);
    auto r = makeReader(true, in);
    auto first = r->iterChunks(MiB, 0);
    Bytes a;
    std::thread ta([&] { a = drain(*first, MiB); });
    // Waits until the first pass has pulled all the input gives before the hold, so the following
    // checks see a pass that is really stuck midway.
    while (in->delivered() < 2 * MiB)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(r->consumed());
    // Offset 5 MiB has not been read yet. It is accepted because the cache is still growing, and a
    // pass from there waits until the bytes arrive.
    EXPECT_TRUE(r->canResumeFrom(5 * MiB));
    Bytes b, c;
    std::thread tb([&] { b = drain(*r->iterChunks(100000, 0), 100000); });
    std::thread tc([&] { c = drain(*r->iterChunks(300000, 5 * MiB + 1), 300000); });
    // Gives both followers time to catch up with the cache and wait before the input goes on. The
    // expected bytes are the same if they start later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    in->release();
    ta.join();
    tb.join();
    tc.join();
    EXPECT_EQ(a, content);
    EXPECT_EQ(b, content);
    EXPECT_EQ(c, test::suffix(content, 5 * MiB + 1));
    EXPECT_EQ(r->size(), content.size());
}

TEST_F(StdinTest, CacheFileLivesInTheTemporaryFolderUntilShutdown) {
    Bytes content = test::randomBytes(300000);
    auto r = makeReader(true, std::make_shared<ScriptedInput>(content));
    drain(*r->iterChunks(65536, 0), 65536);
    auto files = cacheFiles();
    ASSERT_EQ(files.size(), 1u);
    // Finding the text at position 0 is a test for the prefix.
    EXPECT_EQ(files[0].rfind("stdin_cache_", 0), 0u);
    EXPECT_EQ(files[0].substr(files[0].size() - 4), ".bin");
    struct ::stat st {};
    ASSERT_EQ(::stat((tmp / files[0]).c_str(), &st), 0);
    // The cache holds whatever was piped in, so no other user may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), content.size());

    // Shutdown deletes the cache file. The input has been read to its end by then, so the reader
    // has no source left and must refuse a new pass instead of giving an empty one.
    PWKEvent::applicationShutdown.trigger();
    EXPECT_TRUE(cacheFiles().empty());
    EXPECT_TRUE(r->consumed());
    EXPECT_EQ(errorOf<RuntimeError>([&] { r->iterChunks(1000, 0); }),
              "Stdin has already been consumed and caching failed");
}

TEST_F(StdinTest, ShutdownDuringTheFirstPassFailsFollowersInsteadOfEndingThem) {
    Bytes content = test::randomBytes(4 * MiB);
    auto in = std::make_shared<ScriptedInput>(content);
    in->holdAfter(MiB);
    auto r = makeReader(true, in);
    auto first = r->iterChunks(65536, 0);
    // Drains up to the byte where the input is held. The first pass stays alive but pulls no more,
    // so the follower below reads 1 MiB from the cache and then waits.
    drain(*first, 65536, MiB);
    auto follower = r->iterChunks(65536, 0);
    std::string error;
    std::thread tf([&] { error = errorOf<RuntimeError>([&] { drain(*follower, 65536); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    PWKEvent::applicationShutdown.trigger();
    tf.join();
    // Only the beginning of the text is fixed here. What matters is that the follower fails, since
    // a normal end would make 1 MiB look like the whole stream.
    EXPECT_EQ(error.rfind("Cache writing failed: ", 0), 0u) << error;
    in->release();
}

TEST_F(StdinTest, AFailingFirstPassFailsItsFollowers) {
    Bytes content = test::randomBytes(4 * MiB);
    auto in = std::make_shared<ScriptedInput>(content);
    in->failAfter(MiB);
    auto r = makeReader(true, in);
    auto first = r->iterChunks(65536, 0);
    // The first pass stops halfway to the failure and keeps its role as the writer. The follower
    // starts there and depends on it for every further byte.
    drain(*first, 65536, MiB / 2);
    auto follower = r->iterChunks(65536, MiB / 2);
    std::string followerError;
    std::thread tf(
        [&] { followerError = errorOf<RuntimeError>([&] { drain(*follower, 65536); }); });
    // The pass that reads the input gets the system's error itself. Its followers get a
    // RuntimeError with the same text behind a prefix.
    EXPECT_EQ(errorOf<OSError>([&] { drain(*first, 65536); }), "[Errno 5] Input/output error");
    tf.join();
    EXPECT_EQ(followerError, "Cache writing failed: [Errno 5] Input/output error");
    // The partial cache is deleted and the size stays unknown, so nothing later can take the 1 MiB
    // for complete content.
    EXPECT_TRUE(cacheFiles().empty());
    EXPECT_FALSE(r->size().has_value());
}

TEST_F(StdinTest, AnAbandonedFirstPassIsContinuedByTheNextPass) {
    Bytes content = test::randomBytes(8 * MiB);
    auto r = makeReader(true, std::make_shared<ScriptedInput>(content));
    {
        auto a = r->iterChunks(65536, 0);
        // The drain stops once it has at least 1 MiB, and the last chunk may go beyond that.
        // Leaving the block destroys the pass, which gives up the writer's role.
        EXPECT_GE(drain(*a, 65536, MiB).size(), MiB);
    } // consumer A stopped
    EXPECT_FALSE(r->consumed());
    EXPECT_TRUE(r->canResumeFrom(3 * MiB));
    // This pass first replays what the abandoned one left in the cache and then reads the rest
    // from standard input, appending it. The later pass from 5 MiB is served from the finished
    // cache.
    EXPECT_EQ(drain(*r->iterChunks(65536, 0), 65536), content);
    EXPECT_EQ(r->size(), content.size());
    EXPECT_EQ(drain(*r->iterChunks(65536, 5 * MiB), 65536), test::suffix(content, 5 * MiB));
}

TEST_F(StdinTest, OfTwoWaitingFollowersExactlyOneCarriesOn) {
    Bytes content = test::randomBytes(8 * MiB);
    auto in = std::make_shared<ScriptedInput>(content);
    in->holdAfter(2 * MiB);
    auto r = makeReader(true, in);
    auto a = r->iterChunks(65536, 0);
    drain(*a, 65536, MiB);
    Bytes b, c;
    std::thread tb([&] { b = drain(*r->iterChunks(65536, 0), 65536); });
    std::thread tc([&] { c = drain(*r->iterChunks(50000, 3 * MiB), 50000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Drops the writer while both followers may be waiting for it. One of them has to become the
    // writer, and the other must go on following.
    a.reset();
    in->release();
    tb.join();
    tc.join();
    EXPECT_EQ(b, content);
    EXPECT_EQ(c, test::suffix(content, 3 * MiB));
    // The input has given out each byte once. Had both followers read from it, the bytes would
    // have been split between them.
    EXPECT_EQ(in->delivered(), content.size());
}

TEST_F(StdinTest, RoadsOfAFreshAndAConsumedReader) {
    for (bool cache : {true, false}) {
        auto r = makeReader(cache, std::make_shared<ScriptedInput>(test::randomBytes(1000)), "0");
        EXPECT_FALSE(r->canResumeFrom(5));
        EXPECT_EQ(errorOf<RuntimeError>([&] { r->iterChunks(100, 5); }),
                  "Stdin does not support Range/offset resume (not seekable)");
        // A refused offset must leave the reader fresh, so that a normal pass from 0 is still
        // possible.
        EXPECT_FALSE(r->consumed());
    }
    // Without the cache and with an empty window, nothing can be read twice.
    auto r = makeReader(false, std::make_shared<ScriptedInput>(test::randomBytes(1000)), "0");
    auto first = r->iterChunks(100, 0);
    // Stops after 300 of 1000 bytes. In hand-off mode a started pass is enough to make the reader
    // count as consumed, while cache mode still says no at such a point.
    drain(*first, 100, 300);
    EXPECT_TRUE(r->consumed());
    EXPECT_FALSE(r->canResumeFrom(0));
    EXPECT_EQ(errorOf<RuntimeError>([&] { r->iterChunks(100, 0); }),
              "Stdin has already been consumed and caching failed");
}

TEST_F(StdinTest, ASecondPassFromZeroNeverTakesStandardInputOver) {
    Bytes content = test::randomBytes(5000);
    // The window of 1 MiB holds all 5000 bytes, so the refusals below cannot come from bytes
    // having dropped out of it.
    auto r = makeReader(false, std::make_shared<ScriptedInput>(content, 2, 500), "1");
    EXPECT_TRUE(r->canResumeFrom(0)); // before the first pass, 0 is where it starts
    auto first = r->iterChunks(400, 0);
    Bytes head = drain(*first, 400, 1000);
    // The window still holds offset 0, yet a request from 0 is refused and the running pass
    // keeps standard input.
    EXPECT_FALSE(r->canResumeFrom(0));
    EXPECT_EQ(errorOf<RuntimeError>([&] { r->iterChunks(400, 0); }),
              "Stdin has already been consumed and caching failed");
    // The refused request has not displaced the running pass, which goes on at the next byte. Head
    // and rest together must give the content without a gap.
    Bytes rest = drain(*first, 400);
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_EQ(head, content);
    EXPECT_EQ(r->size(), content.size());
    // After the end, the content cannot be fetched again from 0 either.
    EXPECT_FALSE(r->canResumeFrom(0));
    EXPECT_TRUE(cacheFiles().empty()); // hand-off mode writes nothing to disk
}

TEST_F(StdinTest, AbortedPassesFailInsteadOfWaitingForAQuietFeeder) {
    for (bool cache : {true, false}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The write end stays open, so the next read of the pipe blocks instead of seeing the end
        // of the input.
        ASSERT_EQ(::write(fds[1], "first bytes", 11), 11); // then the feeder goes quiet
        auto r = makeReader(cache, makeFdInput(fds[0]));
        auto pass = r->iterChunks(65536, 0);
        ASSERT_TRUE(pass->next().has_value());
        // In cache mode a second download follows the cache that grows no more.
        ChunkIterator follower = cache ? r->iterChunks(65536, 0) : nullptr;
        // Pulls a pass to its end on another thread and turns the outcome into text: "ended" for a
        // normal end, otherwise the error's message. The thread keeps a reference, so the iterator
        // must outlive the future.
        auto drainAll = [](ChunkIterator& it) {
            return std::async(std::launch::async, [&it] {
                try {
                    while (it->next()) {
                    }
                    return std::string("ended");
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
            });
        };
        auto blocked = drainAll(pass);
        auto following = cache ? drainAll(follower) : std::future<std::string>();
        // May run before the threads above have made their first call. The abort must therefore
        // stick and also fail a pull that begins after it.
        r->abortPasses();
        ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(blocked.get(), "standard input closed: the share is ending")
            << (cache ? "cache" : "hand-off");
        if (cache) {
            ASSERT_EQ(following.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_NE(following.get(), "ended"); // failed, not taken for a whole stream
        }
        EXPECT_TRUE(cacheFiles().empty());
        ::close(fds[1]);
        ::close(fds[0]);
    }
}

TEST_F(StdinTest, WindowAfter40MiBCovers8To40) {
    StdinHandoffWindow w(32 * MiB);
    Bytes piece = test::randomBytes(MiB);
    // Of 40 MiB in a 32 MiB window the first 8 MiB drop out. The end offset 40 MiB may be resumed
    // from as well: it reads as empty, meaning nothing has been missed yet.
    for (int i = 0; i < 40; ++i)
        w.append(piece);
    EXPECT_EQ(w.startOffset(), 8 * MiB);
    EXPECT_EQ(w.endOffset(), 40 * MiB);
    EXPECT_TRUE(w.canResumeFrom(8 * MiB));
    EXPECT_TRUE(w.canResumeFrom(40 * MiB));
    EXPECT_FALSE(w.canResumeFrom(8 * MiB - 1));
    // The same piece is appended each time and 8 MiB is a border between pieces, so offset 8 MiB +
    // 5 is byte 5 of the piece.
    EXPECT_EQ(w.read(8 * MiB + 5, 10), Bytes(piece.begin() + 5, piece.begin() + 15));
    EXPECT_TRUE(w.read(40 * MiB, 10).empty());
    EXPECT_EQ(errorOf<RuntimeError>([&] { w.read(8 * MiB - 1, 10); }),
              "Requested resume offset 8388607 is outside stdin handoff window [8388608, "
              "41943040]");
    // One chunk larger than the window keeps its tail.
    StdinHandoffWindow small(10);
    Bytes big = test::randomBytes(25);
    small.append(big);
    // Of 25 bytes the last 10 stay, so the window starts at 25 - 10 = 15 although those bytes came
    // in one call.
    EXPECT_EQ(small.startOffset(), 15u);
    EXPECT_EQ(small.read(15, 100), Bytes(big.begin() + 15, big.end()));

    // A negative size acts as an empty window. Offsets are still counted, so start and end are
    // both 1 MiB and only that offset can be resumed from.
    StdinHandoffWindow none(-5);
    none.append(piece);
    EXPECT_EQ(none.startOffset(), MiB);
    EXPECT_TRUE(none.canResumeFrom(MiB));
    EXPECT_FALSE(none.canResumeFrom(MiB - 1));
}

TEST_F(StdinTest, HandoffAfter40MiBOfA48MiBStream) {
    Bytes content = test::randomBytes(48 * MiB);
    auto r = makeReader(false, std::make_shared<ScriptedInput>(content, 1, 0), std::nullopt);
    auto first = r->iterChunks(MiB, 0);
    // With the default window, 40 MiB drained leave 8 MiB as the oldest offset that can be resumed
    // from, which fits a window of 32 MiB.
    EXPECT_EQ(drain(*first, MiB, 40 * MiB).size(), 40 * MiB);
    EXPECT_TRUE(r->canResumeFrom(8 * MiB));
    EXPECT_FALSE(r->canResumeFrom(8 * MiB - 1));
    EXPECT_EQ(errorOf<RuntimeError>([&] { r->iterChunks(MiB, 8 * MiB - 1); }),
              "Stdin has already been consumed and caching failed");
    auto resumed = r->iterChunks(MiB, 40 * MiB);
    EXPECT_EQ(drain(*resumed, MiB), test::suffix(content, 40 * MiB));
    // The displaced pass throws at its next pull. If it simply ended, its consumer would take 40
    // MiB for the whole stream.
    EXPECT_THROW(drain(*first, MiB), StdinHandoffTakenOver);
}

TEST_F(StdinTest, WindowZeroHandsOffOnlyFromTheCurrentOffset) {
    Bytes content = test::randomBytes(10000);
    auto r = makeReader(false, std::make_shared<ScriptedInput>(content, 4, 1000), "0");
    auto first = r->iterChunks(700, 0);
    Bytes got = drain(*first, 700, 3000);
    // The drain may run past 3000 to the end of a chunk, so the next offset comes from the bytes
    // really received. With an empty window, one byte earlier is already lost.
    std::int64_t reached = static_cast<std::int64_t>(got.size());
    EXPECT_FALSE(r->canResumeFrom(reached - 1));
    EXPECT_TRUE(r->canResumeFrom(reached));
    auto second = r->iterChunks(700, reached);
    Bytes rest = drain(*second, 700);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, content);
}

TEST_F(StdinTest, ASecondHandoffTakesTheStreamFromTheFirst) {
    Bytes content = test::randomBytes(200000);
    auto r = makeReader(false, std::make_shared<ScriptedInput>(content, 8, 3000));
    auto first = r->iterChunks(1000, 0);
    Bytes got = drain(*first, 1000, 20000);
    auto h1 = r->iterChunks(1000, static_cast<std::int64_t>(got.size()));
    Bytes part = drain(*h1, 1000, 20000);
    got.insert(got.end(), part.begin(), part.end());
    auto h2 = r->iterChunks(1000, static_cast<std::int64_t>(got.size()));
    // The second hand-off displaces the first as soon as it is opened, before it is pulled. The
    // failing pull must not take bytes from the input, or the rest would have a gap.
    EXPECT_THROW(drain(*h1, 1000), StdinHandoffTakenOver);
    Bytes rest = drain(*h2, 1000);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, content);
}

TEST_F(StdinTest, WindowSettingIsParsedAsAWholeNumberAtEveryConstruction) {
    struct Case {
        std::optional<std::string> text;
        bool ok;
    } cases[] = {{std::nullopt, true}, {" 16 ", true}, {"+4", true},   {"-3", true},
                 {"1_0", true},        {"1.5", false}, {"abc", false}, {"", false},
                 {"1__0", false},      {"_1", false}};
    for (auto& c : cases)
        for (bool cache : {true, false}) {
            // The setting is parsed in cache mode too, so a bad value fails there at construction
            // as well.
            auto make = [&] {
                makeReader(cache, std::make_shared<ScriptedInput>(Bytes{}), c.text);
            };
            if (c.ok)
                EXPECT_NO_THROW(make()) << c.text.value_or("<unset>");
            else
                EXPECT_THROW(make(), ValueError) << c.text.value_or("<unset>");
        }
    EXPECT_EQ(parseWholeNumber(" -12 "), -12);
    EXPECT_EQ(parseWholeNumber("1_000"), 1000);
    EXPECT_EQ(errorOf<ValueError>([] { parseWholeNumber("1.5"); }),
              "invalid literal for int() with base 10: '1.5'");
}

} // namespace
} // namespace pwk
