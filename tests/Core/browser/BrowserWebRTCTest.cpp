// The download page's peer-to-peer reception and its streamed saving, in headless Chromium on
// links of the real `pwk share`:
// - tests/browser/webrtc_page.mjs: a stand-in sender (a second page of the same browser, in
//   front of the shares) sends plain content and E2EE frames over the data channel; a channel
//   closed midway and an "ERROR" midway go on over HTTP from the bytes received;
// - encrypted content is saved through the progress worker's stream, never gathered in the
//   page (the memory check of a 2 GiB download is in Core/browser_slow);
// - every peer connection's selected candidate pair is 127.0.0.1 on both sides.

#include <gtest/gtest.h>

#include "Core/browser/BrowserRun.h"
#include "fixtures/PrivateNetwork.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace browsertest;

// One share of the same source per road: plain and --e2ee offer WebRTC, the third is an
// encrypted share on the HTTP road only.
// The senders gather host candidates on loopback only and ask no STUN server, and each test runs
// in a network namespace whose only interface is loopback, so that nothing leaves the machine
// and the page can only select 127.0.0.1 pairs (which the scripts check through getStats).
// `once` gives the two WebRTC shares a limit of one download.
struct Shares {
    Shares(const Scratch& s, bool once) {
        const std::vector<std::string> env{"WEBRTC_STUN_SERVER=", "WEBRTC_LOCAL_ADDRESS=127.0.0.1"};
        std::vector<std::string> limit;
        if (once) limit = {"--max-downloads", "1"};
        std::vector<std::string> encrypted{"--e2ee"};
        encrypted.insert(encrypted.end(), limit.begin(), limit.end());
        plain = share(s, "share-plain", limit, plainLink, env);
        e2ee = share(s, "share-e2ee", encrypted, e2eeLink, env);
        relay = share(s, "share-relay", {"--e2ee", "--force-relay"}, relayLink, env);
    }
    bool ready() const { return !plainLink.empty() && !e2eeLink.empty() && !relayLink.empty(); }
    std::string plainLink, e2eeLink, relayLink;
    std::unique_ptr<ProgramRun> plain, e2ee, relay;
};

// What each share printed once the page was done.
struct Printed {
    std::string plain, e2ee, relay;
};

// Runs one group of tests/browser/webrtc_page.mjs on a source of `size` bytes.
Printed runPageCases(const char* group, std::uint64_t size = 12 * 262144 + 777, bool once = false) {
    Scratch s(std::string("browser-webrtc-") + group, size);
    Shares shares(s, once);
    EXPECT_TRUE(shares.ready()) << shares.plain->out() << shares.e2ee->out() << shares.relay->out();
    if (!shares.ready()) return {};
    Outcome page =
        runScript(s, "webrtc_page.mjs",
                  {s.source().string(), shares.plainLink, shares.e2eeLink, shares.relayLink, group},
                  std::string("node-") + group, 120s);
    // What the senders printed and logged tells a transfer that never began from one that broke.
    auto printed = [](const char* name, const ProgramRun& run) {
        std::string err = run.err();
        if (err.size() > 8000) err = "..." + err.substr(err.size() - 8000);
        return std::string("\n") + name + " share:\n" + run.out() + "\n" + name + " log:\n" + err;
    };
    const std::string senders = printed("plain", *shares.plain) + printed("e2ee", *shares.e2ee) +
                                printed("relay", *shares.relay);
    EXPECT_EQ(page.code, 0) << page.out << page.err << senders;
    EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << senders;
    return {shares.plain->out(), shares.e2ee->out(), shares.relay->out()};
}

// Every HTTP download the sender serves prints HTTP_DOWNLOAD_LINE; a transfer over the data
// channel prints its finish line instead.
constexpr const char* HTTP_DOWNLOAD_LINE = "] Downloading by user";
constexpr const char* WEBRTC_FINISH_LINE = "Finish transfer ";

// Plain and E2EE over the data channel alone, and E2EE over HTTP, each streamed to disk.
TEST(BrowserWebRTC, PageReceivesWholeTransfersAndStreamsThemToDisk) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    if (!pwk::testing::enterPrivateLoopbackNetwork())
        GTEST_SKIP() << pwk::testing::PRIVATE_NETWORK_SKIP_REASON;
    Printed printed = runPageCases("whole");
    // The forced-relay share served its download over HTTP, and said so.
    EXPECT_NE(printed.relay.find(HTTP_DOWNLOAD_LINE), std::string::npos) << printed.relay;
    EXPECT_EQ(printed.relay.find(WEBRTC_FINISH_LINE), std::string::npos) << printed.relay;
}

// A channel closed midway, and an "ERROR" midway: HTTP goes on from the bytes received.
TEST(BrowserWebRTC, PageGoesOnOverHTTPFromTheBytesReceivedWhenTheChannelBreaks) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    if (!pwk::testing::enterPrivateLoopbackNetwork())
        GTEST_SKIP() << pwk::testing::PRIVATE_NETWORK_SKIP_REASON;
    runPageCases("broken");
}

// pwk's own sender, plain and E2EE, on 16 MiB and a short last chunk: the page gets everything
// over the data channel (no /download request, the checksum record is the sender's "webrtc"
// one), and each sender's console shows the transfer's finish line and no HTTP download. Each
// share ends at its limit of one download, and the page still verifies: it reads the record
// before its completion notice ends the share.
TEST(BrowserWebRTC, PageReceivesFromTheSharesOwnSender) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    if (!pwk::testing::enterPrivateLoopbackNetwork())
        GTEST_SKIP() << pwk::testing::PRIVATE_NETWORK_SKIP_REASON;
    Printed printed = runPageCases("sender", 64 * 262144 + 777, true);
    for (const std::string& out : {printed.plain, printed.e2ee}) {
        EXPECT_NE(out.find(WEBRTC_FINISH_LINE), std::string::npos) << out;
        EXPECT_EQ(out.find(HTTP_DOWNLOAD_LINE), std::string::npos) << out;
        EXPECT_NE(out.find("Maximum downloads (1) reached."), std::string::npos) << out;
    }
}

// The page saves far more slowly than the channel delivers: the share's sender keeps within the
// page's receive window, so no more than that waits in the page, and every byte is saved.
TEST(BrowserWebRTC, APageThatSavesSlowlyHoldsTheSenderWithinItsWindow) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    if (!pwk::testing::enterPrivateLoopbackNetwork())
        GTEST_SKIP() << pwk::testing::PRIVATE_NETWORK_SKIP_REASON;
    runPageCases("window", 48 * 262144 * 4 + 777);
}

} // namespace
