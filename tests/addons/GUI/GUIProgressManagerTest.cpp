/*
 * Feeds kernel events to a GUIProgressManager and checks which lines reach its sink, in what order
 * and with what values. The sink stores lines under a mutex, because the animation prints while
 * the test thread is polling. Most tests use a step of one hour, so that after the first line only
 * the events under test print; two use a 1ms step to watch the climb itself. A test waits for the
 * animation's output before it triggers anything, since otherwise the expected sequences could
 * interleave.
 */
#include "addons/GUI/GUIProgressManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Utils/Console.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

// Collects the manager's lines as the window would read them.
class Lines {
public:
    // The returned sink holds a pointer to this object, so a Lines must outlive any manager that
    // can still print through it.
    GUIProgressManager::LineSink sink() {
        return [this](std::string_view line) {
            std::lock_guard guard(mutex_);
            raw_.emplace_back(line);
        };
    }
    // Returns a copy, so callers can walk the lines without the lock while the animation goes on
    // adding more.
    std::vector<std::string> raw() const {
        std::lock_guard guard(mutex_);
        return raw_;
    }
    // The values of the lines, in order.
    std::vector<int> values() const {
        std::vector<int> out;
        for (const auto& line : raw()) {
            std::string prefix = GUIProgressManager::PROGRESS_PREFIX;
            EXPECT_TRUE(line.starts_with(prefix) && line.ends_with("\n")) << line;
            // The number parse stops at the line end, so "GUI progress: 33\n" gives 33. The
            // expectation above does not stop the test, and a line of another shape is still
            // parsed.
            out.push_back(std::stoi(line.substr(prefix.size())));
        }
        return out;
    }
    std::size_t size() const { return raw().size(); }
    void clear() {
        std::lock_guard guard(mutex_);
        raw_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> raw_;
};

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override { loadKernel(); }
    void TearDown() override {
        // Stops the printing while the collector still exists. A test that never set the manager
        // leaves it null.
        if (manager_) manager_->unsubscribe();
    }

    // A subscribed manager whose animation is effectively frozen (one step per hour), so that
    // only the events under test print.
    std::shared_ptr<GUIProgressManager> quiet() {
        manager_ = GUIProgressManager::create({lines_.sink(), std::chrono::hours(1), 90});
        manager_->subscribe();
        // The first step must have arrived before the clear below; if it came later, its 1 would
        // mix with the values a test expects.
        EXPECT_TRUE(test::waitFor([&] { return lines_.size() == 1; }));
        lines_.clear(); // the animation's first step
        return manager_;
    }

    // Declared before the manager, so it is destroyed after it.
    Lines lines_;
    std::shared_ptr<GUIProgressManager> manager_;
};

// Fractions are cut, not rounded (50.7 gives 50), and the result is held between 0 and 99, so 250
// gives 99 and -3 gives 0. Thus a reported 100.0 cannot draw the full bar. Text, null, booleans
// and NaN give no value at all, even "50", which reads like a number.
TEST(ProgressConversion, EveryNumberIsAPercentageCutAndKeptBelowTheFullBar) {
    struct Case {
        Value in;
        std::optional<int> out;
    };
    const std::vector<Case> cases = {
        {Value(0), 0},
        {Value(0.5), 0},
        {Value(1.0), 1},
        {Value(50.7), 50},
        {Value(99.9), 99},
        {Value(100.0), 99},
        {Value(250), 99},
        {Value(-3), 0},
        {Value(-0.5), 0},
        {Value(42), 42},
        {Value("50"), std::nullopt},
        {Value(), std::nullopt},
        {Value(true), std::nullopt},
        {Value(false), std::nullopt},
        {Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GUIProgressManager::convertProgress(c.in), c.out) << c.in.toString();
}

TEST_F(ProgressTest, EachLineIsWholeAndNewlineEnded) {
    auto m = quiet();
    m->_emitProgress(7);
    EXPECT_EQ(lines_.raw(), std::vector<std::string>{"GUI progress: 7\n"});
}

// An empty sink in the options makes the manager print through the console's print function, which
// is captured here. One entry per line shows that text and line end arrive in a single write.
TEST_F(ProgressTest, ByDefaultEachLineGoesToTheConsoleInOneWrite) {
    std::vector<std::string> writes;
    std::mutex mutex;
    setPrintSink([&](std::string_view line) {
        std::lock_guard guard(mutex);
        writes.emplace_back(line);
    });
    auto m = GUIProgressManager::create({{}, std::chrono::hours(1), 90});
    m->subscribe();
    // Waits for the animation's 1, so that the 42 is certain to come second.
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard guard(mutex);
        return !writes.empty();
    }));
    m->_emitProgress(42);
    m->unsubscribe();
    // The print sink refers to this test's local variables and has to be removed before they go
    // out of scope.
    setPrintSink({});
    EXPECT_EQ(writes, (std::vector<std::string>{"GUI progress: 1\n", "GUI progress: 42\n"}));
}

