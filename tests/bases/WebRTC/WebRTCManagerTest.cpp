// The sender's manager behind a real sharing server on 127.0.0.1, with recipients made from the
// program's own stack: the signalling replies, the refusing manager, the clean-up of offers that
// are never answered, and whole transfers (plain, encrypted, resumed).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "WebRTCRecipient.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/Utils/Size.h"
#include "bases/WebRTC/DeferredWebRTCManager.h"
#include "bases/WebRTC/DummyWebRTCManager.h"
#include "bases/WebRTC/WebRTCManager.h"
#include "bases/WebRTC/WebRTCManagerFactory.h"
#include "bases/crypto/CryptoInterface.h"
#include "support/ScopedEnv.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventLog;
using testing::HttpReply;
using testing::httpRequest;
using testing::RunningServer;
using testing::WebRTCRecipient;

const std::string UID = "webrtcshare";

#define SKIP_WITHOUT_STACK()                                                                       \
    do {                                                                                           \
        if (auto why = webRTCStackUnavailable()) GTEST_SKIP() << *why;                             \
    } while (0)

WebRTCSenderSettings loopbackSettings() {
    WebRTCSenderSettings s;
    s.peer.stunServer = "";
    s.peer.localAddress = "127.0.0.1";
    return s;
}

int threadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

std::string b2sum(const fs::path& p) {
    std::string cmd = "b2sum '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return "";
    char buf[256] = {};
    std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
    ::pclose(f);
    return out.substr(0, out.find(' '));
}

