// What a run of the real binary maps before its link: neither the widget toolkit (it ships as
// a module that only the window and the thumbnails load) nor, until a peer asks for an offer,
// the media stack (a module of its own, loaded at the first peer request).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Utils/Port.h"
#include "support/RunCommand.h"

namespace {

using namespace clitest;

// The toolkit and the display libraries under it, as their files are named.
const std::vector<std::string> TOOLKIT_LIBRARIES = {"libwx_", "libgtk-", "libgdk-",
                                                    "libX11", "libxcb",  "libwayland-"};
// The media stack and the object system under it, which nothing else of the program uses.
const std::vector<std::string> MEDIA_LIBRARIES = {"libgst", "libnice", "libgobject-", "libgio-"};

// The lines of `text` (ldd's, the maps', the loader's account) that name a file whose name
// starts with one of `names`: after a slash, a '=' or a blank.
std::vector<std::string> naming(const std::string& text, const std::vector<std::string>& names) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        bool named = false;
        for (const auto& name : names)
            for (auto at = line.find(name); at != std::string::npos && !named;
                 at = line.find(name, at + 1))
                named = at > 0 && std::string_view("/= \t").find(line[at - 1]) != std::string::npos;
        if (named) found.push_back(line);
    }
    return found;
}

// The libraries in `pid`'s address space whose names hold one of `names`.
std::vector<std::string> mapped(pid_t pid, const std::vector<std::string>& names) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return naming(text, names);
}

std::vector<std::string> toolkitMapped(pid_t pid) { return mapped(pid, TOOLKIT_LIBRARIES); }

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

// No run needs the toolkit or the media stack to start: the program links neither; the modules
// it carries (whose files the build folder keeps too) do.
TEST_F(ToolkitLoading, OnlyTheModulesTheProgramCarriesLinkTheToolkitAndTheMediaStack) {
    auto linked = [](const fs::path& file, const std::vector<std::string>& names) {
        auto ldd = pwk::test::runShell("ldd " + pwk::test::shellQuote(file.string()));
        EXPECT_NE(ldd.out.find("libc.so"), std::string::npos) << file << ": " << ldd.out;
        return naming(ldd.out, names);
    };
    const fs::path folder = BINARY.parent_path();
    EXPECT_EQ(linked(BINARY, TOOLKIT_LIBRARIES), std::vector<std::string>{});
    EXPECT_EQ(linked(BINARY, MEDIA_LIBRARIES), std::vector<std::string>{});
    EXPECT_NE(linked(folder / "pwk-toolkit.so", TOOLKIT_LIBRARIES), std::vector<std::string>{});
    EXPECT_NE(linked(folder / "pwk-webrtc.so", MEDIA_LIBRARIES), std::vector<std::string>{});
    EXPECT_EQ(linked(folder / "pwk-webrtc.so", TOOLKIT_LIBRARIES), std::vector<std::string>{});
}

// Runs that end before any peer could ask: the loader's own account of every object it loaded,
// those opened later included, names no media library.
TEST_F(ToolkitLoading, RunsWithoutAPeerLoadNoMediaLibrary) {
    // One share that offers peers, one that offers none (relayed transfer only).
    ProgramRun peers(dir_,
                     {BINARY.string(), "--cli", "share", "a.txt", "--port",
                      std::to_string(pwk::getAvailablePort())},
                     "share-peers");
    ProgramRun relay(dir_, shareCommand({"a.txt"}), "share-relay");
    std::string peersLink = peers.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(peersLink.empty()) << peers.out() << peers.err();
    std::string relayLink = relay.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(relayLink.empty()) << relay.out() << relay.err();

    struct Case {
        std::string name;
        std::string tag;
        std::vector<std::string> words;
        std::vector<std::string> env;
    };
    const std::vector<Case> cases = {
        {"pwk --version", "version", {"--version"}, {}},
        {"a download with peer-to-peer switched off",
         "download-off",
         {"--cli", "download", peersLink, "-o", (dir_ / "got-off.txt").string()},
         {"DISABLE_WEBRTC=True"}},
        {"a download from a share that offers no peer",
         "download-relay",
         {"--cli", "download", relayLink, "-o", (dir_ / "got-relay.txt").string()},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{BINARY.string()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        std::vector<std::string> env = c.env;
        env.push_back("LD_DEBUG=files");
        ProgramRun run(dir_, argv, c.tag, env);
        Outcome done = run.wait(60s);
        EXPECT_EQ(done.code, 0) << done.out << done.err;
        // The account is there: it names the libraries every run loads.
        EXPECT_NE(done.err.find("libcrypto"), std::string::npos) << done.err;
        EXPECT_EQ(naming(done.err, MEDIA_LIBRARIES), std::vector<std::string>{});
        EXPECT_EQ(naming(done.err, TOOLKIT_LIBRARIES), std::vector<std::string>{});
    }
    EXPECT_EQ(readFile(dir_ / "got-off.txt"), "hello\n");
    EXPECT_EQ(readFile(dir_ / "got-relay.txt"), "hello\n");
    for (ProgramRun* share : {&peers, &relay}) {
        ::kill(share->pid(), SIGINT);
        EXPECT_EQ(share->wait().code, 0);
    }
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
        EXPECT_EQ(mapped(share.pid(), MEDIA_LIBRARIES), std::vector<std::string>{});
        ::kill(share.pid(), SIGINT);
        EXPECT_EQ(share.wait().code, 0);
    }
}

// The media stack starts at the first offer a peer asks for, not with the share: a plain
// download leaves it unloaded and unstarted; the offer loads and starts it, and the offer it
// gives is a whole one. The toolkit stays out throughout.
TEST_F(ToolkitLoading, TheMediaStackStartsAtTheFirstOfferOnly) {
    int port = pwk::getAvailablePort();
    ProgramRun share(dir_,
                     {BINARY.string(), "--cli", "share", "a.txt", "--port", std::to_string(port)},
                     "share", {"DISPLAY=:97"});
    std::string link = share.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    EXPECT_EQ(curl({link + "/download"}), "hello\n");
    EXPECT_FALSE(fs::exists(stackRegistry())) << "started before any offer";
    EXPECT_EQ(mapped(share.pid(), MEDIA_LIBRARIES), std::vector<std::string>{});

    std::string offer = curl({"-w", "\n%{http_code}", link + "/offer"});
    EXPECT_NE(offer.find("\n200"), std::string::npos) << offer;
    EXPECT_NE(offer.find("m=application"), std::string::npos) << offer;
    EXPECT_TRUE(fs::exists(stackRegistry())) << share.err();
    EXPECT_NE(mapped(share.pid(), {"libgstwebrtc"}), std::vector<std::string>{});
    EXPECT_NE(mapped(share.pid(), {"libnice"}), std::vector<std::string>{});
    EXPECT_EQ(toolkitMapped(share.pid()), std::vector<std::string>{});
    ::kill(share.pid(), SIGINT);
    EXPECT_EQ(share.wait().code, 0);
}

} // namespace