TEST_F(ProgressTest, DownloadsShowTheirPercentageAndTheFullBarOnlyAfterTheLastEnds) {
    quiet();
    // Progress with no transfer counted is ignored.
    PWKEvent::downloadProgress.trigger({{"percentage", 40.0}});
    EXPECT_EQ(lines_.size(), 0u);

    // Both kinds of transfer share one count, which is now 2.
    PWKEvent::downloadStarted.trigger({{"downloadId", "a"}});
    PWKEvent::webrtcTransferStarted.trigger({{"peerId", "b"}});
    PWKEvent::downloadProgress.trigger({{"percentage", 0.5}});
    PWKEvent::webrtcTransferProgress.trigger({{"percentage", 12.9}});
    PWKEvent::downloadProgress.trigger({{"percentage", "bad"}});
    PWKEvent::downloadProgress.trigger({{"percentage", Value()}});
    PWKEvent::downloadProgress.trigger({{"downloadId", "a"}}); // no value: 0
    // The count drops from 2 to 1, so nothing is printed and the bar stays open for the other
    // transfer.
    PWKEvent::downloadCompleted.trigger({{"downloadId", "a"}});
    PWKEvent::webrtcTransferProgress.trigger({{"percentage", 100.0}});
    // From the six progress events come four lines: 0.5 gives 0, 12.9 gives 12, the text and the
    // null print nothing, the missing value gives 0, and 100.0 is held at 99.
    EXPECT_EQ(lines_.values(), (std::vector<int>{0, 12, 0, 99}));
    EXPECT_EQ(manager_->activeDownloads(), 1);
    // A failed transfer also lowers the count. It was the last one, so the full bar follows.
    PWKEvent::webrtcFailed.trigger({{"peerId", "b"}});
    EXPECT_EQ(lines_.values(), (std::vector<int>{0, 12, 0, 99, 100}));
    // A stray completion never takes the count below zero.
    PWKEvent::downloadCompleted.trigger({});
    EXPECT_EQ(manager_->activeDownloads(), 0);
}

TEST_F(ProgressTest, AnUploadShowsItsFirstNonZeroMemberAndAFailureLeavesTheBar) {
    quiet();
    PWKEvent::downloadProgress.trigger({{"percentage", 5}}); // not active: nothing
    auto& events = EventService::getInstance();
    events.trigger("/upload/create", {});
    EXPECT_TRUE(manager_->linkReady());
    // The zero in the first member is passed over, so percent wins with 33.3, shown as 33, and the
    // 80 is never used.
    events.trigger("/upload/progress", {{"progress", 0}, {"percent", 33.3}, {"percentage", 80}});
    events.trigger("/upload/progress", {{"percentage", 64}});
    events.trigger("/upload/progress", {});
    events.trigger("/upload/fail", {});
    // The event without members printed 0 and the failure printed nothing, so 0 is still the last
    // line.
    EXPECT_EQ(lines_.values(), (std::vector<int>{33, 64, 0}));
    events.trigger("/upload/complete", {});
    EXPECT_EQ(lines_.values().back(), 100);
}

TEST_F(ProgressTest, TheLinkEndsTheAnimationWithTheFullBar) {
    manager_ = GUIProgressManager::create({lines_.sink(), 1ms, 90});
    manager_->subscribe();
    // Lets the bar climb well past its start but not necessarily to the limit, so the link usually
    // arrives during the climb.
    ASSERT_TRUE(test::waitFor([&] { return lines_.size() >= 30; }));
    PWKEvent::shareLinkCreate.trigger({{"link", "http://127.0.0.1:1/x"}});
    ASSERT_TRUE(test::waitFor([&] { return !manager_->animationRunning(); }));
    auto values = lines_.values();
    ASSERT_GE(values.size(), 31u);
    // The last value is the link's 100 and is left out of the loop below, which expects 1 at index
    // 0, 2 at index 1 and so on.
    EXPECT_EQ(values.back(), 100);
    // Before the link the bar climbs by one from 1; after it, nothing more.
    for (std::size_t i = 0; i + 1 < values.size(); ++i)
        EXPECT_EQ(values[i], static_cast<int>(i) + 1);
    std::size_t count = values.size();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lines_.size(), count);
}

TEST_F(ProgressTest, WithoutALinkTheBarWaitsAtItsLimit) {
    manager_ = GUIProgressManager::create({lines_.sink(), 1ms, 90});
    manager_->subscribe();
    // The limit of 90 is the third option. The bar starts at 1 and climbs by one, so reaching it
    // takes exactly 90 lines.
    ASSERT_TRUE(test::waitFor([&] { return lines_.size() == 90; }));
    std::this_thread::sleep_for(30ms); // many steps' time: still 90 lines
    EXPECT_EQ(lines_.size(), 90u);
    EXPECT_EQ(lines_.values().back(), 90);
    EXPECT_TRUE(manager_->animationRunning());
    PWKEvent::shareLinkCreate.trigger({{"link", "l"}});
    // There is no wait here: the full bar must already be printed when the trigger returns.
    EXPECT_EQ(lines_.values().back(), 100);
}

TEST_F(ProgressTest, UnsubscribingEndsTheAnimationAndSilencesTheObservers) {
    // The animation is under way, between its first step and the next an hour later, however
    // slowly this thread runs.
    manager_ = GUIProgressManager::create({lines_.sink(), std::chrono::hours(1), 90});
    manager_->subscribe();
    ASSERT_TRUE(test::waitFor([&] { return lines_.size() == 1; }));
    ASSERT_TRUE(manager_->animationRunning());
    // The animation is inside its hour-long pause, so unsubscribing has to cut that pause short
    // and may return only once the animation has ended.
    manager_->unsubscribe();
    EXPECT_FALSE(manager_->animationRunning());
    std::size_t count = lines_.size();
    // With the observers still attached, the link or the completed download would print a full
    // bar.
    PWKEvent::shareLinkCreate.trigger({{"link", "l"}});
    PWKEvent::downloadStarted.trigger({});
    PWKEvent::downloadCompleted.trigger({});
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lines_.size(), count);
    EXPECT_LT(count, 90u);
}

} // namespace
} // namespace pwk
