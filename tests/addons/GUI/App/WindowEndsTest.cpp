// The window's runs where a user does not expect trouble: a window killed mid-share takes its
// worker and its link with it, and a worker that floods the console leaves the window
// responsive, its memory bounded and its last line shown. Screenshots of the running share
// and of its menu go to the build tree's test-artifacts folder.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "bases/Utils/Process.h"
#include "support/Files.h"
#include "support/LoopbackListener.h"
#include "support/RunCommand.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "support/Xdotool.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path WINDOW_PROGRAM = fs::path(PWK_BINARY_DIR) / "pwk";
const fs::path ARTIFACTS = fs::path(PWK_BINARY_DIR) / "test-artifacts";

long millisecondsSince(Clock::time_point start) {
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Whether `pid` still runs (ended and waiting to be reaped counts as gone).
bool runs(pid_t pid) {
    std::string stat = test::readAll("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

// A line of /proc/PID/status in KiB ("VmHWM", the peak resident size); 0 when absent.
long statusKiB(pid_t pid, const std::string& field) {
    std::istringstream in(test::readAll("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
}

// Saves the screen as it is now; the picture is for people, so a failure is only reported.
void screenshot(const std::string& name) {
    fs::create_directories(ARTIFACTS);
    fs::path file = ARTIFACTS / (name + ".png");
    auto r = test::runShell("timeout 20 import -window root " + test::shellQuote(file.string()));
    if (r.status != 0 || !fs::exists(file))
        ADD_FAILURE() << "no screenshot " << file << ": " << r.out;
}

// The program as a desktop starts it, in a folder whose tunnel configuration points at this
// machine and whose arguments file names the share's port; nobody is signed in.
class WindowEnds : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "tunnels.json")
            << R"({"tunnels": {"local": {"name": "Local", "enabled": true, )"
            << R"("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": )"
            << R"("local", "fallback_order": ["default"]}})";
        port_ = getAvailablePort();
        std::ofstream(dir_.path() / "pwk_arguments.txt")
            << "--port " << port_ << " --force-relay\n";
        fs::create_directories(dir_.path() / "home");
        file_ = dir_.path() / "shared.bin";
        std::ofstream(file_) << std::string(200000, 's');
    }

    ChildProcess start(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
        ProcessOptions o;
        o.argv = {WINDOW_PROGRAM.string(), file_.string()};
        o.stdoutMode = StdioMode::PIPE;
        o.stderrMode = StdioMode::STDOUT;
        o.workingDir = dir_.str();
        o.envChanges = {{"HOME", (dir_.path() / "home").string()}, {"PWK_LANGUAGE", "en"}};
        o.envChanges.insert(o.envChanges.end(), extra.begin(), extra.end());
        return ChildProcess(std::move(o));
    }

    static std::string stateOf(ChildProcess& program) {
        std::string out = program.readAll(1s);
        auto status = program.poll();
        return "program " + (status ? "ended with " + std::to_string(*status) : "still runs") +
               ", output: " + out;
    }

    static std::vector<pid_t> children(pid_t pid) {
        std::vector<pid_t> found;
        std::istringstream in(test::runShell("pgrep -P " + std::to_string(pid)).out);
        pid_t child = 0;
        while (in >> child)
            found.push_back(child);
        return found;
    }

    test::TempDir dir_{"pwk-gui-ends"};
    fs::path file_;
    int port_ = 0;
};

TEST_F(WindowEnds, AWindowKilledMidShareTakesItsWorkerAndLinkWithIt) {
    ChildProcess window = start();
    std::string id = test::waitForWindow(window.pid(), "Parcelwick", 30s);
    ASSERT_FALSE(id.empty()) << stateOf(window);
    test::pressKeys(id, "alt+s");
    ASSERT_TRUE(test::waitFor([&] { return test::loopbackPortOpen(port_); }, 60s))
        << stateOf(window);
    // For people only: the share's buttons come with the link's announcement, just after.
    std::this_thread::sleep_for(1s);
    screenshot("window-share-running");
    // And the first menu opened, once its popup is on the screen.
    auto shown = [&] {
        return test::runShell("timeout 10 xdotool search --onlyvisible --pid " +
                              std::to_string(window.pid()) + " '' 2>/dev/null | wc -l")
            .out;
    };
    std::string before = shown();
    test::pressKeys(id, "F10");
    if (test::waitFor([&] { return shown() != before; }, 5s)) screenshot("window-menu");
    test::pressKeys(id, "Escape");
    std::vector<pid_t> workers = children(window.pid());
    ASSERT_EQ(workers.size(), 1u);
    pid_t worker = workers.front();

    ::kill(window.pid(), SIGKILL);
    auto killed = Clock::now();
    ASSERT_TRUE(window.wait(20s));
    // A generous guard against a hang; the time it took is reported, not asserted.
    EXPECT_TRUE(test::waitFor([&] { return !runs(worker); }, 30s))
        << "worker " << worker << " outlived its window";
    long workerGone = millisecondsSince(killed);
    EXPECT_TRUE(test::waitFor([&] { return !test::loopbackPortOpen(port_); }, 30s))
        << "the link is still served";
    std::cout << "[ figure ] worker ended " << workerGone << " ms after kill -9 of its window"
              << std::endl;
    auto r = test::runShell(
        "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/");
    EXPECT_EQ(r.out, "000") << "the link answered";
    if (runs(worker)) ::kill(worker, SIGKILL);
}

TEST_F(WindowEnds, AFloodOfOutputLeavesStopWorkingAndTheConsoleBounded) {
    fs::path report = dir_.path() / "report.json";
    fs::path flooded = dir_.path() / "flooded";
    // Lines without end until Ctrl+C, a marker once two million are out, then a last line.
    std::string script = "import sys\n"
                         "n = 0\n"
                         "out = sys.stdout\n"
                         "try:\n"
                         "    while True:\n"
                         "        out.write('flood line %d\\n' % n)\n"
                         "        n += 1\n"
                         "        if n == 2000000:\n"
                         "            open('" +
                         flooded.string() +
                         "', 'w').close()\n"
                         "except KeyboardInterrupt:\n"
                         "    pass\n"
                         "out.write('\\nflood ended after %d lines\\n' % n)\n"
                         "out.flush()\n";
    std::string worker =
        toJson(Value(List{Value("python3"), Value("-c"), Value(script)}), JSON_COMPACT_ASCII);
    ChildProcess window =
        start({{"PWK_GUI_TEST_WORKER", worker}, {"PWK_GUI_TEST_REPORT", report.string()}});
    std::string id = test::waitForWindow(window.pid(), "Parcelwick", 30s);
    ASSERT_FALSE(id.empty()) << stateOf(window);
    test::pressKeys(id, "alt+s");
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(flooded); }, 240s, 100ms))
        << "two million lines did not get through: " << stateOf(window);

    // Stop in the middle of the flood.
    test::pressKeys(id, "alt+t");
    auto stopped = Clock::now();
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(report); }, 60s, 50ms))
        << "the run did not end after Stop";
    long ended = millisecondsSince(stopped);
    long peakKiB = statusKiB(window.pid(), "VmHWM");
    std::cout << "[ figure ] flood run ended " << ended << " ms after Stop; window peak RSS "
              << peakKiB / 1024 << " MiB" << std::endl;
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, 250 * 1024) << "peak resident size of the window in KiB";

    std::string console = parseJson(test::readAll(report)).asDict().at("console").asString();
    while (!console.empty() && console.back() == '\n')
        console.pop_back();
    std::string last = console.substr(console.rfind('\n') + 1);
    EXPECT_TRUE(last.starts_with("flood ended after ")) << last;
    long lines = std::count(console.begin(), console.end(), '\n') + 1;
    EXPECT_LE(lines, 5000) << "the console kept more than its last lines";
    EXPECT_GT(lines, 1000) << "the console kept too little";
    EXPECT_EQ(console.find("flood line 0\n"), std::string::npos);
    // The window still answers: it starts the next run.
    fs::remove(report);
    fs::remove(flooded);
    test::pressKeys(id, "alt+s");
    ASSERT_TRUE(test::waitFor([&] { return !children(window.pid()).empty(); }, 30s))
        << stateOf(window);
    test::pressKeys(id, "alt+t");
    EXPECT_TRUE(test::waitFor([&] { return fs::exists(report); }, 60s, 50ms));
    EXPECT_TRUE(window.running());
}

} // namespace
} // namespace pwk
