// The peer-to-peer attempt against the signalling stand-in: refused and unusable offers, a
// notice from the stack while the attempt ends, a sender failure reported through /status,
// and the hand-over to HTTP from what a failed attempt wrote.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "bases/Downloader/PeerTestSupport.h"
#include "bases/Downloader/StackReceiverPeer.h"
#include "bases/Kernel/Interrupt.h"

namespace pwk::downloadertest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::CaptureLog;

TEST(WebRTCAttempt, RefusedOrUnusableOffersHandOverToHTTP) {
    Workspace w(300000);
    struct Case {
        std::string offer;
        std::string why; // the attempt's failure, as logged
    };
    const std::vector<Case> cases = {
        {"404", "WebRTC not supported (/offer endpoint returned 404)"},
        {"403", "HTTP error 403 for "},
        {"500", "HTTP error 500 for "},
        {"hello", "Invalid WebRTC offer: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offer);
        P2PStandIn s(w, {"--offer", c.offer});
        CaptureLog log("bases.Downloader");
        Client client;
        fs::path out = w.out("data.bin");
        EXPECT_EQ(client.downloader.downloadFile(s.link(), out.string()), out.string());
        EXPECT_TRUE(readFile(out) == w.content);
        EXPECT_TRUE(client.said("Attempting WebRTC download..."));
        EXPECT_TRUE(client.said("Checksum verified"));
        bool logged = false;
        for (const auto& m : log.messages())
            logged = logged || m.starts_with("WebRTC download failed: " + c.why);
        EXPECT_TRUE(logged);
        // Nothing was answered: the failure came before any peer was made.
        EXPECT_TRUE(s.requests("POST", "/answer").empty());
        EXPECT_EQ(s.requests("GET", "/offer").size(), 1u);
        fs::remove(out);
    }
    {
        SCOPED_TRACE("403 without fallback");
        test::ScopedEnv noFallback("DISABLE_HTTP_FALLBACK", "True");
        P2PStandIn s(w, {"--offer", "403"});
        Client client;
        std::string failure =
            failureOf([&] { client.downloader.downloadFile(s.link(), w.out("x.bin").string()); });
        EXPECT_EQ(failure, "HTTP error 403 for " + s.link() + "/offer");
        EXPECT_TRUE(s.requests("GET", "/download").empty());
    }
}

// The stack's peer, except that its close reports the end of gathering first: the stack's own
// thread can report a candidate at any moment, also while the attempt is being torn down.
class LateNoticePeer : public ReceiverPeer {
public:
    LateNoticePeer(std::unique_ptr<ReceiverPeer> inner, ReceiverPeerEvents events)
        : inner_(std::move(inner)), events_(std::move(events)) {}
    std::string answer(const std::string& offer) override { return inner_->answer(offer); }
    void addRemoteCandidate(const std::string& c, const std::string& mid, int index) override {
        inner_->addRemoteCandidate(c, mid, index);
    }
    void sendText(const std::string& text) override { inner_->sendText(text); }
    void closeChannel() override { inner_->closeChannel(); }
    void close() override {
        LocalCandidate end;
        end.candidate = "end-of-candidates";
        end.end = true;
        events_.onLocalCandidate(end);
        inner_->close();
    }

private:
    std::unique_ptr<ReceiverPeer> inner_;
    ReceiverPeerEvents events_;
};

TEST(WebRTCAttempt, ANoticeFromTheStackWhileTheAttemptEndsIsDropped) {
    SKIP_WITHOUT_STACK();
    Workspace w(1000);
    auto env = loopbackPeers();
    test::ScopedEnv timeout("WEBRTC_CLI_CONNECTION_TIMEOUT", "1");
    P2PStandIn s(w, {"--offer", cannedOffer(w)});
    Client client;
    ReceiverPeerFactory stack = stackReceiverPeerFactory();
    ASSERT_TRUE(stack);
    client.downloader.setReceiverPeerFactory(
        [stack](const ReceiverPeerOptions& options, ReceiverPeerEvents events) {
            auto kept = events;
            return std::unique_ptr<ReceiverPeer>(
                std::make_unique<LateNoticePeer>(stack(options, std::move(events)), kept));
        });
    fs::path out = w.out("data.bin");
    EXPECT_EQ(client.downloader.downloadFile(s.link(), out.string()), out.string());
    EXPECT_TRUE(readFile(out) == w.content);
    EXPECT_EQ(s.requests("GET", "/offer").size(), 1u);
}

TEST(WebRTCAttempt, AChangedFolderReportedByTheSenderKeepsItsType) {
    SKIP_WITHOUT_STACK();
    Workspace w(1000);
    auto env = loopbackPeers();
    test::ScopedEnv noFallback("DISABLE_HTTP_FALLBACK", "True");
    P2PStandIn s(w, {"--offer", cannedOffer(w), "--folder-changed"});
    Client client;
    try {
        client.downloader.downloadFile(s.link(), w.out("data.bin").string());
        ADD_FAILURE() << "no failure";
    } catch (const FolderChangedException& e) {
        EXPECT_STREQ(e.what(), "The folder changed on the sender's side");
    }
    EXPECT_TRUE(s.requests("GET", "/download").empty());
}

TEST(DownloaderLoopTest, AFailedPeerToPeerAttemptHandsOverToHTTPFromItsBytes) {
    Workspace w(400000);
    Share share(w);
    fs::path out = w.out("data.bin");
    // An attempt that fails before it chose its output; meanwhile files of the same names
    // appeared that this run did not write.
    auto partial = [&](const WebRTCDownloader::WebRTCAttemptArgs& args, std::stop_token) {
        EXPECT_NE(std::this_thread::get_id(), std::thread::id());
        writeFile(out, std::string(123456, 'u'));
        writeFile(out.string() + ".part", std::string(123456, 'p'));
        throw RuntimeError("WebRTC connection failed before download completed");
        return args.url;
    };
    {
        Client client;
        client.downloader.setWebRTCAttempt(partial);
        ::setenv("DISABLE_WEBRTC", "False", 1);
        std::string path = client.downloader.downloadFile(share.link(), out.string());
        EXPECT_EQ(path, out.string());
        EXPECT_TRUE(readFile(out) == w.content);
        EXPECT_FALSE(fs::exists(out.string() + ".part"));
        EXPECT_TRUE(client.said("Attempting WebRTC download..."));
        // None of those bytes counted: the whole content came and was verified.
        EXPECT_TRUE(client.said("Checksum verified"));
    }
    {
        ::setenv("DISABLE_WEBRTC", "True", 1);
        Client client;
        client.downloader.setWebRTCAttempt(partial);
        client.downloader.downloadFile(share.link(), out.string());
        EXPECT_TRUE(client.said("Peer-to-peer transfer is switched off (DISABLE_WEBRTC), using "
                                "HTTP download..."));
        EXPECT_TRUE(client.said("Checksum verified"));
        ::unsetenv("DISABLE_WEBRTC");
    }
    {
        ::setenv("DISABLE_HTTP_FALLBACK", "True", 1);
        Client client;
        ::unsetenv("DISABLE_HTTP_FALLBACK");
        client.downloader.setWebRTCAttempt(partial);
        EXPECT_EQ(failureOf([&] { client.downloader.downloadFile(share.link(), out.string()); }),
                  "WebRTC connection failed before download completed");
    }
    {
        // Ctrl+C while the attempt runs: it is told to stop, and the interrupt goes on.
        Client client;
        std::atomic<bool> stopped{false};
        client.downloader.setWebRTCAttempt(
            [&](const WebRTCDownloader::WebRTCAttemptArgs&, std::stop_token stop) {
                Interrupt::request();
                while (!stop.stop_requested())
                    std::this_thread::sleep_for(10ms);
                stopped = true;
                return std::string();
            });
        EXPECT_THROW(client.downloader.downloadFile(share.link(), out.string()), UserInterrupt);
        Interrupt::reset();
        EXPECT_TRUE(stopped.load());
    }
}

} // namespace
} // namespace pwk::downloadertest
