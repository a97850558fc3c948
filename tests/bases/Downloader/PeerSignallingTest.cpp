// The peer-to-peer attempt's signalling against the stand-in: our requests in order up to
// the connection time-out, and the candidate poll's back-off.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bases/Downloader/PeerTestSupport.h"
#include "support/ScopedEnv.h"

namespace pwk::downloadertest {
namespace {

using json = nlohmann::json;
using testing::CaptureLog;

TEST(WebRTCAttempt, AnOfferThatNeverConnectsTimesOutAfterOurSignallingInOrder) {
    SKIP_WITHOUT_STACK();
    Workspace w(500000);
    auto env = loopbackPeers();
    test::ScopedEnv timeout("WEBRTC_CLI_CONNECTION_TIMEOUT", "3");
    std::string offerFile = cannedOffer(w);
    std::string offerMid = sdp::firstMid(readFile(offerFile));
    // An empty mid would make the sdpMid comparison further down prove nothing.
    ASSERT_FALSE(offerMid.empty());
    P2PStandIn s(w, {"--offer", offerFile});
    CaptureLog log("bases.Downloader");
    Client client;
    fs::path out = w.out("data.bin");
    client.downloader.downloadFile(s.link(), out.string());
    // The time-out is not fatal to the download: the complete content still arrives, by HTTP.
    EXPECT_TRUE(readFile(out) == w.content);
    EXPECT_TRUE(client.said("Downloading data.bin (500,000 bytes)"));
    bool timedOut = false;
    for (const auto& m : log.messages())
        timedOut =
            timedOut || m == "WebRTC download failed: WebRTC connection timeout after 3 seconds";
    EXPECT_TRUE(timedOut);
    // The whole list is compared, so a missing, repeated or extra status fails as well as a wrong
    // order.
    EXPECT_EQ(statuses(log),
              (std::vector<std::string>{"Connecting to server", "Requesting connection",
                                        "Setting up WebRTC", "Establishing connection",
                                        "Negotiating connection", "Waiting for data channel"}));

    auto answers = s.requests("POST", "/answer");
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
    // Two is the least that holds one real candidate and the end marker.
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
        // Comparing two booleans checks both directions: of three candidates, 0 and 1 must not be
        // the marker and 2 must be.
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
    // A script lists the replies to successive polls, and "500" alone answers all five. A 204
    // keeps the gap at 0.2 s, while failures double it.
    const std::vector<Case> cases = {
        {"500", 5, {0.2, 0.4, 0.8, 1.6}},
        {"204,204,404", 3, {0.2, 0.2}},
        {"204,200", 2, {0.2}}, // "end-of-candidates" from the sender ends it too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        P2PStandIn s(w, {"--offer", offerFile, "--candidates", c.script});
        Client client;
        client.downloader.downloadFile(s.link(), w.out("data.bin").string());
        fs::remove(w.out("data.bin"));
        auto polls = s.requests("GET", "/candidate");
        ASSERT_EQ(polls.size(), c.polls);
        // The count asserted above keeps the index in range: five polls have four gaps, read as
        // minimumGaps[0] to [3].
        for (std::size_t i = 1; i < polls.size(); ++i)
            EXPECT_GE(polls[i]["t"].get<double>() - polls[i - 1]["t"].get<double>(),
                      c.minimumGaps[i - 1]);
        EXPECT_NE(polls[0]["path"].get<std::string>().find("peer=0123456789abcdef"),
                  std::string::npos);
    }
}

} // namespace
} // namespace pwk::downloadertest
