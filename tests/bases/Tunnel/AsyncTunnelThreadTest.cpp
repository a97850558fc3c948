/*
 * Checks that a tunnel thread can be ended at two moments: before it has started, and while it
 * waits to connect again. A fake client counts its connects and shutdowns, and the result queue
 * shows what the thread reported. Each wait has a limit of 30 seconds, so a thread that ignores
 * the kill fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "bases/Tunnel/AsyncTunnelThread.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

// Connects once, then every connect fails, so the thread sits in its back-off between tries;
// listen() returns at once, as when the control channel drops.
class FlakyClient : public TunnelClient {
public:
    bool connect() override {
        std::lock_guard lock(mutex_);
        ++connects_;
        cv_.notify_all();
        return connects_ == 1;
    }
    std::optional<std::string> getTunnelURL() const override { return "https://1.t.test/"; }
    std::optional<int> remotePort() const override { return 1; }
    int requestedPort() const override { return 0; }
    void setRequestedPort(int) override {}
    void listen() override {}
    void stop() override {}
    void shutdown() override { ++shutdowns; }

    // Tests for "at least", as the thread may have connected again before the waiter wakes.
    bool waitForConnects(int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 30s, [&] { return connects_ >= count; });
    }
    int connects() {
        std::lock_guard lock(mutex_);
        return connects_;
    }

    std::atomic<int> shutdowns{0};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int connects_ = 0;
};

TEST(AsyncTunnelThreadTest, AKillBeforeStartEndsTheThreadBeforeItsFirstConnect) {
    auto client = std::make_shared<FlakyClient>();
    auto queue = std::make_shared<TunnelResultQueue>();
    AsyncTunnelThread thread(client, queue);
    thread.kill();
    thread.start();
    ASSERT_TRUE(thread.join(30s));
    EXPECT_FALSE(thread.isAlive());
    EXPECT_EQ(client->connects(), 0);
    // The client is shut down once even though it never connected, so its owner need not do it.
    EXPECT_EQ(client->shutdowns, 1);
    EXPECT_FALSE(queue->get(0ms));
}

TEST(AsyncTunnelThreadTest, AKillDuringTheBackOffEndsTheThread) {
    auto client = std::make_shared<FlakyClient>();
    auto queue = std::make_shared<TunnelResultQueue>();
    AsyncTunnelThread thread(client, queue);
    thread.start();
    auto first = queue->get(30s);
    ASSERT_TRUE(first && first->success);
    EXPECT_EQ(first->url, "https://1.t.test/");
    // The second connect fails: the thread now waits before the third.
    ASSERT_TRUE(client->waitForConnects(2));
    thread.kill();
    ASSERT_TRUE(thread.join(30s));
    EXPECT_FALSE(thread.isAlive());
    // The kill may land just as the back-off ends, so a third connect is allowed; a fourth would
    // mean the kill was missed.
    EXPECT_LE(client->connects(), 3);
    EXPECT_EQ(client->shutdowns, 1);
}

} // namespace
} // namespace pwk
