/*
 * Checks that an interrupt request cuts a sleep short and reaches the registered callbacks. The
 * request is state of the whole process, so each test resets it at the start and again once done
 * with it, and a callback is told only while its handle is alive.
 */
#include "bases/Kernel/Interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bases/Kernel/Errors.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

TEST(InterruptTest, SleepReturnsEarlyAndCallbacksRun) {
    Interrupt::reset();
    std::atomic<int> told{0};
    auto handle = Interrupt::onInterrupt([&] { ++told; });
    std::thread later([] {
        std::this_thread::sleep_for(20ms);
        Interrupt::request();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Interrupt::sleepFor(30s), UserInterrupt);
    // The request comes after about 20 ms, and the generous bound tolerates a slow machine while
    // still ruling out the full 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    later.join();
    // The callback may run slightly after the sleeper wakes, so wait up to 200 * 5 ms, one second.
    for (int i = 0; i < 200 && told.load() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(told.load(), 1);

    // Registering while a request is pending tells the callback at once.
    std::atomic<int> late{0};
    auto second = Interrupt::onInterrupt([&] { ++late; });
    EXPECT_EQ(late.load(), 1);

    Interrupt::reset();
    EXPECT_NO_THROW(Interrupt::throwIfRequested());
    EXPECT_NO_THROW(Interrupt::sleepFor(1ms));
}

TEST(InterruptTest, ReleasedHandleIsNotCalled) {
    Interrupt::reset();
    std::atomic<int> told{0};
    {
        auto handle = Interrupt::onInterrupt([&] { ++told; });
    }
    // A live handle made later is told after the released one would have been.
    std::atomic<int> live{0};
    auto witness = Interrupt::onInterrupt([&] { ++live; });
    Interrupt::request();
    ASSERT_TRUE(test::waitFor([&] { return live.load() == 1; }));
    EXPECT_EQ(told.load(), 0);
    Interrupt::reset();
}

} // namespace
} // namespace pwk