struct WebRTCShare {
    static ServerConfig withBackends(ServerConfig config) {
        registerCryptoBackends();
        return config;
    }
    explicit WebRTCShare(std::size_t size, ServerConfig config = {},
                         WebRTCSenderSettings settings = loopbackSettings(), bool dummy = false)
        : dir(fs::temp_directory_path() /
              ("pwk-webrtc-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))),
          events({&PWKEvent::webrtcOfferReceived, &PWKEvent::webrtcConnected,
                  &PWKEvent::webrtcTransferStarted, &PWKEvent::webrtcTransferProgress,
                  &PWKEvent::webrtcTransferCompleted, &PWKEvent::webrtcFailed}),
          running(make(size, withBackends(config), settings, dummy)) {}
    ~WebRTCShare() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::unique_ptr<Server> make(std::size_t size, const ServerConfig& config,
                                 const WebRTCSenderSettings& settings, bool dummy) {
        fs::create_directories(dir);
        path = dir / "payload.bin";
        content = testing::seededBytes(size, 11);
        testing::writeFile(path, content);
        WebRTCManagerFactory factory;
        if (dummy)
            factory = [](const WebRTCManagerCallbacks&) {
                return std::make_unique<DummyWebRTCManager>();
            };
        else
            factory = [settings](const WebRTCManagerCallbacks& cb) {
                return std::make_unique<WebRTCManager>(cb, settings);
            };
        return createServer(SourceReader::build(path.string()), 0, UID, "example.test", {}, factory,
                            config);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    HttpReply get(const std::string& p, const std::string& headers = "") {
        return httpRequest(running.port(), "GET", "/" + UID + p, "", headers);
    }
    HttpReply post(const std::string& p, const std::string& body) {
        return httpRequest(running.port(), "POST", "/" + UID + p, body);
    }
    bool printed(const std::string& text) const {
        for (const auto& l : running.output())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    WebRTCManager& manager() { return dynamic_cast<WebRTCManager&>(*running.server->webRTC()); }

    fs::path dir, path;
    std::string content;
    EventLog events;
    RunningServer running;
};

bool isPeerId(const std::string& id) {
    static const std::regex form("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    return std::regex_match(id, form);
}

TEST(WebRTCSignalling, OfferRepliesJsonInKeyOrderWithAVersion4PeerIdAndQueuesItsCandidates) {
    SKIP_WITHOUT_STACK();
    WebRTCShare share(1000);
    HttpReply offer = share.get("/offer");
    ASSERT_EQ(offer.status, 200) << offer.body;
    EXPECT_EQ(testing::headerValue(offer.head, "Content-Type"), "application/json; charset=utf-8");
    auto json = nlohmann::ordered_json::parse(offer.body);
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "sdp", "peerId"}));
    EXPECT_EQ(json["type"], "offer");
    std::string sdp = json["sdp"];
    EXPECT_NE(sdp.find("m=application"), std::string::npos);
    EXPECT_NE(sdp.find("a=max-message-size:1073741823"), std::string::npos);
    EXPECT_FALSE(sdp::firstMid(sdp).empty());
    std::string id = json["peerId"];
    EXPECT_TRUE(isPeerId(id)) << id;
    auto entries = share.events.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "/webrtc/offer/create");
    EXPECT_EQ(entries[0].second.at("peerId").asString(), id);
    EXPECT_TRUE(entries[0].second.at("sessionId").isNull());
    EXPECT_TRUE(entries[0].second.contains("timestamp"));

    // The poll gives each queued candidate once, then the end marker alone, and 204 between.
    std::vector<nlohmann::ordered_json> got;
    bool ended = false;
    ASSERT_TRUE(test::waitFor(
        [&] {
            HttpReply r = share.get("/candidate?peer=" + id);
            if (r.status == 204) {
                EXPECT_EQ(r.body, "");
                return false;
            }
            EXPECT_EQ(r.status, 200) << r.body;
            auto c = nlohmann::ordered_json::parse(r.body);
            ended = c == nlohmann::ordered_json{{"candidate", "end-of-candidates"}};
            if (!ended) got.push_back(c);
            return ended;
        },
        15s));
    ASSERT_FALSE(got.empty());
    for (const auto& c : got) {
        std::vector<std::string> ck;
        for (auto it = c.begin(); it != c.end(); ++it)
            ck.push_back(it.key());
        EXPECT_EQ(ck, (std::vector<std::string>{"candidate", "sdpMid", "sdpMLineIndex"}));
        EXPECT_EQ(c["sdpMid"].get<std::string>(), sdp::firstMid(sdp));
        EXPECT_EQ(c["sdpMLineIndex"].get<int>(), 0);
        EXPECT_EQ(c["candidate"].get<std::string>().rfind("candidate:", 0), 0u);
    }
    EXPECT_EQ(share.get("/candidate?peer=" + id).status, 204);
}

TEST(WebRTCSignalling, CandidatesAnswersAndRefusalsGetTheirFixedReplies) {
    SKIP_WITHOUT_STACK();
    WebRTCShare share(1000);
    HttpReply offer = share.get("/offer");
    ASSERT_EQ(offer.status, 200);
    std::string id = nlohmann::json::parse(offer.body)["peerId"];
    const std::string line = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";

    struct Case {
        const char* what;
        std::string method, path, body;
        int status;
        std::string reply; // exact body, or "*" for any
    };
    const Case cases[] = {
        {"poll without peer", "GET", "/candidate", "", 404, "*"},
        {"poll with empty peer", "GET", "/candidate?peer=", "", 404, "*"},
        {"poll for unknown peer", "GET", "/candidate?peer=0123", "", 404, "*"},
        {"answer for unknown peer", "POST", "/answer",
         R"({"peerId":"nobody","type":"answer","sdp":"x"})", 200, "skip"},
        {"answer without peer id", "POST", "/answer", R"({"type":"answer","sdp":"x"})", 200,
         "skip"},
        {"answer that is no description", "POST", "/answer",
         R"({"peerId":")" + id + R"(","type":"answer","sdp":"hello world"})", 500, "*"},
        {"candidate before the answer", "POST", "/candidate",
         R"({"peerId":")" + id + R"(","candidate":")" + line +
             R"(","sdpMid":"0","sdpMLineIndex":0})",
         200, "OK"},
        {"candidate for unknown peer", "POST", "/candidate",
         R"({"peerId":"nobody","candidate":")" + line + R"("})", 200, "OK"},
        {"end-of-candidates", "POST", "/candidate",
         R"({"peerId":")" + id + R"(","candidate":" end-of-candidates "})", 200, "OK"},
    };
    for (const auto& c : cases) {
        HttpReply r = c.method == "GET" ? share.get(c.path) : share.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.reply != "*") {
            EXPECT_EQ(r.body, c.reply) << c.what;
        }
    }
    // HEAD, and any request without the identifier, is refused before the manager sees it.
    EXPECT_EQ(httpRequest(share.running.port(), "HEAD", "/" + UID + "/offer").status, 403);
    for (const char* p : {"/offer", "/answer", "/candidate"})
        EXPECT_EQ(httpRequest(share.running.port(), "GET", p).status, 403) << p;
    EXPECT_EQ(share.manager().peerCount(), 1u);
}

