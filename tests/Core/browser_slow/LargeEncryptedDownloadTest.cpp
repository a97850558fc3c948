// A 2 GiB end-to-end encrypted share downloaded in headless Chromium
// (tests/browser/e2ee_memory.mjs): the saved file equals the source while the renderers'
// resident memory grows by less than a quarter of the file, since the page streams the
// decrypted content to disk through the progress worker instead of gathering it.

#include <gtest/gtest.h>

#include "Core/browser/BrowserRun.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace browsertest;

TEST(LargeEncryptedDownload, TwoGiBOverHTTPKeepsTheRenderersFarBelowTheFileSize) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    Scratch s("browser-e2ee-2gib", 2ull << 30);
    std::string link;
    auto run = share(s, "share-relay", {"--e2ee", "--force-relay"}, link);
    ASSERT_FALSE(link.empty()) << run->out() << run->err();
    Outcome page = runScript(s, "e2ee_memory.mjs", {s.source().string(), link, "http", "512"},
                             "node-http", 1500s);
    EXPECT_EQ(page.code, 0) << page.out << page.err;
    EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
    std::cout << page.out;
}

} // namespace
