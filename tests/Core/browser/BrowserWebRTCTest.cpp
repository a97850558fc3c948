// The download page's peer-to-peer reception and its streamed saving, in headless Chromium on
// links of the real `pwk share`:
// - tests/browser/webrtc_page.mjs: a stand-in sender (a second page of the same browser, in
//   front of the shares) sends plain content and E2EE frames over the data channel; a channel
//   closed midway and an "ERROR" midway go on over HTTP from the bytes received;
// - encrypted content is saved through the progress worker's stream, never gathered in the
//   page (the memory check of a 2 GiB download is in Core/browser_slow).

#include <gtest/gtest.h>

#include "Core/browser/BrowserRun.h"

#include <memory>
#include <string>

namespace {

using namespace browsertest;

// One share of the same source per road: plain and --e2ee offer WebRTC, the third is an
// encrypted share on the HTTP road only.
struct Shares {
    explicit Shares(const Scratch& s) {
        plain = share(s, "share-plain", {}, plainLink);
        e2ee = share(s, "share-e2ee", {"--e2ee"}, e2eeLink);
        relay = share(s, "share-relay", {"--e2ee", "--force-relay"}, relayLink);
    }
    bool ready() const { return !plainLink.empty() && !e2eeLink.empty() && !relayLink.empty(); }
    std::string plainLink, e2eeLink, relayLink;
    std::unique_ptr<ProgramRun> plain, e2ee, relay;
};

void runPageCases(const char* group) {
    // Several chunks and a short last one.
    Scratch s(std::string("browser-webrtc-") + group, 12 * 262144 + 777);
    Shares shares(s);
    ASSERT_TRUE(shares.ready()) << shares.plain->out() << shares.e2ee->out() << shares.relay->out();
    Outcome page = runScript(s, "webrtc_page.mjs",
                             {s.source().string(), shares.plainLink, shares.e2eeLink,
                              shares.relayLink, group},
                             std::string("node-") + group, 120s);
    EXPECT_EQ(page.code, 0) << page.out << page.err;
    EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
}

// Plain and E2EE over the data channel alone, and E2EE over HTTP, each streamed to disk.
TEST(BrowserWebRTC, PageReceivesWholeTransfersAndStreamsThemToDisk) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    runPageCases("whole");
}

// A channel closed midway, and an "ERROR" midway: HTTP goes on from the bytes received.
TEST(BrowserWebRTC, PageGoesOnOverHTTPFromTheBytesReceivedWhenTheChannelBreaks) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    runPageCases("broken");
}

}  // namespace