TEST(WebRTCSignalling, OfferOffsetsThatCannotBeServedAndTheInjectedIceFailureAnswer500) {
    SKIP_WITHOUT_STACK();
    ServerConfig e2ee;
    e2ee.e2eeEnabled = true;
    WebRTCShare plain(1000);
    WebRTCShare encrypted(300000, e2ee);
    struct Case {
        WebRTCShare* share;
        std::string query;
        int status;
    };
    const Case cases[] = {
        {&plain, "?offset=-5", 500},      {&plain, "?offset=1001", 500},
        {&plain, "?offset=100", 200},     {&plain, "?offset=abc", 200}, // not a number: 0
        {&encrypted, "?offset=100", 500}, {&encrypted, "?offset=262144", 200},
    };
    for (const auto& c : cases) {
        HttpReply r = c.share->get("/offer" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    }
    EXPECT_EQ(plain.manager().peerCount(), 2u); // refused offers register nothing
    EXPECT_EQ(encrypted.manager().peerCount(), 1u);

    test::ScopedEnv faults("PWK_FAULT_INJECTION", "True");
    HttpReply r = plain.get("/offer?simulate-ice-failure=true");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Simulated ICE connection failure for testing");
    EXPECT_EQ(plain.get("/offer?simulate-stall=true").status, 200);
}

TEST(WebRTCDummy, RefusesEveryStepAndTheShareStillEndsOverHttpAtItsLimit) {
    ServerConfig config;
    config.maxDownloads = 1;
    WebRTCShare share(70000, config, loopbackSettings(), /*dummy=*/true);
    HttpReply offer = share.get("/offer");
    EXPECT_EQ(offer.status, 403);
    EXPECT_EQ(offer.body, "WebRTC connections are disabled by server policy");
    EXPECT_EQ(share.post("/answer", R"({"peerId":"x","type":"answer","sdp":"v=0"})").status, 500);
    EXPECT_EQ(share.get("/candidate?peer=x").status, 404);
    EXPECT_EQ(share.post("/candidate", R"({"peerId":"x","candidate":"candidate:1"})").body, "OK");
    EXPECT_EQ(share.events.entries().size(), 0u);

    HttpReply download = share.get("/download", "User-Agent: curl/8\r\n");
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == share.content);
    ASSERT_TRUE(test::waitFor([&] { return share.running.server->stopping(); }, 20s));
}

