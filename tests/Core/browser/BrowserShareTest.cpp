// Headless Chromium opens a link printed by the real `pwk share` and downloads the file as a
// user would (tests/browser/share_link.mjs), and the saved file must equal the source: a plain
// and an end-to-end encrypted share, each with --max-downloads 1, so the sender must end by
// itself once the browser has the file.

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"

#include <filesystem>
#include <string>
#include <vector>

#include "bases/Utils/Port.h"
#include "fixtures/BrowserScripts.h"

namespace {

namespace fs = std::filesystem;
using clitest::BINARY;
using clitest::LOCAL_TUNNELS;
using clitest::Outcome;
using clitest::ProgramRun;
using clitest::writeFile;
using namespace std::chrono_literals;

TEST(BrowserShare, ChromiumDownloadsThePrintedLinkAndTheShareEndsByItself) {
    if (!pwk::testing::browserScriptsRunnable())
        GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    ASSERT_TRUE(fs::exists(BINARY)) << BINARY;
    fs::path dir = fs::temp_directory_path() / ("pwk-browser-share-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeFile(dir / "tunnels.json", LOCAL_TUNNELS);
    // Several E2EE chunks and a short last one, every byte value.
    std::string content(3 * 262144 + 4321, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    writeFile(dir / "shared file.bin", content);

    struct Case {
        const char* mode;
        std::vector<std::string> options;
    };
    for (const Case& c : {Case{"plain", {}}, Case{"e2ee", {"--e2ee"}}}) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> argv{BINARY.string(), "share", "shared file.bin",
                                      "--max-downloads", "1", "--force-relay", "--port",
                                      std::to_string(pwk::getAvailablePort())};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ProgramRun share(dir, argv, std::string("share-") + c.mode);
        std::string link = share.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << share.out() << share.err();

        fs::path saved = dir / (std::string("saved-") + c.mode + ".bin");
        fs::path script = pwk::testing::browserScriptsDir() / "share_link.mjs";
        Outcome page = ProgramRun(dir, {"node", script.string(),
                                        (dir / "shared file.bin").string(), link, c.mode,
                                        saved.string()},
                                  std::string("node-") + c.mode)
                           .wait(180s);
        EXPECT_EQ(page.code, 0) << page.out << page.err;
        EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
        EXPECT_TRUE(clitest::readFile(saved) == content)
            << "saved " << (fs::exists(saved) ? fs::file_size(saved) : 0) << " bytes";

        Outcome o = share.wait();
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_NE(o.out.find("Maximum downloads (1) reached."), std::string::npos) << o.out;
    }
    fs::remove_all(dir);
}

}  // namespace
