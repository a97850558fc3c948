/*
 * Tests the in-memory stores behind the server: the login lockout, the one-time download session,
 * download progress, completion notices and superseded requests. Rules that depend on minutes run
 * on a clock moved by hand, handed to the store as a function, while the completion tests wait for
 * short spells of real time. The thread tests start their jthreads in an inner block; its closing
 * brace joins them, so the checks below it see finished work. Stores are local to a test and share
 * nothing, but the threshold test changes the process environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "bases/Server/AuthRateLimiter.h"
#include "bases/Server/DownloadProgressStore.h"
#include "bases/Server/DownloadSessionStore.h"
#include "bases/Server/HTTPDownloadCompletionStore.h"
#include "bases/Server/LogicalDownloadRequestStore.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, shared by every thread.
class FakeClock {
public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    }
    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
    // The returned function keeps a pointer to this clock, so the clock must outlive the store
    // that holds it. Tests declare the clock first, which destroys it last.
    MonotonicClock fn() {
        return [this] { return now(); };
    }

private:
    // Starts 1000 seconds after the clock's epoch. It is atomic because stores may read the time
    // from several threads.
    std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

TEST(AuthRateLimiterTest, FiveFailuresLockOneTypeForFiveMinutes) {
    FakeClock clock;
    AuthRateLimiter limiter(clock.fn());
    // Four failures stay one below the limit of five, so nothing locks yet.
    for (int i = 0; i < 4; ++i)
        limiter.recordFailure("pickup");
    EXPECT_FALSE(limiter.isLocked("pickup"));
    limiter.recordSuccess("pickup");
    for (int i = 0; i < 4; ++i)
        limiter.recordFailure("pickup");
    EXPECT_FALSE(limiter.isLocked("pickup")); // the success reset the count
    limiter.recordFailure("pickup");
    EXPECT_TRUE(limiter.isLocked("pickup"));
    // The clock has not moved since the fifth failure, so the remaining time is exactly 300 s; a
    // real clock would make this equality fail.
    EXPECT_EQ(limiter.lockRemaining("pickup"), std::chrono::steady_clock::duration(300s));

    // Failures are counted per type: locking "email" leaves "pubkey" open.
    for (int i = 0; i < 5; ++i)
        limiter.recordFailure("email");
    EXPECT_TRUE(limiter.isLocked("email"));
    EXPECT_FALSE(limiter.isLocked("pubkey"));

    clock.advance(299s);
    EXPECT_TRUE(limiter.isLocked("pickup"));
    clock.advance(1s);
    EXPECT_FALSE(limiter.isLocked("pickup")); // locked only while now < lockedUntil
    // The count went back to 0 at the lock: five new failures are needed.
    for (int i = 0; i < 4; ++i)
        limiter.recordFailure("pickup");
    EXPECT_FALSE(limiter.isLocked("pickup"));
    limiter.recordFailure("pickup");
    EXPECT_TRUE(limiter.isLocked("pickup"));
    // A success lifts a lock that is still running, not just the failure count.
    limiter.recordSuccess("pickup");
    EXPECT_FALSE(limiter.isLocked("pickup"));
}

// Four threads add one failure each. Were one increment lost, the count would be 3, the extra
// failure below would make 4, and the final lock check would fail.
TEST(AuthRateLimiterTest, ConcurrentFailuresAreAllCounted) {
    FakeClock clock;
    AuthRateLimiter limiter(clock.fn());
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] { limiter.recordFailure("pickup"); });
    }
    EXPECT_FALSE(limiter.isLocked("pickup"));
    limiter.recordFailure("pickup");
    EXPECT_TRUE(limiter.isLocked("pickup"));
}

TEST(DownloadSessionStoreTest, OneSessionEverWithTtl) {
    FakeClock clock;
    DownloadSessionStore store(clock.fn());
    std::string token = store.create();
    // 43 characters from this 64-character alphabet is the length of 32 bytes in unpadded URL-safe
    // Base64: 256 bits / 6, rounded up.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    }));
    // The well-known SHA-256 result for "abc", which fixes the digest as lowercase hex.
    EXPECT_EQ(DownloadSessionStore::digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(store.validate(token));
    EXPECT_FALSE(store.validate(token + "x"));
    EXPECT_FALSE(store.validate(""));
    // The message is checked as well as the type, so a plain EXPECT_THROW would not be enough.
    try {
        store.create();
        ADD_FAILURE() << "a second session was made";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Download session already claimed");
    }
    clock.advance(600s);
    EXPECT_TRUE(store.validate(token)); // exactly at the expiry: still valid
    clock.advance(1s);
    EXPECT_FALSE(store.validate(token));
    // 600 + 1 - 601 puts the clock back at the moment of creation. The token would be within its
    // lifetime again if its digest were still held, so a refusal here proves that expiry is final.
    clock.advance(-601s);
    EXPECT_FALSE(store.validate(token)); // the expired digest was removed
    // Expiry does not free the slot: the store stays claimed and gives out no second token.
    EXPECT_THROW(store.create(), RuntimeError);
    EXPECT_TRUE(store.claimed());
}

// Eight threads race for the single slot. The check and the claim must be one step, or two threads
// could both find it free.
TEST(DownloadSessionStoreTest, ConcurrentCreateHandsOutOneToken) {
    DownloadSessionStore store;
    std::atomic<int> made{0}, refused{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                try {
                    store.create();
                    ++made;
                } catch (const RuntimeError&) {
                    ++refused;
                }
            });
    }
    // Each thread ends in exactly one of the two counters, so 1 + 7 accounts for all eight.
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(refused.load(), 7);
}

TEST(DownloadProgressStoreTest, StallsAreReportedOnceUntilProgress) {
    FakeClock clock;
    DownloadProgressStore store(clock.fn(), 60);
    store.registerDownload("a", 100);
    store.registerDownload("b", std::nullopt);
    clock.advance(59s);
    // This restarts the idle time of "b" at 59 s. At 60 s "a" has been idle for 60 s and "b" for
    // only 1 s.
    store.update("b", 10);
    EXPECT_TRUE(store.getStalledDownloads().empty());
    clock.advance(1s);
    auto stalled = store.getStalledDownloads(); // inclusive threshold
    // An ASSERT, because the next lines index the first element.
    ASSERT_EQ(stalled.size(), 1u);
    EXPECT_EQ(stalled[0].downloadId, "a");
    EXPECT_EQ(stalled[0].written, 0u);
    stalled[0].written = 999; // a copy
    EXPECT_EQ(store.get("a")->written, 0u);
    store.markStallReported("a");
    EXPECT_TRUE(store.getStalledDownloads().empty());

    store.update("a", 0); // even without new bytes the mark is cleared
    EXPECT_FALSE(store.get("a")->stallReported);
    // Now at 120 s: "a" was last updated at 60 s and "b" at 59 s, so they have been idle for 60 s
    // and 61 s and both count as stalled.
    clock.advance(60s);
    auto both = store.takeStalledDownloads();
    EXPECT_EQ(both.size(), 2u);
    // Taking marks what it returns, so no separate markStallReported call is needed.
    EXPECT_TRUE(store.takeStalledDownloads().empty());

    // An update for an unknown id is ignored and creates no record.
    store.update("nobody", 5);
    EXPECT_FALSE(store.get("nobody"));
    store.registerDownload("a", 7); // replaces
    EXPECT_FALSE(store.get("a")->stallReported);
    EXPECT_EQ(store.get("a")->total, 7u);
    store.unregister("a");
    EXPECT_FALSE(store.get("a"));
}

// Eight threads poll five times each, 40 polls for 100 stalled downloads. Finding and marking must
// happen under one lock, or two pollers could return the same id.
TEST(DownloadProgressStoreTest, ConcurrentPollersTakeEachStallOnce) {
    FakeClock clock;
    DownloadProgressStore store(clock.fn(), 60);
    for (int i = 0; i < 100; ++i)
        store.registerDownload("d" + std::to_string(i), 10);
    clock.advance(61s);
    std::mutex m;
    std::vector<std::string> taken;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int round = 0; round < 5; ++round) {
                    // Called before the mutex is taken, so the pollers really compete inside the
                    // store; the mutex guards only the result vector.
                    auto got = store.takeStalledDownloads();
                    std::lock_guard lock(m);
                    for (auto& r : got)
                        taken.push_back(r.downloadId);
                }
            });
    }
    EXPECT_EQ(taken.size(), 100u);
    // The total rules out missing ids and the set rules out repeats; together they show each id
    // was taken once.
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), 100u);
    // Progress clears the mark of "d5" alone. After 60 s more the others are still idle but
    // already reported, so only "d5" comes back.
    store.update("d5", 1);
    clock.advance(60s);
    auto again = store.takeStalledDownloads();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].downloadId, "d5");
}

TEST(DownloadProgressStoreTest, ThresholdSettingFallsBackOnBadValues) {
    ::setenv("STALL_DETECTION_SECONDS", "2", 1);
    // The variable is read on each call, so the three calls here give different answers. Text that
    // is not a number, or no variable at all, gives 60.
    EXPECT_EQ(DownloadProgressStore::readStallThreshold(), 2);
    ::setenv("STALL_DETECTION_SECONDS", "soon", 1);
    EXPECT_EQ(DownloadProgressStore::readStallThreshold(), 60);
    ::unsetenv("STALL_DETECTION_SECONDS");
    EXPECT_EQ(DownloadProgressStore::readStallThreshold(), 60);
}

TEST(HTTPDownloadCompletionStoreTest, AcknowledgeAndWait) {
    HTTPDownloadCompletionStore store;
    EXPECT_EQ(store.acknowledge("x"), "unknown");
    EXPECT_FALSE(store.wait("x", 1ms));
    store.registerDownload("x");
    // Registered but not acknowledged: the wait runs out and reports false.
    EXPECT_FALSE(store.wait("x", 20ms));
    std::atomic<bool> released{false};
    // Whether the waiter is already waiting or comes after the notice, it is released.
    std::jthread waiter([&] { released = store.wait("x", 10s); });
    EXPECT_EQ(store.acknowledge("x"), "accepted");
    waiter.join();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(store.acknowledge("x"), "duplicate");
    // The notice stays set, so a later wait succeeds even with no time to wait.
    EXPECT_TRUE(store.wait("x", 0ms));
    store.unregister("x");
    EXPECT_EQ(store.acknowledge("x"), "unknown");
}

TEST(HTTPDownloadCompletionStoreTest, WaiterOutlivesUnregister) {
    HTTPDownloadCompletionStore store;
    store.registerDownload("y");
    // Starts as true, so the false checked at the end can only come from the wait.
    std::atomic<bool> result{true};
    std::jthread waiter([&] { result = store.wait("y", 200ms); });
    // Gives the waiter time to begin. Should it start late, it finds no record and still returns
    // false.
    std::this_thread::sleep_for(20ms);
    store.unregister("y"); // the waiter still holds the event
    waiter.join();
    EXPECT_FALSE(result.load());
}

// The notice that wakes a wait holding no thread: once per download, whichever way it ends.
TEST(HTTPDownloadCompletionStoreTest, WhenSettledCallsOnceEveryWay) {
    struct Case {
        const char* name;
        bool registered;
        bool acknowledgeFirst; // settled before the callback is given
        std::function<void(HTTPDownloadCompletionStore&)> settle;
        bool noticed; // what a wait says afterwards
    };
    auto acknowledge = [](HTTPDownloadCompletionStore& s) { s.acknowledge("d"); };
    auto release = [](HTTPDownloadCompletionStore& s) { s.releaseAll(); };
    auto nothing = [](HTTPDownloadCompletionStore&) {};
    const std::vector<Case> cases = {
        {"acknowledged later", true, false, acknowledge, true},
        {"acknowledged before", true, true, nothing, true},
        {"share ends", true, false, release, false},
        {"no record", false, false, nothing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPDownloadCompletionStore store;
        if (c.registered) store.registerDownload("d");
        if (c.acknowledgeFirst) store.acknowledge("d");
        int calls = 0;
        // In the rows whose settle step does nothing, the callback must run inside this very call,
        // because the download is already settled or was never registered.
        store.whenSettled("d", [&] { ++calls; });
        c.settle(store);
        EXPECT_EQ(calls, 1);
        // Ending the share settles the download without a notice: the callback runs, yet a wait
        // still says false.
        EXPECT_EQ(store.wait("d", 0ms), c.noticed);
        // Neither a later notice nor the share's end calls again.
        store.acknowledge("d");
        store.releaseAll();
        EXPECT_EQ(calls, 1);
    }
    // Before it settles, nothing is called.
    HTTPDownloadCompletionStore store;
    store.registerDownload("e");
    int calls = 0;
    store.whenSettled("e", [&] { ++calls; });
    EXPECT_EQ(calls, 0);
    store.acknowledge("e");
    EXPECT_EQ(calls, 1);
}

TEST(LogicalDownloadRequestStoreTest, OverlapRules) {
    using S = LogicalDownloadRequestStore;
    // Ends are inclusive and a missing end means open to infinity. So 0-99 and 100-199 are apart,
    // while 0-99 and 99-200 share byte 99.
    struct Case {
        std::uint64_t s1;
        std::optional<std::uint64_t> e1;
        std::uint64_t s2;
        std::optional<std::uint64_t> e2;
        bool overlap;
    };
    const std::vector<Case> cases = {
        {0, std::nullopt, 1000, std::nullopt, true},
        {0, 99, 100, 199, false},
        {0, 99, 99, 200, true},
        {500, 600, 0, std::nullopt, true},
        {UINT64_MAX - 1, std::nullopt, 0, 10, false},
        {0, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::overlaps(c.s1, c.e1, c.s2, c.e2), c.overlap) << c.s1 << " " << c.s2;
        // Swapping the two ranges must not change the answer.
        EXPECT_EQ(S::overlaps(c.s2, c.e2, c.s1, c.e1), c.overlap);
    }
}

TEST(LogicalDownloadRequestStoreTest, NewerOverlappingRequestsSupersede) {
    LogicalDownloadRequestStore store;
    EXPECT_TRUE(store.registerRequest("X", "r1", 0, std::nullopt).empty());
    // The call returns the ids it marks; the open range of r1 covers 0-99.
    EXPECT_TRUE(store.registerRequest("X", "r2", 0, 99).size() == 1);
    EXPECT_TRUE(store.isSuperseded("X", "r1"));
    EXPECT_FALSE(store.isSuperseded("X", "r2"));
    EXPECT_TRUE(store.registerRequest("Y", "r9", 0, std::nullopt).empty()); // other id
    auto marked = store.registerRequest("X", "r3", 50, std::nullopt);
    EXPECT_EQ(std::set<std::string>(marked.begin(), marked.end()),
              (std::set<std::string>{"r1", "r2"})); // superseded ones are marked again
    // r4 ends at 49 and r3 starts at 50, so r3 stays live.
    EXPECT_TRUE(store.registerRequest("X", "r4", 0, 49).size() == 2); // r1, r2, not r3
    EXPECT_FALSE(store.isSuperseded("X", "r3"));
    EXPECT_FALSE(store.isSuperseded("X", "nope"));
    EXPECT_FALSE(store.isSuperseded("nope", "r1"));

    auto record = store.get("X", "r3");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->logicalDl, "X");
    EXPECT_EQ(record->rangeStart, 50u);
    EXPECT_FALSE(record->rangeEnd);
    EXPECT_GT(record->startedAt, 0);

    for (const char* id : {"r1", "r2", "r3", "r4"})
        store.unregister("X", id);
    EXPECT_FALSE(store.get("X", "r4"));
    // r5 would overlap all four earlier ranges, so an empty result shows that unregister removed
    // them.
    EXPECT_TRUE(store.registerRequest("X", "r5", 0, std::nullopt).empty());
}

// All 400 ranges start at 0 with no end, so each overlaps every other. If marking and inserting
// were separate steps, two threads could miss each other and leave two live requests.
TEST(LogicalDownloadRequestStoreTest, ConcurrentRegistrationsLeaveOneLiveRequest) {
    LogicalDownloadRequestStore store;
    {
        std::vector<std::jthread> threads;
        // The thread number is captured by value because the loop changes it while earlier threads
        // are running.
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i)
                    store.registerRequest("L", std::to_string(t) + "-" + std::to_string(i), 0,
                                          std::nullopt);
            });
    }
    int live = 0;
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 50; ++i)
            live += !store.isSuperseded("L", std::to_string(t) + "-" + std::to_string(i));
    EXPECT_EQ(live, 1); // only the last one registered is not superseded
}

TEST(SupersededDownloadErrorTest, IsALostConnection) {
    try {
        // Caught through its base type, so code that handles a lost connection also handles a
        // superseded download.
        throw SupersededDownloadError("abc");
    } catch (const http::ConnectionError& e) {
        EXPECT_STREQ(e.what(), "Superseded by newer overlapping request for logical dl=abc");
    }
}

} // namespace
} // namespace pwk
