// A worker whose window has gone by the time it starts (the window was killed at once) ends
// through its Ctrl+C road instead of serving with nobody left to stop it.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "support/WaitFor.h"

namespace {

using namespace clitest;

class GoneWindow : public BinaryTest {};

// Whether `pid` still runs (a process that ended but waits to be reaped does not).
bool runs(const std::string& pid) {
    std::string stat = readFile("/proc/" + pid + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

TEST_F(GoneWindow, AWorkerWhoseWindowEndedEndsThroughItsInterruptRoad) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    writeFile(dir_ / "a.bin", std::string(100000, 'a'));
    // The "window" starts the worker the way the window does, with its own process id, and
    // ends at once.
    std::vector<std::string> argv{"/bin/bash",
                                  "-c",
                                  "PWK_GUI_WINDOW_PID=$$ \"$@\" & echo \"worker $!\"",
                                  "window",
                                  BINARY.string(),
                                  (dir_ / "a.bin").string(),
                                  "--no-upload",
                                  "--ignore-gui"};
    ProgramRun window(dir_, argv, "window", {"GUI_WORKER=1"});
    std::string line = window.waitForLine("worker ");
    ASSERT_FALSE(line.empty()) << window.out();
    std::string worker = line.substr(7);
    EXPECT_EQ(window.wait(30s).code, 0);
    // A generous guard against a hang: the road itself takes a moment.
    EXPECT_TRUE(pwk::test::waitFor([&] { return !runs(worker); }, 60s))
        << "the worker serves on: " << window.out();
    EXPECT_TRUE(window.waitForOutput("Exiting on user request")) << window.out() << window.err();
    if (runs(worker)) ::kill(std::stoi(worker), SIGKILL);
}

} // namespace
