// The download client's task loop.

#include <gtest/gtest.h>

#include "bases/Downloader/DownloaderLoop.h"
#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/Kernel/Interrupt.h"

namespace pwk {
namespace {

using namespace downloadertest;
using namespace std::chrono_literals;

TEST(DownloaderLoopTest, RunsWorkInOrderAndClosesWhileATaskHangs) {
    DownloaderLoop loop;
    // Written by the tasks and read here only after both results have been waited for, so no lock
    // is needed.
    std::vector<int> order;
    auto a = loop.post([&] {
        order.push_back(1);
        return 1;
    });
    auto b = loop.post([&] {
        order.push_back(2);
        return std::string("two");
    });
    EXPECT_EQ(DownloaderLoop::waitInterruptibly(a), 1);
    EXPECT_EQ(DownloaderLoop::waitInterruptibly(b), "two");
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    auto thrown = loop.post([]() -> int { throw ValueError("inside"); });
    EXPECT_THROW(DownloaderLoop::waitInterruptibly(thrown), ValueError);

    // Ctrl+C ends the wait, not the task.
    std::promise<void> release;
    // Shared, because the task captures the gate by value and a plain future can't be copied.
    auto gate = release.get_future().share();
    auto hung = loop.post([gate] {
        gate.wait();
        return 0;
    });
    Interrupt::request();
    EXPECT_THROW(DownloaderLoop::waitInterruptibly(hung), UserInterrupt);
    // The request stays set until reset; without this a later interruptible wait would be ended
    // too.
    Interrupt::reset();
    loop.close(); // gives up waiting for the hung task
    EXPECT_TRUE(loop.running());
    release.set_value();
    EXPECT_EQ(hung.get(), 0);
    // Only now can close() finish: the gate is open and the hung task has delivered its 0.
    loop.close();
    EXPECT_FALSE(loop.running());
}

} // namespace
} // namespace pwk
