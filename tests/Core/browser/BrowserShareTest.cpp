// Headless Chromium opens a link printed by the real `pwk share` and downloads the file as a
// user would (tests/browser/share_link.mjs), and the saved file must equal the source: a plain
// and an end-to-end encrypted share, each with --max-downloads 1, so the sender must end by
// itself once the browser has the file. A shared folder arrives as the same ZIP that curl gets.

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bases/Utils/Port.h"
#include "fixtures/BrowserScripts.h"
#include "fixtures/PrivateNetwork.h"

namespace {

using namespace clitest;

class BrowserShare : public BinaryTest {};

TEST_F(BrowserShare, ChromiumDownloadsThePrintedLinkAndTheShareEndsByItself) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    pwk::testing::enterPrivateLoopbackNetworkWherePossible();
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    // Several E2EE chunks and a short last one, every byte value.
    const std::string content = patternedBytes(3 * 262144 + 4321, 131, 7);
    // The content is 3 * 262144 + 4321 = 790753 bytes. The space in the file name makes the
    // command line, the link and the download cope with it too.
    writeFile(dir_ / "shared file.bin", content);

    struct Case {
        const char* mode;
        std::vector<std::string> options;
    };
    // The loop keeps the temporary list alive until it ends, so the reference to each case stays
    // valid.
    for (const Case& c : {Case{"plain", {}}, Case{"e2ee", {"--e2ee"}}}) {
        SCOPED_TRACE(c.mode);
        // The limit of 1 is what ends the share, so no signal is sent before the wait below.
        std::vector<std::string> argv = shareCommand({"shared file.bin", "--max-downloads", "1"});
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ProgramRun share(dir_, argv, std::string("share-") + c.mode, {pwk::test::LOCAL_PAGE_SCRIPTS});
        std::string link = share.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << share.out() << share.err();

        // The mode is part of the name, so the encrypted run cannot pass on the file saved by the
        // plain one.
        fs::path saved = dir_ / (std::string("saved-") + c.mode + ".bin");
        fs::path script = pwk::testing::browserScriptsDir() / "share_link.mjs";
        Outcome page = ProgramRun(dir_,
                                  {"node", script.string(), (dir_ / "shared file.bin").string(),
                                   link, c.mode, saved.string()},
                                  std::string("node-") + c.mode)
                           .wait(180s);
        EXPECT_EQ(page.code, 0) << page.out << page.err;
        EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
        // A plain truth check keeps a mismatch from dumping both binary contents into the log. The
        // message asks for the size only if the file exists, because file_size throws on a missing
        // one.
        EXPECT_TRUE(readFile(saved) == content)
            << "saved " << (fs::exists(saved) ? fs::file_size(saved) : 0) << " bytes";

        Outcome o = share.wait();
        // A signal of 0 means that the process ended by itself and was not killed.
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_NE(o.out.find("Maximum downloads (1) reached."), std::string::npos) << o.out;
    }
}

TEST_F(BrowserShare, ChromiumSavesAFolderAsTheSameZipCurlGets) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    pwk::testing::enterPrivateLoopbackNetworkWherePossible();
    // The tree holds what an archive can easily lose or alter: a nested folder, an empty folder,
    // an empty file and a name with accents.
    fs::create_directories(dir_ / "album/sub");
    fs::create_directories(dir_ / "album/empty");
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    writeFile(dir_ / "album/big.bin", patternedBytes(600 * 1024 + 13, 7919, 251));
    writeFile(dir_ / "album/sub/été.txt", "accents\n");
    writeFile(dir_ / "album/empty.txt", "");
    auto shell = [&](const std::string& command) {
        // std::system returns a wait status and not the exit code, so it is unpacked first. A
        // command ended by a signal gives -1, which fails the checks for 0.
        int status = std::system(("cd '" + dir_.string() + "' && " + command).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    // Two downloads: curl's, then the browser's, after which the share ends by itself.
    ProgramRun share(dir_, shareCommand({"album", "--max-downloads", "2"}), "share-folder",
                     {pwk::test::LOCAL_PAGE_SCRIPTS});
    std::string link = share.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    // With -f, curl fails on an HTTP error instead of saving the error page as the archive. This
    // download has to succeed, as its file is the reference for the browser's.
    ASSERT_EQ(shell("curl -fsS -o curl.zip '" + link + "'"), 0);
    // unzip -t checks the stored CRC of each entry without extracting anything.
    ASSERT_EQ(shell("unzip -t -qq curl.zip > unzip-curl.log 2>&1"), 0)
        << readFile(dir_ / "unzip-curl.log");

    fs::path script = pwk::testing::browserScriptsDir() / "share_link.mjs";
    // Here curl.zip takes the place that the source file has in the other test, as the content the
    // browser's download should have.
    Outcome page = ProgramRun(dir_,
                              {"node", script.string(), (dir_ / "curl.zip").string(), link, "plain",
                               (dir_ / "browser.zip").string()},
                              "node-folder")
                       .wait(180s);
    EXPECT_EQ(page.code, 0) << page.out << page.err;
    EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
    // cmp wants identical bytes, so the archive must come out the same on both requests, entry
    // order and timestamps included.
    EXPECT_EQ(shell("cmp curl.zip browser.zip"), 0);
    EXPECT_EQ(shell("unzip -t -qq browser.zip > unzip-browser.log 2>&1"), 0)
        << readFile(dir_ / "unzip-browser.log");
    // A second reader extracts the archive, so the check does not rest on unzip alone. The diff
    // below needs the out folder, hence the assertion.
    ASSERT_EQ(shell("mkdir out && bsdtar -xf browser.zip -C out"), 0);
    // diff -r also reports names found on one side only, so a dropped empty folder fails here. The
    // archive is expected to keep album as its top folder.
    EXPECT_EQ(shell("diff -r album out/album > diff.log 2>&1"), 0) << readFile(dir_ / "diff.log");

    Outcome o = share.wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    // The count of 2 is reached only if both curl's and the browser's download were counted.
    EXPECT_NE(o.out.find("Maximum downloads (2) reached."), std::string::npos) << o.out;
}

} // namespace
