// A 2 GiB end-to-end encrypted share downloaded in headless Chromium
// (tests/browser/e2ee_memory.mjs), over HTTP and over the data channel: the saved file equals
// the source while the renderers' resident memory grows by less than a quarter of the file,
// since the page streams the decrypted content to disk through the progress worker instead of
// gathering it, and over the data channel keeps the sender within its receive window.

#include <gtest/gtest.h>

#include "Core/browser/BrowserRun.h"
#include "fixtures/PrivateNetwork.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace browsertest;

// Shares 2 GiB with `options` and has the page download it on `road` ("http" or "webrtc").
void downloadTwoGiB(const std::string& road, const std::vector<std::string>& options,
                    const std::vector<std::string>& env = {}) {
    Scratch s("browser-e2ee-2gib-" + road, 2ull << 30);
    std::string link;
    auto run = share(s, "share-" + road, options, link, env);
    ASSERT_FALSE(link.empty()) << run->out() << run->err();
    Outcome page = runScript(s, "e2ee_memory.mjs", {s.source().string(), link, road, "512"},
                             "node-" + road, 1500s);
    EXPECT_EQ(page.code, 0) << page.out << page.err;
    EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
    std::cout << page.out;
}

TEST(LargeEncryptedDownload, TwoGiBOverHTTPKeepsTheRenderersFarBelowTheFileSize) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    pwk::testing::enterPrivateLoopbackNetworkWherePossible();
    downloadTwoGiB("http", {"--e2ee", "--force-relay"});
}

TEST(LargeEncryptedDownload, TwoGiBOverWebRTCKeepsTheRenderersFarBelowTheFileSize) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    if (!pwk::testing::enterPrivateLoopbackNetwork())
        GTEST_SKIP() << pwk::testing::PRIVATE_NETWORK_SKIP_REASON;
    downloadTwoGiB("webrtc", {"--e2ee"}, {"WEBRTC_STUN_SERVER=", "WEBRTC_LOCAL_ADDRESS=127.0.0.1"});
}

} // namespace
