// What a run of the real binary maps before its link: neither the widget toolkit (it ships as
// a module that only the window and the thumbnails load) nor, until a peer asks for an offer,
// a started media stack.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Utils/Port.h"
#include "support/RunCommand.h"

namespace {

using namespace clitest;

// The toolkit and the display libraries under it, as their files are named.
const std::vector<std::string> TOOLKIT_LIBRARIES = {"libwx_", "libgtk-", "libgdk-",
                                                    "libX11", "libxcb",  "libwayland-"};

// The libraries in `pid`'s address space whose names hold one of TOOLKIT_LIBRARIES.
std::vector<std::string> toolkitMapped(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> found;
    std::string line;
    while (std::getline(maps, line)) {
        for (const auto& name : TOOLKIT_LIBRARIES)
            if (line.find("/" + name) != std::string::npos) found.push_back(line);
    }
    return found;
}

std::string curl(const std::vector<std::string>& args) {
    std::string command = "curl -sS";
    for (const auto& a : args)
        command += " " + pwk::test::shellQuote(a);
    return pwk::test::runShell(command).out;
}

class ToolkitLoading : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
        writeFile(dir_ / "a.txt", "hello\n");
        fs::create_directories(dir_ / "album");
        writeFile(dir_ / "album" / "one.txt", "one\n");
        writeFile(dir_ / "album" / "two.txt", "two\n");
    }
    // The share's storage of the media stack's plugin registry, written by its first start.
    fs::path stackRegistry() const { return dir_ / "home" / ".cache" / "gstreamer-1.0"; }
};

// No run needs the toolkit to start: the program does not link it; the module it carries (whose
// file the build folder keeps too) does.
TEST_F(ToolkitLoading, OnlyTheModuleTheProgramCarriesLinksTheToolkit) {
    auto linked = [](const fs::path& file) {
        std::vector<std::string> found;
        std::istringstream lines(
            pwk::test::runShell("ldd " + pwk::test::shellQuote(file.string())).out);
        for (std::string line; std::getline(lines, line);)
            for (const auto& name : TOOLKIT_LIBRARIES)
                if (line.find(name) != std::string::npos) found.push_back(line);
        return found;
    };
    EXPECT_EQ(linked(BINARY), std::vector<std::string>{});
    EXPECT_NE(linked(BINARY.parent_path() / "pwk-toolkit.so"), std::vector<std::string>{});
}

// Runs that print a link, with a display named: none may map the toolkit, whatever it shares.
// DISPLAY names an X server that does not exist, so a run that tried to open it would fail.
TEST_F(ToolkitLoading, NoShareMapsTheToolkitWithADisplayNamed) {
    struct Case {
        std::string name;
        std::string tag; // each run's own output files
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"a file", "file", {"a.txt"}},
        {"a folder (previews on)", "folder", {"album"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int port = pwk::getAvailablePort();
        std::vector<std::string> argv{BINARY.string(), "--cli", "share"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        argv.insert(argv.end(), {"--port", std::to_string(port)});
        ProgramRun share(dir_, argv, c.tag, {"DISPLAY=:97", "WAYLAND_DISPLAY="});
        std::string link = share.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << share.out() << share.err();
        EXPECT_EQ(toolkitMapped(share.pid()), std::vector<std::string>{});
        ::kill(share.pid(), SIGINT);
        EXPECT_EQ(share.wait().code, 0);
    }
}

// The media stack starts at the first offer a peer asks for, not with the share: a plain
// download leaves it unstarted; the offer starts it, and the toolkit stays out throughout.
TEST_F(ToolkitLoading, TheMediaStackStartsAtTheFirstOfferOnly) {
    int port = pwk::getAvailablePort();
    ProgramRun share(dir_,
                     {BINARY.string(), "--cli", "share", "a.txt", "--port", std::to_string(port)},
                     "share", {"DISPLAY=:97"});
    std::string link = share.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    EXPECT_EQ(curl({link + "/download"}), "hello\n");
    EXPECT_FALSE(fs::exists(stackRegistry())) << "started before any offer";

    std::string offer = curl({"-w", "\n%{http_code}", link + "/offer"});
    EXPECT_NE(offer.find("\n200"), std::string::npos) << offer;
    EXPECT_TRUE(fs::exists(stackRegistry())) << share.err();
    EXPECT_EQ(toolkitMapped(share.pid()), std::vector<std::string>{});
    ::kill(share.pid(), SIGINT);
    EXPECT_EQ(share.wait().code, 0);
}

} // namespace
