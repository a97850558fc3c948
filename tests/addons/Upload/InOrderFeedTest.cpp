// The hand-off from the upload's workers to the hashing thread, which must see the chunks in
// their order whatever order the workers seal them in.

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "addons/Upload/InOrderFeed.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

// Workers take numbers in order (as from the upload's queue) but hand them on after a random
// delay; the reader must get 1..n in order, and never more than `window` may wait ahead of it.
TEST(InOrderFeed, ManyPushersInAnyOrderGiveTheItemsInTheirOrderWithinTheWindow) {
    struct Case {
        std::size_t window, pushers, items;
    };
    for (const Case c : {Case{1, 4, 200}, Case{2, 8, 300}, Case{8, 8, 400}, Case{3, 1, 50}}) {
        SCOPED_TRACE(::testing::Message() << "window " << c.window << ", " << c.pushers
                                          << " pushers");
        InOrderFeed<std::uint64_t> feed(c.window);
        std::atomic<std::uint64_t> taken{0};
        std::atomic<std::uint64_t> highestPushed{0};
        std::atomic<bool> beyondWindow{false};
        std::vector<std::thread> pushers;
        for (std::size_t p = 0; p < c.pushers; ++p)
            pushers.emplace_back([&, p] {
                std::mt19937 random(static_cast<unsigned>(p));
                for (std::uint64_t n; (n = ++taken) <= c.items;) {
                    if (random() % 3 == 0) std::this_thread::yield();
                    if (!feed.push(n, n * 10)) return;
                    std::uint64_t seen = highestPushed.load();
                    while (n > seen && !highestPushed.compare_exchange_weak(seen, n)) {
                    }
                }
            });
        std::vector<std::uint64_t> got;
        for (std::uint64_t want = 1; want <= c.items; ++want) {
            // Everything pushed so far lies below the item taken next plus the window.
            if (highestPushed.load() >= want + c.window) beyondWindow = true;
            std::optional<std::uint64_t> item = feed.pop();
            if (!item) break;
            got.push_back(*item);
        }
        feed.stop(); // frees any pusher left waiting when the order went wrong
        for (auto& t : pushers)
            t.join();
        std::vector<std::uint64_t> expected;
        for (std::uint64_t n = 1; n <= c.items; ++n)
            expected.push_back(n * 10);
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(beyondWindow.load());
    }
}

// A pusher past the window waits, but the item the reader needs next always goes in: were it
// made to wait too, the workers and the hashing would wait on each other for good.
TEST(InOrderFeed, TheItemNeededNextIsAcceptedWhilePushersAheadWait) {
    InOrderFeed<int> feed(1);
    std::atomic<bool> pushed{false};
    std::thread ahead([&] {
        EXPECT_TRUE(feed.push(2, 20));
        pushed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed.load());
    ASSERT_TRUE(feed.push(1, 10));
    EXPECT_EQ(feed.pop(), std::optional<int>(10));
    EXPECT_EQ(feed.pop(), std::optional<int>(20));
    ahead.join();
    EXPECT_TRUE(pushed.load());
    // A number already taken or already held is refused rather than hashed twice.
    EXPECT_FALSE(feed.push(2, 21));
    ASSERT_TRUE(feed.push(3, 30));
    EXPECT_FALSE(feed.push(3, 31));
    EXPECT_EQ(feed.pop(), std::optional<int>(30));
}

// A stop (Ctrl+C, a failed chunk) wakes a reader waiting for a chunk that will never come and a
// pusher waiting for room, and nothing goes in afterwards.
TEST(InOrderFeed, AStopWakesEveryWaitAndRefusesWhatFollows) {
    InOrderFeed<int> feed(1);
    std::optional<int> popped = 1;
    bool pushedAhead = true;
    std::thread reader([&] { popped = feed.pop(); });
    std::thread pusher([&] { pushedAhead = feed.push(5, 50); });
    std::this_thread::sleep_for(50ms);
    feed.stop();
    reader.join();
    pusher.join();
    EXPECT_FALSE(popped);
    EXPECT_FALSE(pushedAhead);
    EXPECT_FALSE(feed.push(1, 10));
    EXPECT_FALSE(feed.pop());
}

} // namespace
} // namespace pwk
