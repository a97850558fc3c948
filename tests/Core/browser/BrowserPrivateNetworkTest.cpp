// Chromium as it ships (mDNS host names on, no loopback flags) against the real `pwk share`,
// inside a private network namespace made by the test: loopback and a veth pair whose two ends
// both stay inside, so the browser has an interface besides loopback and a default route that
// leads nowhere, and a name server on loopback. Nothing it announces or asks reaches the host's
// network, and its name look-ups go to 127.0.0.1. What it still sends to an address besides
// loopback is what it does as it ships: the announcements of its `.local` names to
// 224.0.0.251:5353, which leave by the veth pair and end at its other end. Needs root
// (`unshare -n`, as CI runs); skipped otherwise.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Core/browser/BrowserRun.h"
#include "fixtures/PrivateNetwork.h"

namespace {

using namespace browsertest;

// Moves this test's thread (and so every program it starts) into a new network namespace and
// brings its interfaces up; empty on success, else why not.
std::string enterPrivateNetwork() {
    if (::geteuid() != 0) return "needs root for a private network namespace (unshare -n)";
    if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) refused: not allowed here";
    const char* steps[] = {
        "ip link set lo up",
        "ip link add pwk0 type veth peer name pwk1",
        "ip addr add 10.213.0.1/24 dev pwk0",
        "ip addr add 10.213.0.2/24 dev pwk1",
        "ip link set pwk0 up",
        "ip link set pwk1 up",
        "ip route add default via 10.213.0.254 dev pwk0",
    };
    for (const char* step : steps)
        if (std::system(step) != 0) return std::string("could not set the namespace up: ") + step;
    if (!pwk::testing::useLoopbackNameServer())
        return "could not give the namespace a name server on loopback (unshare -m, mount)";
    return {};
}

// One share of `size` bytes: the page downloads it peer to peer, the share goes on running and
// serves curl the same bytes, then Ctrl+C ends it with exit 0 and its exit line.
void stockBrowserDownloads(std::uint64_t size) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string tag = "browser-private-" + std::to_string(size);
    Scratch s(tag, size);
    std::string link;
    auto run = share(s, "share", {}, link, {"WEBRTC_LOCAL_ADDRESS=127.0.0.1"});
    ASSERT_FALSE(link.empty()) << run->out() << run->err();
    Outcome page = runScript(s, "stock_chromium.mjs", {s.source().string(), link}, "node", 120s);
    EXPECT_EQ(page.code, 0) << page.out << page.err;
    EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;

    Outcome curl = ProgramRun(s.dir, {"curl", "-sS", "-o", "again.bin", link}, "curl").wait(60s);
    EXPECT_EQ(curl.code, 0) << curl.err << run->out() << run->err();
    EXPECT_EQ(clitest::readFile(s.dir / "again.bin"), clitest::readFile(s.source()));

    ::kill(run->pid(), SIGINT);
    Outcome ended = run->wait(30s);
    EXPECT_EQ(ended.signal, 0) << ended.out << ended.err;
    EXPECT_EQ(ended.code, 0) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("Exiting on user request (Ctrl+C)..."), std::string::npos)
        << ended.out;
}

// The small file crashed the share a moment after the page was done, when a browser's mDNS
// candidate reached the stack.
TEST(BrowserPrivateNetwork, StockChromiumDownloadsPeerToPeerAndTheShareGoesOn) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    if (auto why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
    stockBrowserDownloads(2000);
    stockBrowserDownloads(16u << 20);
}

// Where the browser finds no address of its own (only loopback, which it leaves out), no peer
// connection can form: the page says at once that it is connecting, and goes on over HTTP as
// soon as the connection gives up rather than after its time-out.
TEST(BrowserPrivateNetwork, StockChromiumWithoutAPairSaysSoAndGoesOnOverHTTP) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    if (::geteuid() != 0 || !pwk::testing::enterPrivateLoopbackNetwork())
        GTEST_SKIP() << pwk::testing::PRIVATE_NETWORK_SKIP_REASON;
    Scratch s("browser-no-pair", 3u << 20);
    std::string link;
    auto run = share(s, "share", {}, link, {"WEBRTC_LOCAL_ADDRESS=127.0.0.1"});
    ASSERT_FALSE(link.empty()) << run->out() << run->err();
    Outcome page =
        runScript(s, "stock_chromium.mjs", {s.source().string(), link, "--no-pair"}, "node", 120s);
    EXPECT_EQ(page.code, 0) << page.out << page.err;
    EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
    ::kill(run->pid(), SIGINT);
    EXPECT_EQ(run->wait(30s).code, 0);
}

} // namespace
