/*
 * Drives the built pwk program from outside: a test starts it as a child process in a temporary
 * folder, finds its window by process id and title, presses keys, and judges the result by child
 * processes, the share's port, written files and captured output. The fixture writes the
 * configuration and picks the port before each test, and links and port checks then use that same
 * number. Keys go out only after the window is found, and a stop follows only once the run shows a
 * sign of life, such as a child process, an open port or a link. The last test needs no window and
 * checks the command line's output and exit status.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bases/Utils/Port.h"
#include "bases/Utils/Process.h"
#include "support/Children.h"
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

// The first test also compares this path with the first word of the worker's command line, so the
// spelling must be the one the window uses to start its worker.
const fs::path BINARY = fs::path(PWK_BINARY_DIR) / "pwk";


// Removes newlines and spaces at the end only; leading blanks and other characters stay, and an
// empty text comes back empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The program started as a desktop would start it, in a folder of its own whose tunnel
// configuration points at this machine and whose arguments file names the share's port.
class DesktopStart : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "tunnels.json")
            << R"({"tunnels": {"local": {"name": "Local", "enabled": true, )"
            << R"("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": )"
            << R"("local", "fallback_order": ["default"]}})";
        // Picked before the arguments file is written, since the file carries the number to the
        // program while port_ keeps it for the checks.
        port_ = getAvailablePort();
        std::ofstream(dir_.path() / "pwk_arguments.txt")
            << "--port " << port_ << " --force-relay\n";
        // start() points HOME here, so that settings or an account of the person running the tests
        // do not reach the program.
        fs::create_directories(dir_.path() / "home");
    }

    // Starts the program with `words` after its path and hands the running process to the caller.
    // `extra` holds further environment changes, placed after the fixed ones.
    ChildProcess start(std::vector<std::string> words,
                       std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
        ProcessOptions o;
        o.argv = {BINARY.string()};
        o.argv.insert(o.argv.end(), words.begin(), words.end());
        o.stdoutMode = StdioMode::PIPE;
        // Errors join the normal output in one pipe, so readAll() and readLine() see both.
        o.stderrMode = StdioMode::STDOUT;
        o.workingDir = dir_.str();
        // The language is fixed because the tests look for English window titles and messages.
        o.envChanges = {{"HOME", (dir_.path() / "home").string()}, {"PWK_LANGUAGE", "en"}};
        o.envChanges.insert(o.envChanges.end(), extra.begin(), extra.end());
        return ChildProcess(std::move(o));
    }

    // What a test that found no window reports about the program.
    static std::string stateOf(ChildProcess& program) {
        // This consumes the output, so it belongs in failure messages only. The test macros
        // evaluate a streamed message just when the check fails, so a passing test neither loses
        // lines nor waits here.
        std::string out = program.readAll(1s);
        auto status = program.poll();
        return "program " + (status ? "ended with " + std::to_string(*status) : "still runs") +
               ", output: " + out;
    }

    // The one visible window of `pid` with this exact title, waiting for it to appear.
    std::string windowOf(pid_t pid, const std::string& title) {
        // An empty result means that no such window came up in time; callers assert on that before
        // they send keys.
        return test::waitForWindow(pid, title, 30s);
    }

    // Alt+T on a share nobody downloaded, with nobody signed in: the stop goes on without
    // offering an upload that could only fail (a question would hold the stop until answered).
    void stopSignedOut(const std::string& id, pid_t pid) {
        test::pressKeys(id, "alt+t");
        // The wait comes before the look for the dialog: once no child is left the stop has run
        // its course, and a question raised by it would have shown itself.
        EXPECT_TRUE(test::waitFor([&] { return childCommandLines(pid).empty(); }, 30s))
            << "the stop was held up";
        EXPECT_TRUE(test::visibleWindows(pid, "^Upload to Cloud$").empty())
            << "an upload was offered without an account";
    }

    // Every child counts here, helpers included. Each entry is one command line with a zero byte
    // after each word, which is how the tests compare them.
    static std::vector<std::string> childCommandLines(pid_t pid) {
        return test::childCommandLines(pid);
    }

    // The window's pwk children: its workers. Copying the link starts the clipboard tool as a
    // child of the window too, and that is no worker.
    static std::vector<std::string> workersOf(pid_t pid) {
        return test::childCommandLines(pid, BINARY);
    }

    // The framework builds a new fixture for each test, so tests do not share this folder or port.
    // The loops inside a test do share them, which is why they remove old marker files and wait
    // for the port to close.
    test::TempDir dir_{"pwk-gui-app"};
    int port_ = 0;
};

TEST_F(DesktopStart, OneWindowOpensAndAltSStartsOneWorkerForTheFileItWasGiven) {
    // The space in the name shows that the path reaches the worker as one word.
    fs::path file = dir_.path() / "f b.bin";
    std::ofstream(file) << std::string(10000, 'z');
    struct Case {
        std::vector<std::string> start;
        std::vector<std::string> kept; // before the worker's "--"
    };
    // A plain start, and one as the context menu's "Share Encrypted, One Download" gives it.
    const Case cases[] = {
        {{file.string()}, {}},
        {{"--e2ee", "--max-downloads", "1", file.string()}, {"--e2ee", "--max-downloads", "1"}},
    };
    for (const auto& c : cases) {
        // Shows up in failures as 1 for the plain start and 4 for the context menu's.
        SCOPED_TRACE(c.start.size());
        ChildProcess window = start(c.start);
        std::string id = windowOf(window.pid(), "Parcelwick");
        ASSERT_FALSE(id.empty()) << stateOf(window);
        // Window ids come one to a line with no newline at the end, so a single window gives a
        // count of 0 and two would give 1.
        EXPECT_EQ(std::count(id.begin(), id.end(), '\n'), 0) << "more than one window: " << id;
        std::string info = test::runShell("xwininfo -id " + id).out;
        EXPECT_NE(info.find("Width: 610\n"), std::string::npos) << info;
        EXPECT_NE(info.find("Height: 630\n"), std::string::npos) << info;

        test::pressKeys(id, "alt+s");
        std::vector<std::string> workers;
        ASSERT_TRUE(test::waitFor(
            [&] {
                // The list is kept outside the lambda so that the checks below look at the very
                // reading that ended the wait.
                workers = childCommandLines(window.pid());
                return !workers.empty();
            },
            30s));
        ASSERT_EQ(workers.size(), 1u);
        // The zero byte is added as a character, since inside a string literal it would end the
        // text and be lost. For the second case the words are the program, --ignore-gui,
        // --no-upload, --e2ee, --max-downloads, 1, -- and the file.
        std::string expected =
            BINARY.string() + '\0' + "--ignore-gui" + '\0' + "--no-upload" + '\0';
        for (const auto& word : c.kept)
            expected += word + '\0';
        // "--" must be a std::string first: a bare literal plus '\0' is pointer arithmetic with 0
        // and would drop the separator.
        expected += std::string("--") + '\0' + file.string() + '\0';
        EXPECT_EQ(workers.front(), expected);
        // The worker serves; Alt+T stops it and the window stays.
        EXPECT_TRUE(test::waitFor([&] { return test::loopbackPortOpen(port_); }, 30s));
        stopSignedOut(id, window.pid());
        EXPECT_TRUE(test::waitFor([&] { return childCommandLines(window.pid()).empty(); }, 10s));
        // The next case uses the same port, so it has to be free again before the loop goes on.
        EXPECT_TRUE(test::waitFor([&] { return !test::loopbackPortOpen(port_); }, 5s));
        EXPECT_FALSE(windowOf(window.pid(), "Parcelwick").empty());
        EXPECT_TRUE(window.running());
    }
}

// Two rounds in one window show that a finished run leaves nothing behind that keeps the next from
// starting, serving and stopping.
TEST_F(DesktopStart, InProcessRunsShareFromTheWindowsOwnProcessAndStopWithdrawsTheLink) {
    std::string content(300000, '\0');
    // The i * 13 part repeats every 256 bytes; i / 509 shifts it by one every 509, so blocks
    // differ. Bytes 0 and 256 are both 0, but byte 512 is (6656 + 1) % 256 = 1, and a repeated or
    // misplaced block would show in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = char((i * 13 + i / 509) % 256);
    fs::path file = dir_.path() / "in process.bin";
    std::ofstream(file, std::ios::binary) << content;
    fs::path report = dir_.path() / "report.json";
    ChildProcess window =
        start({file.string()}, {{"GUI_NO_FORK", "1"}, {"PWK_GUI_TEST_REPORT", report.string()}});
    std::string id = windowOf(window.pid(), "Parcelwick");
    ASSERT_FALSE(id.empty()) << stateOf(window);
    const std::string linkStart = "http://127.0.0.1:" + std::to_string(port_) + "/";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // The report's existence is the sign that a run has ended; one left from round 1 would end
        // the wait of round 2 at once.
        fs::remove(report);
        test::pressKeys(id, "alt+s");
        // The run's lines also reach the window process's own output, its progress lines too.
        std::string seen;
        // Reads on until a line holds `text`, at its very start unless atStart is false, and
        // returns it trimmed, or empty on timeout or end of output. Lines passed over are gone
        // from the pipe and remain only in `seen`, so calls must follow the order in which the
        // program prints.
        auto lineWith = [&](const std::string& text, bool atStart = true) {
            std::string found;
            test::waitFor(
                [&] {
                    auto line = window.readLine(200ms);
                    if (line) seen += *line + "\n";
                    auto at = line ? line->find(text) : std::string::npos;
                    if (at != std::string::npos && (at == 0 || !atStart)) found = trimmed(*line);
                    // At the end of output no further line can come, so the wait stops early
                    // instead of using up its 60 seconds.
                    return !found.empty() || window.atEnd();
                },
                60s);
            return found;
        };
        std::string link = lineWith(linkStart);
        ASSERT_FALSE(link.empty()) << seen;
        EXPECT_TRUE(workersOf(window.pid()).empty())
            << "a worker process was started; children: "
            << test::printable(childCommandLines(window.pid()));

        fs::path got = dir_.path() / "got.bin";
        // The body goes to a file, which leaves the status code as the only output to compare.
        auto r = test::runShell("curl -s -o " + test::shellQuote(got.string()) +
                                " -w '%{http_code}' " + test::shellQuote(link));
        EXPECT_EQ(r.out, "200");
        // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes of binary data
        // twice.
        EXPECT_TRUE(test::readAll(got) == content) << "the download differs from the file";
        // The bar is full once the share counts the download as complete.
        ASSERT_FALSE(lineWith("Downloading by user", false).empty()) << seen;
        ASSERT_FALSE(lineWith("GUI progress: 100").empty()) << seen;

        test::pressKeys(id, "alt+t");
        auto stopped = std::chrono::steady_clock::now();
        // The run has ended once the window reports its console; by then the link is gone.
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(report); }, 60s)) << stateOf(window);
        // Checked without waiting: the port has to be closed by the time the report exists, and a
        // wait would hide a link that outlives its run. The time since Stop is only for the
        // failure message.
        EXPECT_FALSE(test::loopbackPortOpen(port_))
            << "still served "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - stopped)
                   .count()
            << " ms after Stop";
        std::string state = test::readAll(report);
        for (const std::string& text : {link, std::string("Downloading by user"),
                                        std::string("Exiting on user request")})
            EXPECT_NE(state.find(text), std::string::npos) << text << " in " << state;
        // Progress lines reach the process output, where lineWith() found them, but must stay out
        // of the console; there the gauge value carries them.
        EXPECT_EQ(state.find("GUI progress"), std::string::npos) << state;
        EXPECT_NE(state.find("\"gauge\":100"), std::string::npos) << state;
        EXPECT_TRUE(workersOf(window.pid()).empty())
            << "children: " << test::printable(childCommandLines(window.pid()));
        EXPECT_FALSE(windowOf(window.pid(), "Parcelwick").empty());
        ASSERT_TRUE(window.running());
    }
}

TEST_F(DesktopStart, TheTestWorkerSettingCountsFromTheEnvironmentButNeverFromDotEnv) {
    fs::path file = dir_.path() / "a.txt";
    std::ofstream(file) << "a";
    fs::path marker = dir_.path() / "fake-ran";
    std::string fake = R"w(["python3", "-c", "import sys, time; open(')w" + marker.string() +
                       R"w(', 'w').write(' '.join(sys.argv[1:])); time.sleep(60)"])w";
    struct Case {
        bool fromEnvironment;
        bool fakeRuns;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.fromEnvironment);
        fs::remove(marker);
        if (c.fromEnvironment) {
            // Without this the file of the first case would remain, and the setting would no
            // longer come from the environment alone.
            fs::remove(dir_.path() / ".env");
        } else {
            std::ofstream(dir_.path() / ".env") << "PWK_GUI_TEST_WORKER=" << fake << "\n";
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> extra;
        if (c.fromEnvironment) extra.emplace_back("PWK_GUI_TEST_WORKER", fake);
        ChildProcess window = start({file.string()}, extra);
        std::string id = windowOf(window.pid(), "Parcelwick");
        ASSERT_FALSE(id.empty()) << stateOf(window);
        test::pressKeys(id, "alt+s");
        std::vector<std::string> workers;
        ASSERT_TRUE(test::waitFor(
            [&] {
                workers = childCommandLines(window.pid());
                return !workers.empty();
            },
            30s));
        // From here to the end of the loop body this flag hides the command string of the same
        // name. The zero byte makes the comparison cover the whole first word.
        bool fake = workers.front().starts_with(std::string("python3") + '\0');
        EXPECT_EQ(fake, c.fakeRuns) << workers.front();
        if (c.fakeRuns) {
            ASSERT_TRUE(test::waitFor([&] { return fs::exists(marker); }, 10s));
            // Python creates the file before the words are written to it, so existence alone is
            // not enough and the content gets a wait of its own. Unlike the real worker, this one
            // is not given --ignore-gui.
            EXPECT_TRUE(test::waitFor([&] {
                return test::readAll(marker) == "--no-upload -- " + file.string();
            })) << test::readAll(marker);
        } else {
            EXPECT_FALSE(fs::exists(marker));
        }
        // A real worker announces its link, which arms the upload offer; the fake one does not.
        if (c.fakeRuns) {
            test::pressKeys(id, "alt+t");
        } else {
            EXPECT_TRUE(test::waitFor([&] { return test::loopbackPortOpen(port_); }, 30s));
            stopSignedOut(id, window.pid());
        }
        EXPECT_TRUE(test::waitFor([&] { return childCommandLines(window.pid()).empty(); }, 10s));
    }
}

TEST_F(DesktopStart, ASignalToTheWindowEndsItsWorkerToo) {
    fs::path file = dir_.path() / "a.bin";
    std::ofstream(file) << std::string(1000, 'a');
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        ChildProcess window = start({file.string()});
        std::string id = windowOf(window.pid(), "Parcelwick");
        ASSERT_FALSE(id.empty()) << stateOf(window);
        test::pressKeys(id, "alt+s");
        ASSERT_TRUE(test::waitFor([&] { return test::loopbackPortOpen(port_); }, 30s));
        // Taken before the signal: once the window is gone its child gets another parent, and a
        // search by the window's id would not find it.
        std::string worker =
            trimmed(test::runShell("pgrep -P " + std::to_string(window.pid())).out);
        ASSERT_FALSE(worker.empty());
        ::kill(window.pid(), sig);
        // Only the end within 20 seconds is required; the exit status is not judged, as it may
        // differ between the two signals.
        auto status = window.wait(20s);
        ASSERT_TRUE(status) << "the window process did not end";
        EXPECT_FALSE(test::loopbackPortOpen(port_));
        // The worker gets a few seconds more, since an ended process keeps its /proc entry until
        // its new parent reaps it.
        EXPECT_TRUE(test::waitFor([&] { return !fs::exists("/proc/" + worker); }, 5s))
            << "worker " << worker << " outlived its window";
    }
}

TEST_F(DesktopStart, BrowseOpensTheFileOrFolderChooser) {
    ChildProcess window = start({});
    std::string id = windowOf(window.pid(), "Parcelwick");
    ASSERT_FALSE(id.empty()) << stateOf(window);
    test::pressKeys(id, "alt+b");
    // Searched under the same process id, so the chooser has to be a window of the program itself.
    std::string dialog = windowOf(window.pid(), "Choose a file or folder");
    EXPECT_FALSE(dialog.empty());
}

TEST_F(DesktopStart, CommandsHelpAndTheVersionRunTheCommandLineWithADisplay) {
    struct Case {
        std::vector<std::string> words;
        std::string expected;
    };
    const Case cases[] = {
        {{"--version"}, "3."},
        {{"--help"}, "usage:"},
        {{"download", "--help"}, "usage: pwk download"},
        {{"keygen", "--help"}, "usage: pwk keygen"},
    };
    for (const auto& c : cases) {
        ChildProcess run = start(c.words);
        // The output is drained before the wait, so a long help text cannot fill the pipe and keep
        // the program from ending.
        std::string out = run.readAll(60s);
        auto status = run.wait(30s);
        ASSERT_TRUE(status) << c.words.front() << ": still running, a window may be open";
        EXPECT_EQ(*status, 0) << out;
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    }
}

} // namespace
} // namespace pwk
