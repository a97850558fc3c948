/*
 * Steps a hand-set clock past a Throttler to pin down when its gate opens, with one test on the
 * real clock for the default interval.
 */
#include <gtest/gtest.h>

#include "bases/Progress/ProgressTestSupport.h"
#include "bases/Progress/Throttler.h"

namespace pwk {
namespace {

TEST(ThrottlerTest, GatesByInterval) {
    test::FakeClocks fake;
    Throttler gate(1.0, fake.clocks());
    EXPECT_TRUE(gate.shouldTrigger()); // first call, even at clock value 0
    EXPECT_FALSE(gate.shouldTrigger());
    fake.steady = 0.999;
    EXPECT_FALSE(gate.shouldTrigger());
    fake.steady = 1.0;
    EXPECT_TRUE(gate.shouldTrigger());
    fake.steady = 1.5;
    EXPECT_FALSE(gate.shouldTrigger());
    // Reset opens the gate at once, at 1.5 s, and the next interval counts from that trigger, so
    // it opens again at 2.5 s.
    gate.reset();
    EXPECT_TRUE(gate.shouldTrigger());
    EXPECT_FALSE(gate.shouldTrigger());
    fake.steady = 2.5;
    EXPECT_TRUE(gate.shouldTrigger());
}

TEST(ThrottlerTest, WallClockStepsDoNotShutTheGate) {
    test::FakeClocks fake;
    fake.steady = 500;
    Throttler gate(1.0, fake.clocks());
    EXPECT_TRUE(gate.shouldTrigger());
    for (int i = 1; i <= 5; ++i) {
        fake.wall -= 3600; // the wall clock jumps back an hour each second
        fake.steady += 1.0;
        EXPECT_TRUE(gate.shouldTrigger()) << i;
    }
    // The wall clock is never even read, so setting the system time cannot hold the gate shut.
    EXPECT_EQ(fake.wallReads, 0);
}

TEST(ThrottlerTest, DefaultsToOneSecond) {
    Throttler gate;
    EXPECT_EQ(gate.interval(), 1.0);
    EXPECT_TRUE(gate.shouldTrigger());
    EXPECT_FALSE(gate.shouldTrigger());
}

} // namespace
} // namespace pwk
