// Headless Chromium opens the link of a folder share (thumbnails made under an X server of the
// test's own) and the page must list every file of the folder with its thumbnail, plain and
// end-to-end encrypted, and stay usable for a folder of a thousand files
// (tests/browser/folder_preview.mjs). The screenshots of the first screen stay in the build
// folder as preview-page-plain.png, preview-page-e2ee.png and preview-page-large.png.

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/BrowserScripts.h"
#include "fixtures/PrivateNetwork.h"

namespace {

using namespace clitest;

class PreviewPage : public BinaryTest {};

TEST_F(PreviewPage, ChromiumListsTheFolderWithThumbnails) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    pwk::testing::enterPrivateLoopbackNetworkWherePossible();
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    fs::create_directories(dir_ / "album/sub");
    fs::create_directories(dir_ / "album/empty");
    auto shell = [&](const std::string& command) {
        int status = std::system(("cd '" + dir_.string() + "' && " + command).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(shell("ffmpeg -loglevel error -f lavfi -i color=red:s=1000x500 -frames:v 1 "
                    "album/wide.jpg"),
              0);
    ASSERT_EQ(shell("ffmpeg -loglevel error -f lavfi -i testsrc=size=500x1000 -frames:v 1 "
                    "album/sub/tall.png"),
              0);
    writeFile(dir_ / "album/notes.txt", "notes\n");
    writeFile(dir_ / "album/data.bin", patternedBytes(70000, 13, 5));
    const std::string names =
        R"(["album/data.bin", "album/notes.txt", "album/sub/tall.png", "album/wide.jpg"])";

    for (const std::string mode : {"plain", "e2ee"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> argv = shareCommand({"album"});
        argv.insert(argv.begin(),
                    {"python3", (fs::path(PWK_SOURCE_DIR) / "tests/support/with-xvfb").string()});
        if (mode == "e2ee") argv.push_back("--e2ee");
        ProgramRun share(dir_, argv, "share-" + mode, {pwk::test::LOCAL_PAGE_SCRIPTS});
        std::string link = share.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << share.out() << share.err();
        fs::path screenshot = fs::path(PWK_BINARY_DIR) / ("preview-page-" + mode + ".png");
        fs::path script = pwk::testing::browserScriptsDir() / "folder_preview.mjs";
        Outcome page = ProgramRun(dir_, {"node", script.string(), link, names, screenshot.string()},
                                  "node-" + mode)
                           .wait(180s);
        EXPECT_EQ(page.code, 0) << page.out << page.err;
        EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
        EXPECT_TRUE(fs::exists(screenshot));
    }
}

// A thousand files under long paths: the button and the count stay on the first screen, only
// the thumbnails near the screen are fetched, and the names wrap after their separators.
TEST_F(PreviewPage, ChromiumShowsAThousandFilesAScreenAtATime) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    pwk::testing::enterPrivateLoopbackNetworkWherePossible();
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    std::vector<std::string> names;
    for (int day = 0; day < 10; ++day) {
        char folder[64];
        std::snprintf(folder, sizeof folder, "large/summer_holiday/day_%02d", day);
        fs::create_directories(dir_ / folder);
        for (int k = 0; k < 100; ++k) {
            char name[96];
            std::snprintf(name, sizeof name, "%s/notes_%04d.txt", folder, day * 100 + k);
            writeFile(dir_ / name, std::string(name) + "\n");
            names.push_back(name);
        }
    }
    std::string namesJson = "[";
    for (const auto& name : names)
        namesJson += (namesJson.size() > 1 ? ", \"" : "\"") + name + "\"";
    namesJson += "]";

    std::vector<std::string> argv = shareCommand({"large"});
    argv.insert(argv.begin(),
                {"python3", (fs::path(PWK_SOURCE_DIR) / "tests/support/with-xvfb").string()});
    ProgramRun share(dir_, argv, "share-large", {pwk::test::LOCAL_PAGE_SCRIPTS});
    std::string link = share.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    fs::path screenshot = fs::path(PWK_BINARY_DIR) / "preview-page-large.png";
    fs::path script = pwk::testing::browserScriptsDir() / "folder_preview.mjs";
    Outcome page =
        ProgramRun(dir_, {"node", script.string(), link, namesJson, screenshot.string(), "800"},
                   "node-large")
            .wait(240s);
    EXPECT_EQ(page.code, 0) << page.out << page.err;
    EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
    EXPECT_TRUE(fs::exists(screenshot));
}

} // namespace
