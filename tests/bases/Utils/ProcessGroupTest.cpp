/*
 * Checks that a child started in its own process group can be signalled together with whatever it
 * started, even after the child itself has ended, and that a child without its own group is left
 * alone. A last case checks that readLine hands out long lines in pieces.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bases/Utils/Process.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

// pgrep ends with 0 only if some process belongs to the group.
bool groupAlive(pid_t pgid) {
    return std::system(("pgrep -g " + std::to_string(pgid) + " > /dev/null").c_str()) == 0;
}

TEST(ProcessGroup, SignalReachesWhatTheChildStarted) {
    ProcessOptions o;
    // The shell leaves a background sleep behind and ends; only the group still names it.
    o.argv = {"sh", "-c", "sleep 30 & echo started"};
    o.stdoutMode = StdioMode::PIPE;
    o.newProcessGroup = true;
    ChildProcess child(std::move(o));
    EXPECT_EQ(child.readLine(5s), "started");
    EXPECT_EQ(child.wait(5s), 0);
    ASSERT_TRUE(groupAlive(child.pid()));
    EXPECT_TRUE(child.signalGroup(0));
    EXPECT_TRUE(child.signalGroup(SIGKILL));
    // A killed process counts as part of its group until it is reaped, so signal 0, which only
    // probes, is repeated for up to 200 times 20 ms, about four seconds.
    for (int i = 0; i < 200 && child.signalGroup(0); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(child.signalGroup(0));
    EXPECT_FALSE(groupAlive(child.pid()));
}

TEST(ProcessGroup, WithoutOwnGroupNothingIsSignalled) {
    ProcessOptions o;
    o.argv = {"sleep", "30"};
    ChildProcess child(std::move(o));
    EXPECT_FALSE(child.signalGroup(0)); // it shares our group: never signal that
}

TEST(ProcessGroup, LongLinesComeInBoundedPieces) {
    ProcessOptions o;
    o.argv = {"sh", "-c", "printf 'abcdefghij\\nxy'"};
    o.stdoutMode = StdioMode::PIPE;
    ChildProcess child(std::move(o));
    // With a limit of 4 the ten letters come as 4, 4 and 2; the newline ends the third piece and
    // isn't returned as an empty line.
    EXPECT_EQ(child.readLine(5s, 4), "abcd");
    EXPECT_EQ(child.readLine(5s, 4), "efgh");
    EXPECT_EQ(child.readLine(5s, 4), "ij");
    EXPECT_EQ(child.readLine(5s, 4), "xy");
    EXPECT_EQ(child.readLine(5s, 4), std::nullopt);
}

} // namespace
} // namespace pwk
