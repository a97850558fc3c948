#include "bases/Utils/Clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "bases/Utils/Console.h"
#include "bases/Utils/Process.h"
#include "support/ChildScenario.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

const char* LINK = "https://example.test/s/AbC123?x=1&y=2";

// A private X display for the test, or nothing when none can be started.
struct VirtualDisplay {
    std::optional<ChildProcess> server;
    std::string display;
    VirtualDisplay() {
        if (!findExecutable("Xvfb") || !findExecutable("xclip")) return;
        ProcessOptions o;
        // -noreset: a client connecting while the server resets after its last one left fails.
        o.argv = {"Xvfb",     "-displayfd", "1", "-nolisten", "tcp",
                  "-noreset", "-screen",    "0", "320x240x24"};
        o.stdoutMode = StdioMode::PIPE;
        o.stderrMode = StdioMode::DEVNULL;
        server.emplace(std::move(o));
        if (auto line = server->readLine(30s); line && !line->empty()) display = ":" + *line;
    }
};

std::string readClipboard(const std::string& selection) {
    ProcessOptions o;
    o.argv = {"xclip", "-o", "-selection", selection};
    o.stdoutMode = StdioMode::PIPE;
    o.stderrMode = StdioMode::DEVNULL;
    ChildProcess p(std::move(o));
    std::string out = p.readAll(10s);
    p.wait(10s);
    return out;
}

// The child of the clipboard test, which exists only in a process given PWK_CLIP_CHILD.
[[maybe_unused]] const bool clipboardChild =
    test::registerChildTest("ClipboardChild", "Run", "PWK_CLIP_CHILD",
                            [] { copy2Clipboard(std::getenv("PWK_CLIP_CHILD")); });

TEST(ClipboardTest, LinkStaysOnTheClipboardAfterTheProgramEnds) {
    VirtualDisplay x;
    if (x.display.empty()) GTEST_SKIP() << "no virtual display could be started";
    setenv("DISPLAY", x.display.c_str(), 1);

    // Someone else's clipboard process, which the copy must leave alone.
    ProcessOptions other;
    other.argv = {"xclip", "-quiet", "-selection", "primary"};
    other.stdinMode = StdioMode::PIPE;
    other.stdoutMode = StdioMode::DEVNULL;
    other.stderrMode = StdioMode::DEVNULL;
    ChildProcess foreign(std::move(other));
    foreign.writeStdin("someone else's text");
    foreign.closeStdin();

    ProcessOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=ClipboardChild.Run", "--gtest_brief=1"};
    o.stdoutMode = StdioMode::PIPE;
    o.envChanges = {{"PWK_CLIP_CHILD", LINK}};
    ChildProcess program(std::move(o));
    std::string output = program.readAll(30s);
    // The clipboard tool holds none of the program's streams, so its output ends with it.
    EXPECT_TRUE(program.atEnd());
    EXPECT_EQ(program.wait(10s), 0);
    EXPECT_NE(output.find("The link has been copied to the clipboard.\n"), std::string::npos)
        << output;

    EXPECT_EQ(readClipboard("clipboard"), LINK);
    EXPECT_TRUE(foreign.running());
    EXPECT_EQ(readClipboard("primary"), "someone else's text");
    unsetenv("DISPLAY");
}

TEST(ClipboardTest, NoDisplayMeansNoMessageAndNoError) {
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::string printed;
    setPrintSink([&](std::string_view l) { printed += l; });
    EXPECT_NO_THROW(copy2Clipboard(LINK));
    EXPECT_NO_THROW(copy2Clipboard(""));
    setPrintSink({});
    EXPECT_EQ(printed, "");
    if (!keep.empty()) setenv("DISPLAY", keep.c_str(), 1);
}

} // namespace
} // namespace pwk