TEST(WebRTCManagerChoice, TorForcedRelayOrDisableWebRTCGivesTheRefusingManager) {
    WebRTCManagerCallbacks cb;
    EXPECT_NE(dynamic_cast<DummyWebRTCManager*>(chooseWebRTCManagerFactory(true)(cb).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<DummyWebRTCManager*>(chooseWebRTCManagerFactory(false, true)(cb).get()),
              nullptr);
    {
        test::ScopedEnv off("DISABLE_WEBRTC", "True");
        EXPECT_NE(dynamic_cast<DummyWebRTCManager*>(chooseWebRTCManagerFactory(false)(cb).get()),
                  nullptr);
    }
    if (webRTCStackUnavailable()) return;
    test::ScopedEnv stun("WEBRTC_STUN_SERVER", "");
    // The real manager, made at the first peer request and not with the server; closing one
    // that never saw a request makes none.
    auto made = chooseWebRTCManagerFactory(false)(cb);
    auto* deferred = dynamic_cast<DeferredWebRTCManager*>(made.get());
    ASSERT_NE(deferred, nullptr);
    EXPECT_EQ(deferred->made(), nullptr);
    EXPECT_EQ(deferred->runAsync([] { return Value("ran"); }).asString(), "ran");
    EXPECT_NE(dynamic_cast<WebRTCManager*>(deferred->made()), nullptr);
    deferred->closeWebRTC();

    auto unused = chooseWebRTCManagerFactory(false)(cb);
    auto& stopped = dynamic_cast<DeferredWebRTCManager&>(*unused);
    stopped.closeWebRTC();
    EXPECT_EQ(stopped.made(), nullptr);
    // A request after the stop gets the refusing manager's answer, not a new loop.
    EXPECT_THROW(stopped.getCandidates("x"), ValueError);
    EXPECT_NE(dynamic_cast<DummyWebRTCManager*>(stopped.made()), nullptr);
}

TEST(WebRTCCleanup, TwentyOffersNeverAnsweredLeaveNoPeerAndNoThreadBehind) {
    SKIP_WITHOUT_STACK();
    auto settings = loopbackSettings();
    {
        test::ScopedEnv idle("WEBRTC_HEARTBEAT_IDLE_TIMEOUT", "2");
        settings.heartbeatIdleTimeout =
            WebRTCSenderSettings::fromEnvironment().heartbeatIdleTimeout;
    }
    ASSERT_EQ(settings.heartbeatIdleTimeout, 2);
    WebRTCShare share(1000, {}, settings);
    // One offer first, so that threads the stack keeps for the process are in the baseline.
    std::string warm = nlohmann::json::parse(share.get("/offer").body)["peerId"];
    ASSERT_TRUE(
        test::waitFor([&] { return share.get("/candidate?peer=" + warm).status == 404; }, 15s));
    ASSERT_TRUE(test::waitFor([&] { return share.manager().peerCount() == 0; }));
    test::waitFor([] { return false; }, 300ms); // let the warm-up's threads finish exiting
    const int baseline = threadCount();

    // Beyond the cap of peers alive at once an offer is refused, so the recipient goes on over
    // HTTP.
    ASSERT_EQ(settings.maxPeers, 16);
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        HttpReply r = share.get("/offer");
        if (i < 16) {
            ASSERT_EQ(r.status, 200) << r.body;
            ids.push_back(nlohmann::json::parse(r.body)["peerId"]);
        } else {
            EXPECT_EQ(r.status, 403) << r.body;
            EXPECT_NE(r.body.find("Too many peer-to-peer transfers"), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(share.manager().peerCount(), 16u);
    EXPECT_GT(threadCount(), baseline);
    ASSERT_TRUE(test::waitFor([&] { return share.manager().peerCount() == 0; }, 15s));
    for (const auto& id : ids)
        EXPECT_EQ(share.get("/candidate?peer=" + id).status, 404) << id;
    EXPECT_TRUE(test::waitFor([&] { return threadCount() <= baseline; }, 10s))
        << threadCount() << " threads, " << baseline << " before the offers";
    EXPECT_EQ(share.get("/offer").status, 200) << "the cap frees its places";
}

// A peer whose channel never opens is closed after WEBRTC_CHANNEL_OPEN_TIMEOUT, even when the
// heartbeat's idle time is far longer.
TEST(WebRTCCleanup, APeerWhoseChannelNeverOpensGoesAfterTheOpenTime) {
    SKIP_WITHOUT_STACK();
    auto settings = loopbackSettings();
    {
        test::ScopedEnv open("WEBRTC_CHANNEL_OPEN_TIMEOUT", "1");
        settings.channelOpenTimeout = WebRTCSenderSettings::fromEnvironment().channelOpenTimeout;
    }
    ASSERT_EQ(settings.channelOpenTimeout, 1);
    ASSERT_EQ(settings.heartbeatIdleTimeout, 300);
    WebRTCShare share(1000, {}, settings);
    HttpReply r = share.get("/offer");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string id = nlohmann::json::parse(r.body)["peerId"];
    // Gone well before the heartbeat's 300 s (on a loaded machine the offer itself may take
    // longer than the open time, so the peer may be gone already).
    EXPECT_TRUE(test::waitFor([&] { return share.manager().peerCount() == 0; }, 30s));
    EXPECT_EQ(share.get("/candidate?peer=" + id).status, 404);
}

// Where two byte strings first differ, for the failure message.
std::string firstDifference(const std::string& got, const std::string& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

std::string finishLine(const std::string& size, const std::string& peerId) {
    return "Finish transfer " + size + " for [#" + peerId.substr(0, 5) +
           "], please wait for the recipient to finish downloading before you close the "
           "application..\n";
}

TEST(WebRTCTransfer, WholePlainTransferArrivesIntactWithItsChecksumEventsFinishLineAndCount) {
    SKIP_WITHOUT_STACK();
    ServerConfig config;
    config.maxDownloads = 1;
    WebRTCShare share(262144 + 1000, config);
    testing::RecipientOptions options;
    options.pingFirst = true;
    WebRTCRecipient recipient(share.running.port(), UID, options);
    ASSERT_TRUE(recipient.receive());
    EXPECT_EQ(recipient.texts(), (std::vector<std::string>{"PONG", "EOF"}));
    ASSERT_EQ(recipient.receivedSize(), static_cast<std::int64_t>(share.content.size()));
    EXPECT_TRUE(recipient.received() == share.content);
    EXPECT_EQ(recipient.complete().body.empty(), false);

    // The limit of one download, reached over WebRTC, ends the share.
    ASSERT_TRUE(test::waitFor([&] { return share.running.server->stopping(); }, 20s));
    share.running.join();
    EXPECT_EQ(share.running.server->downloadCount(), 1);
    EXPECT_TRUE(share.printed(
        finishLine(formatSize(static_cast<double>(share.content.size())), recipient.peerId)));

    Dict record = share.running.server->checksumStore().getResponseData();
    EXPECT_EQ(record.at("transport").asString(), "webrtc");
    EXPECT_EQ(record.at("size").asInt(), static_cast<std::int64_t>(share.content.size()));
    EXPECT_EQ(record.at("checksum").asString(), b2sum(share.path));

    std::vector<std::string> keys;
    for (const auto& [k, p] : share.events.entries())
        if (keys.empty() || keys.back() != k) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"/webrtc/offer/create", "/webrtc/connect/complete",
                                        "/webrtc/transfer/create", "/webrtc/transfer/progress",
                                        "/webrtc/transfer/complete"}));
    for (const auto& [k, p] : share.events.entries()) {
        if (k == "/webrtc/transfer/create") {
            EXPECT_EQ(p.at("fileName").asString(), "payload.bin");
            EXPECT_EQ(p.at("resumeOffset").asInt(), 0);
            EXPECT_FALSE(p.at("e2eeEnabled").asBool());
        }
        if (k == "/webrtc/transfer/complete") {
            EXPECT_EQ(p.at("bytesTransferred").asInt(),
                      static_cast<std::int64_t>(share.content.size()));
        }
        if (k == "/webrtc/connect/complete") {
            EXPECT_EQ(p.at("connectionType").asString(), "remote");
            EXPECT_EQ(p.at("clientInfo").asDict().at("platform").asString(), "recipient-test");
        }
    }
}

TEST(WebRTCTransfer, EncryptedFramesCarryTheirIndexFromTheOffsetAndOpenToTheContent) {
    SKIP_WITHOUT_STACK();
    ServerConfig config;
    config.e2eeEnabled = true;
    const std::size_t size = 262144 + 777;
    for (std::int64_t offset : {std::int64_t{0}, std::int64_t{262144}}) {
        WebRTCShare share(size, config);
        testing::RecipientOptions options;
        options.offset = offset;
        const std::uint64_t left = size - static_cast<std::uint64_t>(offset);
        options.e2ee = share.running.server->e2eeManager()->getContext(
            "payload.bin", static_cast<std::int64_t>(size));
        ASSERT_TRUE(options.e2ee);
        WebRTCRecipient recipient(share.running.port(), UID, options);
        ASSERT_TRUE(recipient.receive()) << offset;
        EXPECT_EQ(recipient.texts().back(), "EOF");
        const std::string want = share.content.substr(static_cast<std::size_t>(offset));
        EXPECT_TRUE(recipient.received() == want)
            << offset << ": " << firstDifference(recipient.received(), want) << ", "
            << recipient.wireBytes() << " bytes on the wire";
        EXPECT_EQ(recipient.failures(), std::vector<std::string>{});
        EXPECT_EQ(recipient.wireBytes(), left + 31 * ((left + 262143) / 262144)) << offset;
        recipient.complete();
        Dict record = share.running.server->checksumStore().getResponseData();
        if (offset == 0) {
            EXPECT_EQ(record.at("transport").asString(), "webrtc");
            EXPECT_TRUE(record.at("e2ee").asBool());
            EXPECT_EQ(record.at("size").asInt(), static_cast<std::int64_t>(size + 2 * 31));
        } else {
            EXPECT_FALSE(record.at("ready").asBool()); // a resumed transfer commits nothing
        }
    }
}

TEST(WebRTCTransfer, ResumeFromAnOffsetSendsTheRestAndCancelStartsItLikeStart) {
    SKIP_WITHOUT_STACK();
    WebRTCShare share(1000000);
    testing::RecipientOptions options;
    options.offset = 524288;
    options.startText = "CANCEL";
    WebRTCRecipient recipient(share.running.port(), UID, options);
    ASSERT_TRUE(recipient.receive());
    EXPECT_EQ(recipient.texts().back(), "EOF");
    const std::string want = share.content.substr(524288);
    EXPECT_TRUE(recipient.received() == want) << firstDifference(recipient.received(), want);
    recipient.complete();
    EXPECT_FALSE(share.running.server->checksumStore().getResponseData().at("ready").asBool());
    ASSERT_TRUE(test::waitFor([&] { return share.running.server->downloadCount() == 1; }, 20s));
    bool sawProgressFromOffset = false;
    for (const auto& [k, p] : share.events.entries())
        if (k == "/webrtc/transfer/progress")
            sawProgressFromOffset = p.at("bytesTransferred").asInt() > 524288;
    EXPECT_TRUE(sawProgressFromOffset);
}

// A recipient on this program's own stack (here one that names no browser) gets each chunk in
// messages small enough for its SCTP layer to hand over whole. With quarter-mebibyte messages it
// handed each over in pieces of 66304 bytes, and now and then the last piece of one after the
// next message and even after "EOF": part of a chunk out of place. So every piece that reaches
// it is at most the safe size, and the content is in order, plain and encrypted, with "EOF" after
// the last byte.
TEST(WebRTCTransfer, FourChunksArriveInOrderInMessagesTheStackTakesWhole) {
    SKIP_WITHOUT_STACK();
    for (bool e2ee : {false, true}) {
        ServerConfig config;
        config.e2eeEnabled = e2ee;
        const std::size_t size = 4 * 262144 - 5;
        WebRTCShare share(size, config);
        testing::RecipientOptions options;
        if (e2ee)
            options.e2ee = share.running.server->e2eeManager()->getContext(
                "payload.bin", static_cast<std::int64_t>(size));
        WebRTCRecipient recipient(share.running.port(), UID, options);
        ASSERT_TRUE(recipient.receive()) << e2ee;
        EXPECT_EQ(recipient.texts(), std::vector<std::string>{"EOF"}) << e2ee;
        // No waiting for late pieces: everything is in by the time "EOF" is.
        const std::string& want = share.content;
        EXPECT_TRUE(recipient.received() == want)
            << e2ee << ": " << firstDifference(recipient.received(), want);
        EXPECT_EQ(recipient.failures(), std::vector<std::string>{}) << e2ee;
        EXPECT_LE(recipient.largestPiece(), WEBRTC_STACK_SAFE_MESSAGE_SIZE) << e2ee;
        EXPECT_GT(recipient.pieces(), 4u * 262144 / WEBRTC_STACK_SAFE_MESSAGE_SIZE - 1) << e2ee;
    }
}

TEST(WebRTCTransfer, AnEmptyShareSendsOnlyEof) {
    SKIP_WITHOUT_STACK();
    WebRTCShare share(0);
    WebRTCRecipient recipient(share.running.port(), UID);
    ASSERT_TRUE(recipient.receive());
    EXPECT_EQ(recipient.texts(), (std::vector<std::string>{"EOF"}));
    EXPECT_EQ(recipient.receivedSize(), 0);
}

// A recipient that cannot hold the channel back (the download page) gives a receive window and
// acknowledges what it saved: the sender never runs further ahead than the window, goes on as the
// acknowledgements come, plain and encrypted (whose frames are larger than their chunks), and a
// recipient that saves nothing more ends the transfer with "ERROR" once the drain time is up.
TEST(WebRTCTransfer, ARecipientsWindowBoundsWhatIsSentAheadOfWhatItSaved) {
    SKIP_WITHOUT_STACK();
    const std::uint64_t window = 2 * 262144;
    const std::size_t size = 12 * 262144 + 99;
    for (bool e2ee : {false, true}) {
        SCOPED_TRACE(e2ee ? "encrypted" : "plain");
        ServerConfig config;
        config.e2eeEnabled = e2ee;
        WebRTCShare share(size, config);
        testing::RecipientOptions options;
        options.window = window;
        if (e2ee)
            options.e2ee = share.running.server->e2eeManager()->getContext(
                "payload.bin", static_cast<std::int64_t>(size));
        WebRTCRecipient recipient(share.running.port(), UID, options);
        std::atomic<bool> received{false};
        std::jthread receiving([&] { received = recipient.receive(60s); });
        // Each frame is 31 bytes over its chunk: what arrived, in content bytes.
        auto contentArrived = [&] {
            std::uint64_t wire = recipient.arrived();
            return e2ee ? wire - 31 * ((wire + 262174) / 262175) : wire;
        };
        std::uint64_t saved = 0;
        std::uint64_t mostAhead = 0;
        while (!received) {
            // Let the sender run as far as it will before the next acknowledgement.
            std::this_thread::sleep_for(100ms);
            std::uint64_t now = contentArrived();
            mostAhead = std::max(mostAhead, now - saved);
            if (now > saved) {
                saved = now;
                recipient.acknowledge(saved);
            }
            if (recipient.texts().size() > 0) break;
        }
        receiving.join();
        ASSERT_TRUE(received);
        EXPECT_EQ(recipient.texts(), std::vector<std::string>{"EOF"});
        EXPECT_TRUE(recipient.received() == share.content)
            << firstDifference(recipient.received(), share.content);
        EXPECT_LE(mostAhead, window);
        EXPECT_GE(mostAhead, 262144u) << "the sender sent nothing ahead at all";
    }

    // The sender waits this long for an acknowledgement that never comes. Long enough that the
    // window has left its buffer well before, also on a loaded machine, so that "ERROR" leaves
    // alone and at once.
    WebRTCSenderSettings settings = loopbackSettings();
    settings.sendBufferDrainTimeout = 5;
    WebRTCShare share(size, {}, settings);
    testing::RecipientOptions options;
    options.window = window;
    WebRTCRecipient recipient(share.running.port(), UID, options);
    // Only a bound for a hung transfer: on a loaded machine the sender's drain wait and the
    // ERROR's way out can take far longer than on a quiet one.
    auto eventNames = [&] {
        std::string names;
        for (const auto& [k, p] : share.events.entries())
            names += " " + k;
        return names;
    };
    ASSERT_TRUE(recipient.receive(180s))
        << "silent for 180 s after " << recipient.arrived() << " bytes and "
        << recipient.texts().size() << " texts; the share's events:" << eventNames();
    EXPECT_EQ(recipient.texts(), std::vector<std::string>{"ERROR"});
    EXPECT_EQ(recipient.arrived(), window);
    // The broken transfer is announced as failed, once, so that its start is balanced.
    auto failures = [&] {
        std::vector<std::string> peers;
        for (const auto& [k, p] : share.events.entries())
            if (k == "/webrtc/fail") peers.push_back(p.at("peerId").asString());
        return peers;
    };
    ASSERT_TRUE(test::waitFor([&] { return !failures().empty(); }, 20s));
    EXPECT_EQ(failures(), std::vector<std::string>{recipient.peerId});
}

// A recipient that opens the channel and never starts is told why before its peer goes, and the
// peer goes once the recipient, told, closed the channel.
TEST(WebRTCTransfer, ARecipientThatNeverStartsGetsTheTimeOutCodeBeforeItsPeerGoes) {
    SKIP_WITHOUT_STACK();
    WebRTCSenderSettings settings = loopbackSettings();
    settings.maxWaitForStart = 1;
    WebRTCShare share(1000, {}, settings);
    testing::RecipientOptions options;
    options.startText = "WAITING";
    WebRTCRecipient recipient(share.running.port(), UID, options);
    ASSERT_TRUE(recipient.receive(60s))
        << "no code; the channel " << (recipient.closed() ? "closed" : "stayed open");
    EXPECT_EQ(recipient.texts(), std::vector<std::string>{"ERROR:TIMEOUT"});
    EXPECT_EQ(recipient.arrived(), 0u);
    ASSERT_TRUE(test::waitFor([&] { return share.manager().peerCount() == 0; }, 20s));
}

} // namespace
} // namespace pwk
