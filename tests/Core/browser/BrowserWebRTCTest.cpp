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
#include <utility>
#include <vector>

namespace {

using namespace browsertest;

// One share of the same source per road: plain and --e2ee offer WebRTC, the third is an
// encrypted share on the HTTP road only.
// The senders gather host candidates on loopback only and ask no STUN server, so that nothing
// leaves the machine.
struct Shares {
    explicit Shares(const Scratch& s) {
        const std::vector<std::string> env{"WEBRTC_STUN_SERVER=", "WEBRTC_LOCAL_ADDRESS=127.0.0.1"};
        plain = share(s, "share-plain", {}, plainLink, env);
        e2ee = share(s, "share-e2ee", {"--e2ee"}, e2eeLink, env);
        relay = share(s, "share-relay", {"--e2ee", "--force-relay"}, relayLink, env);
    }
    bool ready() const { return !plainLink.empty() && !e2eeLink.empty() && !relayLink.empty(); }
    std::string plainLink, e2eeLink, relayLink;
    std::unique_ptr<ProgramRun> plain, e2ee, relay;
};

// Runs one group of tests/browser/webrtc_page.mjs; returns what the plain and the E2EE share
// printed by then.
std::pair<std::string, std::string> runPageCases(const char* group) {
    // Several chunks and a short last one.
    Scratch s(std::string("browser-webrtc-") + group, 12 * 262144 + 777);
    Shares shares(s);
    EXPECT_TRUE(shares.ready()) << shares.plain->out() << shares.e2ee->out() << shares.relay->out();
    if (!shares.ready()) return {};
    Outcome page =
        runScript(s, "webrtc_page.mjs",
                  {s.source().string(), shares.plainLink, shares.e2eeLink, shares.relayLink, group},
                  std::string("node-") + group, 120s);
    EXPECT_EQ(page.code, 0) << page.out << page.err;
    EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
    return {shares.plain->out(), shares.e2ee->out()};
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

// pwk's own sender, plain and E2EE: the page gets everything over the data channel (no
// /download request, the checksum record is the sender's "webrtc" one), and each sender's
// console shows the transfer's finish line.
TEST(BrowserWebRTC, PageReceivesFromTheSharesOwnSender) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    auto [plainOut, e2eeOut] = runPageCases("sender");
    for (const std::string& out : {plainOut, e2eeOut})
        EXPECT_NE(out.find("Finish transfer "), std::string::npos) << out;
}

} // namespace
