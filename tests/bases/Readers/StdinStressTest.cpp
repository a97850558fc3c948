#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "ReaderTestUtil.h"
#include "bases/Readers/StdinSourceReader.h"
#include "support/Sizes.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

using test::ScriptedInput;

using test::MiB;

struct PassOutcome {
    std::uint64_t start = 0;
    Bytes bytes;
    bool abandoned = false;
    bool completed = false;
    std::string error;
};

// Pulls a pass, stopping early after `stopAfter` bytes when given.
PassOutcome runPass(StdinSourceReader& r, std::uint64_t start, std::size_t chunk,
                    std::optional<std::size_t> stopAfter) {
    PassOutcome o;
    o.start = start;
    try {
        auto pass = r.iterChunks(chunk, static_cast<std::int64_t>(start));
        Bytes c;
        while (true) {
            if (stopAfter && o.bytes.size() >= *stopAfter) {
                o.abandoned = true;
                break;
            }
            if (!pass->nextInto(c)) {
                o.completed = true;
                break;
            }
            o.bytes.insert(o.bytes.end(), c.begin(), c.end());
        }
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    return o;
}

// Cache mode: a first pass and several followers at random offsets and times, some of them
// abandoned, so the writer role moves between passes. Every pass must see exactly the bytes of
// the input from its offset; when the input fails, no pass may end normally past the failure.
TEST(StdinStressTest, ConcurrentCachePassesSeeEveryByteInOrderOnce) {
    test::TempDir tmp;
    test::ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::size_t size = 12 * MiB;
    Bytes content = test::randomBytes(size, 99);
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::mt19937 rng(seed);
        bool failing = seed % 3 == 0;
        auto in = std::make_shared<ScriptedInput>(content, seed, 150000);
        in->jitter(300);
        std::size_t failAt = failing ? 1 + rng() % (size - 1) : 0;
        if (failing) in->failAfter(failAt);
        auto r = std::make_shared<StdinSourceReader>("-", FileNameArg{}, true, in);
        r->setFollowTimeouts(0.05, 20.0);

        std::vector<PassOutcome> outcomes(7);
        std::vector<std::thread> threads;
        // The first pass, often abandoned early.
        std::optional<std::size_t> firstStop;
        if (rng() % 2) firstStop = rng() % (size / 2);
        outcomes[0] = runPass(*r, 0, 65536, firstStop);
        for (std::size_t i = 1; i < outcomes.size(); ++i) {
            std::uint64_t start = rng() % (size + 1);
            if (i == 1) start = 0;
            std::size_t chunk = 1000 + rng() % 200000;
            std::optional<std::size_t> stop;
            if (i > 2 && rng() % 2) stop = rng() % (2 * MiB);
            unsigned delay = rng() % 20;
            threads.emplace_back([&, i, start, chunk, stop, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                outcomes[i] = runPass(*r, start, chunk, stop);
            });
        }
        for (auto& t : threads)
            t.join();

        bool anyCompleted = false;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const auto& o = outcomes[i];
            Bytes expected = test::suffix(content, o.start);
            if (o.completed) {
                anyCompleted = true;
                EXPECT_FALSE(failing && o.start < failAt)
                    << "seed " << seed << " pass " << i << " ended normally after a failure";
                if (!failing) {
                    EXPECT_EQ(o.bytes, expected) << "seed " << seed << " pass " << i;
                }
            } else if (o.abandoned) {
                ASSERT_LE(o.bytes.size(), expected.size() + 200000);
                EXPECT_TRUE(std::equal(o.bytes.begin(),
                                       o.bytes.begin() + std::min(o.bytes.size(), expected.size()),
                                       expected.begin()))
                    << "seed " << seed << " pass " << i;
            } else {
                EXPECT_TRUE(failing) << "seed " << seed << " pass " << i << ": " << o.error;
                EXPECT_TRUE(std::equal(o.bytes.begin(), o.bytes.end(), expected.begin()))
                    << "seed " << seed << " pass " << i;
            }
        }
        if (!failing) {
            EXPECT_TRUE(anyCompleted);
            EXPECT_EQ(r->size(), size) << "seed " << seed;
            EXPECT_EQ(runPass(*r, 0, 65536, std::nullopt).bytes, content);
        }
    }
}

// Hand-off mode: the recipient's transfer breaks at random points and continues on a new pass
// from the byte it reached, while the displaced pass is still pulling on its own thread.
TEST(StdinStressTest, HandoffChainsDeliverTheStreamExactlyOnce) {
    const std::size_t size = 16 * MiB;
    Bytes content = test::randomBytes(size, 5);
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::mt19937 rng(seed);
        auto in = std::make_shared<ScriptedInput>(content, seed, 100000);
        in->jitter(200);
        std::shared_ptr<StdinSourceReader> r;
        {
            test::ScopedEnv env("READER_STDIN_HANDOFF_WINDOW_MB", seed % 2 ? "8" : "4");
            r = std::make_shared<StdinSourceReader>("-", FileNameArg{}, false, in);
        }
        Bytes received;
        auto pass = r->iterChunks(65536, 0);
        std::vector<std::thread> zombies;
        std::atomic<int> takenOver{0};
        // An abandoned pass that a busy machine lets run on may reach the end before the next
        // pass starts; one that stops anywhere else has lost its place.
        std::atomic<int> reachedEnd{0}, endedEarly{0};
        bool done = false;
        while (!done) {
            std::size_t target = received.size() + rng() % (3 * MiB);
            Bytes c;
            while (received.size() < target) {
                if (!pass->nextInto(c)) {
                    done = true;
                    break;
                }
                received.insert(received.end(), c.begin(), c.end());
            }
            if (done) break;
            // The old pass keeps pulling for its abandoned consumer while the new one starts.
            std::shared_ptr<ChunkStream> old(std::move(pass));
            zombies.emplace_back(
                [old, &takenOver, &reachedEnd, &endedEarly, at = received.size(), size] {
                    Bytes sink;
                    std::size_t position = at;
                    try {
                        while (old->nextInto(sink)) {
                            position += sink.size();
                            std::this_thread::sleep_for(std::chrono::microseconds(300));
                        }
                        ++(position == size ? reachedEnd : endedEarly);
                    } catch (const StdinHandoffTakenOver&) {
                        ++takenOver;
                    }
                });
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            ASSERT_TRUE(r->canResumeFrom(static_cast<std::int64_t>(received.size())))
                << "seed " << seed;
            pass = r->iterChunks(1000 + rng() % 100000, static_cast<std::int64_t>(received.size()));
        }
        for (auto& z : zombies)
            z.join();
        EXPECT_EQ(received.size(), content.size()) << "seed " << seed;
        EXPECT_TRUE(received == content) << "seed " << seed;
        EXPECT_EQ(takenOver.load() + reachedEnd.load(), static_cast<int>(zombies.size()))
            << "seed " << seed;
        EXPECT_EQ(endedEarly.load(), 0) << "seed " << seed;
        EXPECT_EQ(r->size(), size);
    }
}

} // namespace
} // namespace pwk
