// Our sender to our download client over 127.0.0.1: the content comes over the data channel,
// plain and encrypted, also from a resume position; a sender that never delivers, or refuses
// peer to peer, leaves the download to HTTP.

#include <gtest/gtest.h>

#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/WebRTC/DummyWebRTCManager.h"
#include "bases/WebRTC/WebRTCManager.h"
#include "bases/WebRTC/WebRTCStack.h"
#include "fixtures/CaptureLog.h"
#include "support/ScopedEnv.h"

namespace pwk::downloadertest {
namespace {

using testing::CaptureLog;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself.
#define SKIP_WITHOUT_STACK()                                                                       \
    do {                                                                                           \
        if (auto why = webRTCStackUnavailable()) GTEST_SKIP() << *why;                             \
    } while (0)

// A share of the workspace's file whose sender offers peer to peer (or refuses it).
struct P2PShare {
    // Port 0 lets the system pick a free port, which link() then takes from the running server.
    P2PShare(const Workspace& w, ServerConfig config = {}, bool refusing = false)
        : running(createServer(SourceReader::build(w.source.string()), 0, UID, "127.0.0.1", {},
                               factory(refusing), config)) {
        running.server->setStaticRoot(fs::path(PWK_SOURCE_DIR) / "static");
    }
    // Static, because it is called while running is still being initialised. The refusing kind
    // hands out a manager that leads to a 403 on the offer, as the last test shows.
    static WebRTCManagerFactory factory(bool refusing) {
        if (refusing)
            return [](const WebRTCManagerCallbacks&) {
                return std::make_unique<DummyWebRTCManager>();
            };
        return [](const WebRTCManagerCallbacks& cb) {
            WebRTCSenderSettings settings;
            // Without a STUN server and with a fixed loopback address, the sender's side of the
            // connection stays on this machine.
            settings.peer.stunServer.clear();
            settings.peer.localAddress = "127.0.0.1";
            return std::make_unique<WebRTCManager>(cb, settings);
        };
    }
    std::string link() const { return running.url("/" + UID); }
    RunningServer running;
};

// The same two choices for the client, made through the environment. The caller has to hold the
// result in a variable so that it lasts for the whole test.
test::ScopedEnv loopbackPeers() {
    return test::ScopedEnv({{"WEBRTC_STUN_SERVER", ""}, {"WEBRTC_LOCAL_ADDRESS", "127.0.0.1"}});
}

bool logged(CaptureLog& log, const std::string& start) {
    for (const auto& m : log.messages())
        if (m.starts_with(start)) return true;
    return false;
}

TEST(SenderToDownloader, PlainAndEncryptedContentOverTheChannelVerified) {
    SKIP_WITHOUT_STACK();
    auto env = loopbackPeers();
    // 32 pieces of 262144 bytes and a short end of 4321, so the transfer covers many full chunks
    // and an uneven last one.
    Workspace w(8 * 1048576 + 4321);
    for (bool e2ee : {false, true}) {
        SCOPED_TRACE(e2ee);
        P2PShare share(w, e2ee ? e2eeConfig() : ServerConfig{});
        CaptureLog log("bases.Downloader");
        Client client;
        fs::path out = w.out("data.bin");
        EXPECT_EQ(client.downloader.downloadFile(share.link(), out.string()), out.string());
        EXPECT_TRUE(readFile(out) == w.content);
        EXPECT_TRUE(client.said("File transfer completed"));
        EXPECT_TRUE(client.said("Checksum verified"));
        // Equal bytes do not prove the road, since HTTP would deliver the same content. The
        // absence of a logged failure and of a fallback message shows that the channel carried it.
        EXPECT_FALSE(logged(log, "WebRTC download failed"))
            << ::testing::PrintToString(log.messages());
        EXPECT_FALSE(client.said("HTTP fallback"));
        // Both rounds write to the same path; without the removal the encrypted round would meet
        // the file of the plain one.
        fs::remove(out);
    }
}

TEST(SenderToDownloader, ResumeAtAnOffsetAppendsTheRest) {
    SKIP_WITHOUT_STACK();
    auto env = loopbackPeers();
    Workspace w(1000000);
    for (bool e2ee : {false, true}) {
        SCOPED_TRACE(e2ee);
        P2PShare share(w, e2ee ? e2eeConfig() : ServerConfig{});
        fs::path out = w.out("data.bin");
        // Encrypted: the 600000 bytes are cut back to the chunk boundary at 524288.
        writeFile(out, w.content.substr(0, e2ee ? 600000 : 524288));
        CaptureLog log("bases.Downloader");
        Client client;
        client.downloader.downloadFile(share.link(), out.string(), std::nullopt, true);
        EXPECT_TRUE(readFile(out) == w.content);
        // Both rounds report the same start: 600000 holds two whole chunks of 262144, so 75712
        // bytes are dropped and 524288 remain.
        EXPECT_TRUE(client.said("Resuming WebRTC download from 524K / 1M"));
        // A resumed run makes no claim about the checksum, so the comparison of the whole file
        // above is what proves the join.
        EXPECT_FALSE(client.said("Checksum verified"));
        EXPECT_FALSE(logged(log, "WebRTC download failed"))
            << ::testing::PrintToString(log.messages());
    }
}

TEST(SenderToDownloader, AHangingConnectionOrARefusingSenderEndsOverHTTP) {
    SKIP_WITHOUT_STACK();
    auto env = loopbackPeers();
    Workspace w(700000);
    fs::path out = w.out("data.bin");
    {
        SCOPED_TRACE("hang");
        // Set before the Client is built, because the downloader reads its settings in its
        // constructor. Three seconds keep the wait for the hanging connection short.
        test::ScopedEnv hang({{"WEBRTC_CLI_SIMULATE_CONNECTION_HANG", "True"},
                              {"WEBRTC_CLI_CONNECTION_TIMEOUT", "3"}});
        P2PShare share(w);
        CaptureLog log("bases.Downloader");
        Client client;
        client.downloader.downloadFile(share.link(), out.string());
        EXPECT_TRUE(readFile(out) == w.content);
        EXPECT_TRUE(
            logged(log, "WebRTC download failed: WebRTC connection timeout after 3 seconds"));
        EXPECT_TRUE(client.said("Checksum verified"));
        // Removed so that the next block cannot pass on a file left by this one.
        fs::remove(out);
    }
    {
        SCOPED_TRACE("refusing sender");
        P2PShare share(w, {}, true);
        CaptureLog log("bases.Downloader");
        Client client;
        client.downloader.downloadFile(share.link(), out.string());
        EXPECT_TRUE(readFile(out) == w.content);
        // The refusal is answered at once, so the log names the HTTP status and not a timeout, and
        // the download still finishes over HTTP.
        EXPECT_TRUE(logged(log, "WebRTC download failed: HTTP error 403 for "));
        fs::remove(out);
    }
    {
        SCOPED_TRACE("refusing sender, no fallback");
        test::ScopedEnv noFallback("DISABLE_HTTP_FALLBACK", "True");
        P2PShare share(w, {}, true);
        Client client;
        // With the fallback off, the same 403 becomes the error of downloadFile itself, with the
        // full address of the offer, and no output file is left.
        EXPECT_EQ(failureOf([&] { client.downloader.downloadFile(share.link(), out.string()); }),
                  "HTTP error 403 for " + share.link() + "/offer");
        EXPECT_FALSE(fs::exists(out));
    }
}

} // namespace
} // namespace pwk::downloadertest
