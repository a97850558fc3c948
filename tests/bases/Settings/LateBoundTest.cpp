/*
 * Exercises a holder for a callable that can be swapped at run time: its state without a target,
 * calls that follow the latest replace(), and swaps made while other threads are calling. The
 * first two tests use one thread and compare results, repr() text and errors. The last keeps four
 * threads calling while the main thread swaps targets, and the callers report through atomic
 * counters that are checked after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bases/Settings/LateBound.h"

namespace pwk {
namespace {

TEST(LateBoundTest, WithoutTargetIsFalseAndCallsFail) {
    LateBound<int(int)> unset;
    LateBound<int(int)> cleared([](int x) { return x; });
    cleared.replace({});
    LateBound<int(int)> reset([](int x) { return x; });
    reset.reset();
    // Never set, replaced with an empty function and reset must end in the same state, with no old
    // name left in repr().
    for (auto* p : {&unset, &cleared, &reset}) {
        EXPECT_FALSE(static_cast<bool>(*p));
        EXPECT_EQ(p->repr(), "<Proxy for None>");
        try {
            (*p)(1);
            ADD_FAILURE() << "a call without a target returned";
        } catch (const TypeError& e) {
            EXPECT_STREQ(e.what(), "Proxy has no proxied object yet");
        }
    }
}

TEST(LateBoundTest, CallsReachTheCurrentTarget) {
    LateBound<std::string(const std::string&, int)> f;
    f.replace([](const std::string& s, int n) { return s + std::to_string(n); }, "joiner");
    EXPECT_TRUE(static_cast<bool>(f));
    EXPECT_EQ(f("a", 1), "a1");
    EXPECT_EQ(f.repr(), "<Proxy for joiner>");
    f.replace([](const std::string& s, int n) { return std::string(n, s[0]); }, "repeater");
    EXPECT_EQ(f("b", 3), "bbb");
    EXPECT_EQ(f.repr(), "<Proxy for repeater>");

    // Arguments pass by reference when the signature says so; the target's errors pass through.
    int counter = 0;
    LateBound<void(int&)> bump([](int& c) { ++c; });
    bump(counter);
    bump(counter);
    EXPECT_EQ(counter, 2);
    LateBound<void()> failing([] { throw std::out_of_range("inner"); });
    EXPECT_THROW(failing(), std::out_of_range);
}

TEST(LateBoundTest, ReplacedWhileOtherThreadsCall) {
    LateBound<long(long)> f([](long x) { return x; }, "identity");
    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    std::atomic<long> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            while (!done) {
                long r = f(10);
                // Every target returns a multiple of 10 of at most 10 * 4.
                if (r % 10 != 0 || r < 10 || r > 40) ++wrong;
                ++calls;
            }
        });
    for (int i = 0; i < 100000; ++i) {
        // k cycles through 1, 2, 3, 4. The last i is 99999, which leaves remainder 3, so the final
        // target multiplies by 4; the checks for 40 and "times 4" rely on it.
        long k = i % 4 + 1;
        f.replace([k](long x) { return x * k; }, "times " + std::to_string(k));
    }
    // Let every caller see the last target at least once.
    long seen = calls.load();
    while (calls.load() < seen + 8)
        std::this_thread::yield();
    // Must come before the joins, because the callers loop until they see it.
    done = true;
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(f(10), 40);
    EXPECT_EQ(f.repr(), "<Proxy for times 4>");
}

} // namespace
} // namespace pwk
