// The peer-to-peer attempt against the signalling stand-in: refused and unusable offers, the
// connection time-out, the order of our signalling, the candidate poll's back-off and a
// sender failure reported through /status.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/Downloader/StackReceiverPeer.h"
#include "bases/WebRTC/WebRTCStack.h"
#include "fixtures/CaptureLog.h"
#include "support/ScopedEnv.h"

namespace pwk::downloadertest {
namespace {

using json = nlohmann::json;
using testing::CaptureLog;

#define SKIP_WITHOUT_STACK()                                                                       \
    do {                                                                                           \
        if (auto why = webRTCStackUnavailable()) GTEST_SKIP() << *why;                             \
    } while (0)

struct P2PStandIn {
    P2PStandIn(const Workspace& w, std::vector<std::string> extra) : process(argv(w, extra)) {}
    // Static because the constructor calls it to initialise process, before the object has a
    // member to read. The caller's options follow the fixed ones.
    static std::vector<std::string> argv(const Workspace& w, std::vector<std::string> extra) {
        std::vector<std::string> a{"python3",
                                   fixturePath("downloader/p2p_standin.py"),
                                   w.source.string(),
                                   "--uid",
                                   UID,
                                   "--mode",
                                   "P2P",
                                   "--disposition",
                                   "attachment; filename=data.bin"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string link() const {
        return "http://127.0.0.1:" + std::to_string(process.port()) + "/" + UID;
    }
    // The logged requests whose path starts with `path` (under the share).
    std::vector<json> requests(const std::string& method, const std::string& path) {
        std::vector<json> out;
        for (const auto& line : process.lines()) {
            // Parsing without exceptions lets other output of the process pass through here: it
            // becomes a discarded value and is skipped.
            json j = json::parse(line, nullptr, false);
            if (!j.is_object() || !j.contains("method")) continue;
            // A prefix match keeps requests with a query, so "/candidate" also finds the polls
            // that carry "?peer=". The method tells those GETs from our own POSTs to the same
            // path.
            if (j["method"] == method && j["path"].get<std::string>().starts_with("/" + UID + path))
                out.push_back(j);
        }
        return out;
    }
    FixtureProcess process;
};

// A data-channel offer from a peer of our stack that is closed at once: an answer to it can
// never connect.
std::string cannedOffer(const Workspace& w) {
    // Declared before the peer that uses it, so that it is destroyed after that peer.
    WebRTCLoop loop;
    PeerSettings settings;
    settings.localAddress = "127.0.0.1";
    auto offerer = PeerConnection::create(loop, settings, {});
    // The channel has to exist before createOffer, or the offer would have no data-channel section
    // and no mid for the tests to read.
    offerer->createDataChannel("filetransfer");
    std::string sdp = offerer->createOffer();
    offerer->close();
    // The name is fixed, so a second offer in the same workspace replaces the first.
    fs::path file = w.dir / "offer.sdp";
    writeFile(file, sdp);
    return file.string();
}

// Loopback only, no STUN: nothing leaves the machine.
test::ScopedEnv loopbackPeers() {
    // The caller must keep the result in a named variable: a discarded temporary would be
    // destroyed at the end of its statement, before the download starts.
    return test::ScopedEnv({{"WEBRTC_STUN_SERVER", ""}, {"WEBRTC_LOCAL_ADDRESS", "127.0.0.1"}});
}

// Keeps the order and any repeats of the logged statuses. The 15 is the length of "WebRTC status:
// ", so "WebRTC status: Setting up WebRTC" gives "Setting up WebRTC"; prefix and number must
// change together.
std::vector<std::string> statuses(CaptureLog& log) {
    std::vector<std::string> out;
    for (const auto& m : log.messages())
        if (m.starts_with("WebRTC status: ")) out.push_back(m.substr(15));
    return out;
}

// Has no stack check, unlike the tests below, because these offers fail before a peer is needed.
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
        // The caller gets the path it asked for, with no sign in the result that the first road
        // failed.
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
        // Exactly one request: a refused offer is not asked for again, not even after a 500.
        EXPECT_EQ(s.requests("GET", "/offer").size(), 1u);
        fs::remove(out);
    }
    {
        SCOPED_TRACE("403 without fallback");
        // Limited to this block, so the cases above run with fallback in force.
        test::ScopedEnv noFallback("DISABLE_HTTP_FALLBACK", "True");
        P2PStandIn s(w, {"--offer", "403"});
        Client client;
        std::string failure =
            failureOf([&] { client.downloader.downloadFile(s.link(), w.out("x.bin").string()); });
        // The exact text is compared here: the attempt's own error becomes the error of the whole
        // download.
        EXPECT_EQ(failure, "HTTP error 403 for " + s.link() + "/offer");
        EXPECT_TRUE(s.requests("GET", "/download").empty());
    }
}

TEST(WebRTCAttempt, AnOfferThatNeverConnectsTimesOutAfterOurSignallingInOrder) {
    // GTEST_SKIP returns from the function it stands in, so the check belongs in the test body,
    // ahead of the code that creates peers.
    SKIP_WITHOUT_STACK();
    Workspace w(500000);
    auto env = loopbackPeers();
    test::ScopedEnv timeout("WEBRTC_CLI_CONNECTION_TIMEOUT", "3");
    std::string offerFile = cannedOffer(w);
    // Read from the offer instead of written as a constant, because the stack chooses the mid when
    // it creates the offer.
    std::string offerMid = sdp::firstMid(readFile(offerFile));
    ASSERT_FALSE(offerMid.empty());
    P2PStandIn s(w, {"--offer", offerFile});
    CaptureLog log("bases.Downloader");
    Client client;
    fs::path out = w.out("data.bin");
    client.downloader.downloadFile(s.link(), out.string());
    // The bytes can only have come by HTTP, as the offering peer was closed before the download
    // began.
    EXPECT_TRUE(readFile(out) == w.content);
    EXPECT_TRUE(client.said("Downloading data.bin (500,000 bytes)"));
    bool timedOut = false;
    for (const auto& m : log.messages())
        timedOut =
            timedOut || m == "WebRTC download failed: WebRTC connection timeout after 3 seconds";
    EXPECT_TRUE(timedOut);
    // An exact list also shows that no status of a later stage was logged, such as one for an open
    // channel.
    EXPECT_EQ(statuses(log),
              (std::vector<std::string>{"Connecting to server", "Requesting connection",
                                        "Setting up WebRTC", "Establishing connection",
                                        "Negotiating connection", "Waiting for data channel"}));

    auto answers = s.requests("POST", "/answer");
    // One answer only, and the assertion also guards the answers[0] accesses that follow.
    ASSERT_EQ(answers.size(), 1u);
    json answer = json::parse(answers[0]["body"].get<std::string>());
    EXPECT_EQ(answer["peerId"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(answer["type"], "answer");
    EXPECT_EQ(answer["clientInfo"], json({{"browser", "cli"},
                                          {"domain", "cli"},
                                          {"protocol", "webrtc"},
                                          {"userAgent", "parcelwick-cli"}}));
    EXPECT_NE(answer["sdp"].get<std::string>().find("a=max-message-size:"), std::string::npos);

    // Ours go out only after the answer, in order, with the offer's mid, the end marker last.
    auto candidates = s.requests("POST", "/candidate");
    // With the end marker alone, the loop would never check a real candidate.
    ASSERT_GE(candidates.size(), 2u);
    double answeredAt = answers[0]["t"].get<double>();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        json c = json::parse(candidates[i]["body"].get<std::string>());
        SCOPED_TRACE(c.dump());
        EXPECT_GE(candidates[i]["t"].get<double>(), answeredAt);
        EXPECT_EQ(c["peerId"], "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(c["sdpMid"], offerMid);
        EXPECT_TRUE(c.contains("sdpMLineIndex"));
        bool last = i + 1 == candidates.size();
        // Holds for every index: the marker must be last and must not appear earlier. With three
        // entries, only index 2 may carry it.
        EXPECT_EQ(c["candidate"] == "end-of-candidates", last);
        if (!last) {
            EXPECT_TRUE(c["candidate"].get<std::string>().starts_with("candidate:"));
        }
    }
    // The time-out counts from the watch, which begins after the answer.
    auto downloads = s.requests("GET", "/download");
    ASSERT_FALSE(downloads.empty());
    EXPECT_GE(downloads.front()["t"].get<double>() - answeredAt, 3.0);
}

TEST(WebRTCAttempt, CandidatePollBacksOffAndStops) {
    SKIP_WITHOUT_STACK();
    Workspace w(1000);
    auto env = loopbackPeers();
    // Long enough for the whole back-off of five failures (0.2 + 0.4 + 0.8 + 1.6 s).
    test::ScopedEnv timeout("WEBRTC_CLI_CONNECTION_TIMEOUT", "5");
    std::string offerFile = cannedOffer(w);
    struct Case {
        std::string script;
        std::size_t polls;
        std::vector<double> minimumGaps;
    };
    // The replies are used in order. For "204,204,404" two empty answers each lead to another poll
    // after at least 0.2 s, and the 404 ends polling at three. For "500" the gap doubles after
    // each failure and the fifth failure is the last.
    const std::vector<Case> cases = {
        {"500", 5, {0.2, 0.4, 0.8, 1.6}},
        {"204,204,404", 3, {0.2, 0.2}},
        {"204,200", 2, {0.2}}, // "end-of-candidates" from the sender ends it too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The same offer file serves all cases; only the scripted candidate replies differ.
        P2PStandIn s(w, {"--offer", offerFile, "--candidates", c.script});
        Client client;
        client.downloader.downloadFile(s.link(), w.out("data.bin").string());
        fs::remove(w.out("data.bin"));
        auto polls = s.requests("GET", "/candidate");
        ASSERT_EQ(polls.size(), c.polls);
        // Starts at 1 because each gap needs a previous poll. The gaps are lower bounds, so a slow
        // machine does not fail the test.
        for (std::size_t i = 1; i < polls.size(); ++i)
            EXPECT_GE(polls[i]["t"].get<double>() - polls[i - 1]["t"].get<double>(),
                      c.minimumGaps[i - 1]);
        // A substring check: it covers the first 16 characters of the 32-character peer id that
        // the answer carries.
        EXPECT_NE(polls[0]["path"].get<std::string>().find("peer=0123456789abcdef"),
                  std::string::npos);
    }
}

// The stack's peer, except that its close reports the end of gathering first: the stack's own
// thread can report a candidate at any moment, also while the attempt is being torn down.
class LateNoticePeer : public ReceiverPeer {
public:
    // Takes its own set of callbacks beside the wrapped peer, which has already been given one, so
    // both report to the same attempt.
    LateNoticePeer(std::unique_ptr<ReceiverPeer> inner, ReceiverPeerEvents events)
        : inner_(std::move(inner)), events_(std::move(events)) {}
    std::string answer(const std::string& offer) override { return inner_->answer(offer); }
    void addRemoteCandidate(const std::string& c, const std::string& mid, int index) override {
        inner_->addRemoteCandidate(c, mid, index);
    }
    void sendText(const std::string& text) override { inner_->sendText(text); }
    void closeChannel() override { inner_->closeChannel(); }
    // The notice goes out before the inner peer closes and on the closing thread, so the attempt's
    // callback runs inside its own call to close. Reversing the two steps would test a notice
    // after the close instead.
    void close() override {
        LocalCandidate end;
        // The end is marked in the text and in the flag, so a receiver that looks at either one
        // sees it.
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
    // A short time-out brings the attempt to its teardown, where the extra notice is sent.
    test::ScopedEnv timeout("WEBRTC_CLI_CONNECTION_TIMEOUT", "1");
    P2PStandIn s(w, {"--offer", cannedOffer(w)});
    Client client;
    // The real factory is fetched first so that the replacement can wrap it; the lambda keeps its
    // own copy.
    ReceiverPeerFactory stack = stackReceiverPeerFactory();
    ASSERT_TRUE(stack);
    client.downloader.setReceiverPeerFactory(
        [stack](const ReceiverPeerOptions& options, ReceiverPeerEvents events) {
            // The copy must come first: events is moved into the stack's factory in the next
            // statement, and reading it there as well could find it already emptied.
            auto kept = events;
            return std::unique_ptr<ReceiverPeer>(
                std::make_unique<LateNoticePeer>(stack(options, std::move(events)), kept));
        });
    fs::path out = w.out("data.bin");
    // The normal return shows that the late notice neither threw out of the download nor kept HTTP
    // from taking over.
    EXPECT_EQ(client.downloader.downloadFile(s.link(), out.string()), out.string());
    EXPECT_TRUE(readFile(out) == w.content);
    // A second offer request would mean that the notice had started the signalling again.
    EXPECT_EQ(s.requests("GET", "/offer").size(), 1u);
}

TEST(WebRTCAttempt, AChangedFolderReportedByTheSenderKeepsItsType) {
    SKIP_WITHOUT_STACK();
    Workspace w(1000);
    auto env = loopbackPeers();
    // With fallback disabled the attempt's exception reaches the caller, so its type can be
    // checked here.
    test::ScopedEnv noFallback("DISABLE_HTTP_FALLBACK", "True");
    P2PStandIn s(w, {"--offer", cannedOffer(w), "--folder-changed"});
    Client client;
    // Only the expected type is caught. Any other exception leaves the test body and is reported
    // by the framework as a failure, and a normal return reaches ADD_FAILURE.
    try {
        client.downloader.downloadFile(s.link(), w.out("data.bin").string());
        ADD_FAILURE() << "no failure";
    } catch (const FolderChangedException& e) {
        EXPECT_STREQ(e.what(), "The folder changed on the sender's side");
    }
    // The sender's failure ended the download without a try over HTTP.
    EXPECT_TRUE(s.requests("GET", "/download").empty());
}

} // namespace
} // namespace pwk::downloadertest
