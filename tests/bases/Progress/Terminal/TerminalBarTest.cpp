/*
 * Checks what is left on screen after drawing, resizing and closing the bar, which the raw bytes
 * alone cannot show. Test and demo move in turn: the demo draws a step and waits for a file, the
 * test polls the screen for that step's count, makes its checks, and then creates the file. A
 * resize has to come before the file, so that the next drawing meets the new width. A last test
 * runs the demo without tmux and compares its plain output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "bases/I18n/TestSupport.h"
#include "bases/Progress/Terminal.h"

// The bar as a real terminal shows it: the demo program runs in a detached tmux session and
// the test reads the screen back. Waits poll for what should appear, with generous limits;
// nothing here measures time.

namespace pwk {
namespace {

using test::runCommand;
using test::shellQuote;

const std::string DEMO = PWK_PROGRESS_DEMO;

// Owns one tmux server on a socket of its own. The process id and a random number in the name keep
// parallel runs apart, and also keep the destructor from ending a user's own sessions.
class TmuxSession {
public:
    TmuxSession(int width, const std::string& command) {
        std::random_device rd;
        socket_ = "pwk-progress-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
        runCommand(tmux() + " new-session -d -x " + std::to_string(width) + " -y 12 " +
                   shellQuote(command));
    }
    // The result and output are ignored because the server may already be gone: it ends by itself
    // once the demo, its only program, has exited.
    ~TmuxSession() { std::system((tmux() + " kill-server >/dev/null 2>&1").c_str()); }

    std::vector<std::string> screen() const {
        std::string out = runCommand(tmux() + " capture-pane -p");
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    void resize(int width) {
        runCommand(tmux() + " resize-window -x " + std::to_string(width) + " -y 12");
    }

private:
    // The empty configuration keeps a user's settings, such as a different status line, from
    // changing the screen. UTF-8 is forced so that block and wide characters survive the capture.
    std::string tmux() const { return "LC_ALL=C.UTF-8 tmux -u -f /dev/null -L " + socket_; }
    std::string socket_;
};

bool waitFor(const std::function<bool()>& ready) {
    for (int i = 0; i < 1000; ++i) { // up to 20 s on a loaded machine
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look after the last sleep, so that a change during those 20 ms still counts.
    return ready();
}

// What the screen holds: the lines that mention the description, and every other non-empty one.
struct Screen {
    std::vector<std::string> barLines, otherLines;
};

// A bar wider than the screen would wrap, and its second row lacks the description. It then lands
// in otherLines, which is how the tests notice it.
Screen split(const std::vector<std::string>& lines, const std::string& desc) {
    Screen s;
    for (const auto& line : lines) {
        if (line.find(desc + ":") != std::string::npos)
            s.barLines.push_back(line);
        else if (!line.empty())
            s.otherLines.push_back(line);
    }
    return s;
}

struct BarRun {
    int width;
    std::string desc;
};

class TerminalBarTest : public ::testing::TestWithParam<BarRun> {
protected:
    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
    }

    // Runs the demo to its first step and returns the session.
    std::unique_ptr<TmuxSession> start(int width, const std::string& desc) {
        std::string command = "env PWK_LANGUAGE=en LC_ALL=C.UTF-8 " + shellQuote(DEMO) + " bar " +
                              shellQuote(sync.path().string()) + " " + shellQuote(desc);
        return std::make_unique<TmuxSession>(width, command);
    }
    // Returns the very screen that satisfied the wait, so the caller's checks see the same moment.
    // Only lines with the description are searched. On a timeout the failure is recorded and the
    // last screen read is returned.
    Screen waitForScreen(TmuxSession& tmux, const std::string& desc, const std::string& text) {
        Screen s;
        bool seen = waitFor([&] {
            s = split(tmux.screen(), desc);
            for (const auto& l : s.barLines) {
                if (l.find(text) != std::string::npos) return true;
            }
            return false;
        });
        EXPECT_TRUE(seen) << "never saw " << text;
        return s;
    }
    // The demo polls for this file and continues once it exists; the content does not matter.
    void go(int step) { test::writeFile(sync.path() / ("go" + std::to_string(step)), "\n"); }

    test::TempDir sync{"pwk-progress"};
};

TEST_P(TerminalBarTest, DrawsOneLineThatFitsAndFollowsResizes) {
    const BarRun run = GetParam();
    bool compact = run.width < 80;
    auto tmux = start(run.width, run.desc);

    Screen s = waitForScreen(*tmux, run.desc, "5M/10M");
    ASSERT_EQ(s.barLines.size(), 1u) << s.barLines.front();
    EXPECT_TRUE(s.otherLines.empty()) << s.otherLines.front();
    const std::string& first = s.barLines[0];
    EXPECT_EQ(first.rfind(run.desc + ":  50%", 0), 0u) << first;
    if (compact) {
        EXPECT_EQ(first.find('|'), std::string::npos) << first;
        // The last column stays free, so a line may take at most width - 1. A line filling the
        // whole row risks wrapping, and a redraw in place would then leave pieces behind.
        EXPECT_LE(displayWidth(first), run.width - 1) << first;
    } else {
        EXPECT_NE(first.find("|█"), std::string::npos) << first;
        EXPECT_EQ(displayWidth(first), run.width - 1) << first; // the bar takes the rest
    }

    // Resized while the demo is waiting, and only then released. In the other order the 6M drawing
    // could still use the old width.
    int wider = run.width + 21;
    tmux->resize(wider);
    go(1);
    s = waitForScreen(*tmux, run.desc, "6M/10M");
    ASSERT_EQ(s.barLines.size(), 1u);
    EXPECT_TRUE(s.otherLines.empty()) << s.otherLines.front();
    EXPECT_NE(s.barLines[0].find("] peer"), std::string::npos) << s.barLines[0];
    if (!compact) {
        EXPECT_EQ(displayWidth(s.barLines[0]), wider - 1) << s.barLines[0];
    }

    // Lets the demo reach the total, print DONE and wait for its third file. That wait keeps the
    // session alive, so the final screen can still be read.
    go(2);
    ASSERT_TRUE(waitFor([&] {
        auto lines = tmux->screen();
        for (const auto& l : lines) {
            if (l == "DONE") return true;
        }
        return false;
    }));
    auto lines = tmux->screen();
    s = split(lines, run.desc);
    ASSERT_EQ(s.barLines.size(), 1u); // nothing stale is left behind
    EXPECT_NE(s.barLines[0].find("100%"), std::string::npos) << s.barLines[0];
    EXPECT_NE(s.barLines[0].find("10M/10M"), std::string::npos) << s.barLines[0];
    EXPECT_EQ(s.otherLines, std::vector<std::string>{"DONE"});
    // The finished bar stays, and the next output starts on the line below it.
    auto at = std::find(lines.begin(), lines.end(), s.barLines[0]);
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "DONE");
    // Allows the demo to exit. If an ASSERT above returns early, the session's destructor ends it
    // instead.
    go(3);
}

// 79 and 80 lie on either side of the switch to the full layout. The Chinese descriptions take two
// columns per character, so counting characters or bytes would give a wrong width.
INSTANTIATE_TEST_SUITE_P(Layouts, TerminalBarTest,
                         ::testing::Values(BarRun{79, "Progress"}, BarRun{80, "Progress"},
                                           BarRun{80, "進度"}, BarRun{61, "下載進度"}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, which
                             // rules out the description. The index separates the two runs at 80
                             // columns.
                             return "Width" + std::to_string(info.param.width) + "Case" +
                                    std::to_string(info.index);
                         });

// Without a terminal the same program writes its text lines at the pinned points.
TEST(TextModeTest, PrintsThePinnedLines) {
    // The demo advances its own clock, so these lines do not depend on how fast the machine is.
    std::string out = runCommand("env PWK_LANGUAGE=en " + shellQuote(DEMO) + " text");
    EXPECT_EQ(out, "Progress: 0 Bytes/10M (0.00%), 0 Bytes/sec\n"
                   "Progress: 2M/10M (20.00%), 1M/sec\n"
                   "Progress: 4M/10M (40.00%), 1M/sec\n"
                   "Progress: 5M/10M (50.00%), 1M/sec\n"
                   "Progress: 7M/10M (70.00%), 1M/sec\n"
                   "Progress: 9M/10M (90.00%), 1M/sec\n"
                   "Progress: 10M/10M (100.00%), 1M/sec\n");
}

} // namespace
} // namespace pwk
