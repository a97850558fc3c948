// Hook routes on a real sharing server: registration per connection, normalisation, the
// forwarded request, the relayed and the encrypted replies, and failures that leave the
// built-in routes alone. The hook host is a python3 http.server receiver; the recipient is
// curl or a raw socket.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bases/E2EE/E2EEManager.h"
#include "bases/E2EE/StreamEncryptor.h"
#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookEndpointRouter.h"
#include "bases/Hook/HookForwarder.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "fixtures/FixtureProcess.h"

namespace pwk {
namespace {

using pwk::testing::FixedReader;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;
using pwk::testing::RawClient;
using pwk::testing::runCommand;
using pwk::testing::RunningServer;

const std::string UID = "hookUid1";

const std::string ROUTES = R"([
    {"method": " get ", "path": " /thumb ", "encryptResponse": true},
    {"method": "POST", "path": "/echo"},
    {"method": "HEAD", "path": "/headonly"},
    {"method": "PUT", "path": "/put"},
    {"method": "GET", "path": "/q?x"},
    {"method": "GET", "path": "/star*"},
    {"method": "GET", "path": "nothing"},
    "not a route",
    {"method": "GET", "path": "/download"},
    {"method": "GET", "path": "/redirect"},
    {"method": "GET", "path": "/folded"},
    {"method": "GET", "path": "/gzip"},
    {"method": "GET", "path": "/broken"},
    {"method": "GET", "path": "/manifest", "encryptResponse": true},
    {"method": "GET", "path": "/textflag", "encryptResponse": true},
    {"method": "GET", "path": "/textflag", "encryptResponse": "false"}])";

const std::string PATHS = R"({
    "/thumb": [{"status": 200, "body": "THUMB", "headers": [["X-Thumb", "1"],
               ["Content-Type", "image/png"], ["Server", "hook"]]}],
    "/echo": [{"status": 201, "body": "echoed", "headers": [["Content-Type", "text/plain"]]}],
    "/headonly": [{"status": 200, "body": "", "headers": [["X-Head", "yes"]]}],
    "/download": [{"status": 200, "body": "HOOK DOWNLOAD"}],
    "/redirect": [{"status": 302, "body": "", "headers": [["Location", "http://elsewhere.test/"]]}],
    "/folded": [{"raw": "HTTP/1.1 200 OK\r\nX-Fold: a\r\n b\r\nX-Keep: k\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}],
    "/gzip": [{"status": 200, "body": "GZIPPED", "gzip": true}],
    "/broken": [{"raw": ""}],
    "/manifest": [{"status": 200, "body": "A"}, {"status": 200, "body": "B"},
                  {"status": 200, "body": "A"}],
    "/textflag": [{"status": 200, "body": "PLAIN"}]})";

std::string receiverConfig(const std::string& registerReply, const std::string& paths = PATHS) {
    return R"({"user": "u", "password": "p", "events": {"/hook/server/endpoints/register": )" +
           registerReply + R"(}, "paths": )" + paths + "}";
}

std::string registerWith(const std::string& routes) {
    std::string body = toJson(Value(Dict{{"routes", parseJson(routes)}}), JSON_COMPACT_ASCII);
    return toJson(Value(Dict{{"status", 200}, {"body", body}}), JSON_COMPACT_ASCII);
}

// A sharing server whose connections register the receiver's routes through the forwarder.
struct HookedShare {
    HookedShare(FixtureProcess& receiver, ServerConfig config = {},
                const std::string& hookCredentials = "u:p@")
        : client(std::make_shared<HookClient>("http://" + hookCredentials + "127.0.0.1:" +
                                              std::to_string(receiver.port()) + "/events")),
          forwarder(makeHookForwarder(client)),
          running(createServer(std::make_shared<FixedReader>("f.bin", 10), 0, UID, "share.test", {},
                               {}, config)) {
        EventService::getInstance().subscribe(EventService::WILDCARD, forwarder);
    }
    ~HookedShare() { EventService::getInstance().unsubscribe(EventService::WILDCARD, forwarder); }

    std::string raw(const std::string& request) {
        RawClient c(running.port());
        c.send(request);
        return c.readAll(std::chrono::milliseconds(15000));
    }
    std::string get(const std::string& target, const std::string& method = "GET",
                    const std::string& extra = "") {
        return raw(method + " " + target +
                   " HTTP/1.1\r\nHost: share.test\r\nConnection: close\r\n" + extra + "\r\n");
    }

    std::shared_ptr<HookClient> client;
    ObserverPtr forwarder;
    RunningServer running;
};

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string header(const std::string& reply, const std::string& name) {
    return testing::headerValue(reply, name);
}

// The receiver's record of the next forwarded request (registration posts skipped).
Dict nextForwarded(FixtureProcess& receiver) {
    for (;;) {
        auto line = receiver.waitFor("\"kind\": \"request\"");
        if (!line) throw std::runtime_error("nothing was forwarded");
        Dict d = parseJson(*line).asDict();
        if (d.at("event").isNull()) return d;
    }
}

std::string headerOf(const Dict& request, const std::string& name) {
    for (const auto& h : request.at("headers").asList())
        if (http::headerNameEquals(h.asList()[0].asString(), name)) return h.asList()[1].asString();
    return "<absent>";
}

TEST(HookEndpointRouterRules, NormalisationStreamIdsAndContext) {
    registerCryptoBackends();
    struct Case {
        std::string entry;
        std::optional<std::string> method, path;
        bool encrypt = false;
    };
    const std::vector<Case> cases{
        {R"({"method": " get ", "path": " /thumb "})", "GET", "/thumb"},
        {R"({"method": "post", "path": "/a/b", "encryptResponse": true})", "POST", "/a/b", true},
        {R"({"method": "HEAD", "path": "/h", "encryptResponse": "false"})", "HEAD", "/h", false},
        {R"({"method": "GET", "path": "/x", "encryptResponse": 1})", "GET", "/x", false},
        {R"({"method": "PUT", "path": "/x"})", {}, {}},
        {R"({"method": "GET", "path": "/x?y"})", {}, {}},
        {R"({"method": "GET", "path": "/x*"})", {}, {}},
        {R"({"method": "GET", "path": "x"})", {}, {}},
        {R"({"path": "/x"})", {}, {}},
        {R"("GET /x")", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto route = HookEndpointRouter::normalizeRoute(parseJson(c.entry));
        ASSERT_EQ(route.has_value(), c.method.has_value());
        if (!route) continue;
        EXPECT_EQ(route->method, *c.method);
        EXPECT_EQ(route->path, *c.path);
        EXPECT_EQ(route->encryptResponse, c.encrypt);
    }
    using Q = DownloadHandler::Query;
    EXPECT_EQ(HookEndpointRouter::streamId("/thumb", Q{{"hash", {"abc", "z"}}}), "thumb/abc");
    EXPECT_EQ(HookEndpointRouter::streamId("/manifest", Q{}), "manifest");
    EXPECT_EQ(HookEndpointRouter::streamId("//a/b", Q{{"hash", {""}}}), "a/b");

    ServerConfig config;
    config.authPassword = "pw";
    config.e2eeEnabled = true;
    RunningServer s(createServer(std::make_shared<FixedReader>("f.bin", 10), 0, UID, "share.test",
                                 {}, {}, config));
    EXPECT_EQ(toJson(Value(HookEndpointRouter::registrationContext(*s.server)), JSON_SPACED_ASCII),
              R"({"uid": "hookUid1", "domain": "share.test", "port": )" + std::to_string(s.port()) +
                  R"(, "authEnabled": true, "defaultWebRTC": true, "e2eeEnabled": true, )"
                  R"("torEnabled": false, "fileName": "f.bin", "fileSize": 10})");
}

TEST(HookEndpointRouterShare, RoutesAreAddedRelayedAndNeverReplaceBuiltIns) {
    FixtureProcess receiver({"python3", fixturePath("hook/hook_receiver.py"), "--config",
                             receiverConfig(registerWith(ROUTES))});
    HookedShare share(receiver);

    std::string reply = share.get("/" + UID + "/thumb?hash=abc&hash=d%20e", "GET",
                                  "Authorization: Basic cmVjaXBpZW50OnNlY3JldA==\r\n"
                                  "Accept-Encoding: gzip\r\nX-Custom: c\r\n");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(testing::bodyOf(reply), "THUMB");
    EXPECT_EQ(header(reply, "X-Thumb"), "1");
    EXPECT_EQ(header(reply, "Content-Length"), "5");
    EXPECT_TRUE(header(reply, "Server").starts_with("PWK Server/")) << reply;
    EXPECT_NE(header(reply, "PWK-DownloadId"), "<absent>");
    Dict registration =
        parseJson(*receiver.waitFor("/hook/server/endpoints/register", std::chrono::seconds(20), 0))
            .asDict();
    std::string regBody = registration.at("body").asString();
    EXPECT_NE(regBody.find(R"("data": {"uid": "hookUid1", "domain": "share.test")"),
              std::string::npos)
        << regBody;
    Dict forwarded = nextForwarded(receiver);
    EXPECT_EQ(forwarded.at("method").asString(), "GET");
    EXPECT_EQ(forwarded.at("path").asString(), "/thumb?hash=abc&hash=d+e");
    EXPECT_TRUE(forwarded.at("auth").asBool()) << "the hook's credentials were not sent";
    EXPECT_EQ(headerOf(forwarded, "Accept-Encoding"), "identity");
    EXPECT_EQ(headerOf(forwarded, "X-Custom"), "c");
    EXPECT_EQ(headerOf(forwarded, "Host"), "127.0.0.1:" + std::to_string(receiver.port()));

    // The HEAD form: no query, no body, a Content-Length of the empty relayed body.
    reply = share.get("/" + UID + "/thumb?hash=abc", "HEAD");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(header(reply, "Content-Length"), "0");
    forwarded = nextForwarded(receiver);
    EXPECT_EQ(forwarded.at("method").asString(), "HEAD");
    EXPECT_EQ(forwarded.at("path").asString(), "/thumb");

    // Hook GET routes sit in the HEAD map, so they need the identifier.
    EXPECT_EQ(statusLine(share.get("/thumb")), "HTTP/1.1 403 Forbidden");

    std::string post =
        share.raw("POST /" + UID +
                  "/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\":[1]}\n");
    EXPECT_EQ(statusLine(post), "HTTP/1.1 201 Created") << post;
    EXPECT_EQ(testing::bodyOf(post), "echoed");
    forwarded = nextForwarded(receiver);
    EXPECT_EQ(forwarded.at("method").asString(), "POST");
    EXPECT_EQ(forwarded.at("body").asString(), R"({"a": [1]})");

    reply = share.get("/" + UID + "/headonly", "HEAD");
    EXPECT_EQ(header(reply, "X-Head"), "yes") << reply;
    EXPECT_EQ(nextForwarded(receiver).at("path").asString(), "/headonly");

    for (const std::string path : {"/put", "/q", "/star", "/nothing"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(statusLine(share.get("/" + UID + path)), "HTTP/1.1 404 Not Found");
    }
    // The built-in download route stays.
    reply = share.get("/" + UID + "/download", "HEAD");
    EXPECT_EQ(testing::bodyOf(reply).find("HOOK DOWNLOAD"), std::string::npos);

    reply = share.get("/" + UID + "/redirect");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 302 Found") << reply;
    EXPECT_EQ(header(reply, "Location"), "http://elsewhere.test/");

    reply = share.get("/" + UID + "/folded");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(header(reply, "X-Fold"), "<absent>") << reply;
    EXPECT_EQ(header(reply, "X-Keep"), "k");
    EXPECT_EQ(testing::bodyOf(reply), "ok");

    // Relayed as it came: packed, and saying so.
    reply = share.get("/" + UID + "/gzip");
    EXPECT_EQ(testing::bodyOf(reply).substr(0, 2), "\x1f\x8b") << reply;
    EXPECT_EQ(header(reply, "Content-Encoding"), "gzip");

    reply = share.get("/" + UID + "/broken");
    // The failure's text stays in the sender's log; the status line has the standard phrase.
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 502 Bad Gateway") << reply;
    // Each path was asked once; "/download" never.
    for (const auto& line : receiver.lines())
        EXPECT_EQ(line.find(R"("path": "/download")"), std::string::npos) << line;

    // curl as a recipient.
    std::string base = "http://127.0.0.1:" + std::to_string(share.running.port()) + "/" + UID;
    std::string out = runCommand("curl -s -i '" + base + "/thumb?hash=abc'");
    EXPECT_NE(out.find("\r\n\r\nTHUMB"), std::string::npos) << out;
    out = runCommand("curl -s -I '" + base + "/thumb?hash=abc'");
    EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos) << out;
}

std::size_t peakRssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// A hook host without credentials in its URL: what the recipient sends for the share's own
// checks stays with the share, and the hook host's replies are bounded and relayed packed.
TEST(HookEndpointRouterShare, RecipientSecretsStayAndRepliesAreBoundedAndNeverUnpacked) {
    const std::string routes = R"([{"method": "GET", "path": "/thumb"},
        {"method": "GET", "path": "/endless"}, {"method": "GET", "path": "/bomb"}])";
    const std::string paths = R"({"/thumb": [{"status": 200, "body": "THUMB"}],
        "/endless": [{"status": 200, "endless": true}],
        "/bomb": [{"status": 200, "zeros": 268435456}]})";
    FixtureProcess receiver({"python3", fixturePath("hook/hook_receiver.py"), "--config",
                             R"({"events": {"/hook/server/endpoints/register": )" +
                                 registerWith(routes) + R"(}, "paths": )" + paths + "}"});
    HookedShare share(receiver, {}, "");

    std::string reply = share.get("/" + UID + "/thumb", "GET",
                                  "Authorization: Basic cmVjaXBpZW50OnNlY3JldA==\r\n"
                                  "Cookie: pwk_dlk=session-token\r\nX-PWK-Pickup: 123456\r\n"
                                  "X-PWK-Proof: cHJvb2Y=\r\nX-PWK-EmailOTP: 654321\r\n"
                                  "x-pwk-emailaddress: r@example.test\r\nX-Custom: c\r\n"
                                  "Proxy-Authorization: Basic cHJveHk6c2VjcmV0\r\n");
    EXPECT_EQ(testing::bodyOf(reply), "THUMB") << reply;
    Dict forwarded = nextForwarded(receiver);
    for (const char* name : {"Authorization", "Cookie", "X-PWK-Pickup", "X-PWK-Proof",
                             "X-PWK-EmailOTP", "X-PWK-EmailAddress", "Proxy-Authorization"})
        EXPECT_EQ(headerOf(forwarded, name), "<absent>") << name;
    EXPECT_EQ(headerOf(forwarded, "X-Custom"), "c");

    std::size_t before = peakRssKiB();
    reply = share.get("/" + UID + "/endless");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 502 Bad Gateway") << reply.substr(0, 300);
    // 256 MiB of zeros, packed to about a MiB: passed on packed, never unpacked here.
    reply = share.get("/" + UID + "/bomb");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << reply.substr(0, 300);
    EXPECT_EQ(header(reply, "Content-Encoding"), "gzip");
    EXPECT_LT(testing::bodyOf(reply).size(), 2u * 1024 * 1024);
    EXPECT_LT(peakRssKiB(), before + 100 * 1024) << "the replies were held in memory";
    EXPECT_EQ(statusLine(share.get("/" + UID + "/thumb")), "HTTP/1.1 200 OK");
}

// The routes are asked for once per share, not once per connection, so a slow receiver costs
// the first connection alone; the other connections wait for that answer, not for their own.
TEST(HookEndpointRouterShare, RegistrationIsAskedOncePerShare) {
    FixtureProcess receiver(
        {"python3", fixturePath("hook/hook_receiver.py"), "--config",
         receiverConfig(R"({"status": 200, "delay": 2, "body": "{\"routes\": [{\"method\": )"
                        R"(\"GET\", \"path\": \"/thumb\"}]}"})")});
    HookedShare share(receiver);
    std::vector<std::jthread> clients;
    std::atomic<int> served{0};
    for (int i = 0; i < 20; ++i)
        clients.emplace_back([&] {
            if (statusLine(share.get("/" + UID + "/thumb")) == "HTTP/1.1 200 OK") ++served;
        });
    clients.clear();
    EXPECT_EQ(served.load(), 20);
    std::size_t registrations = 0;
    for (const auto& line : receiver.lines())
        registrations += line.find("/hook/server/endpoints/register") != std::string::npos;
    EXPECT_EQ(registrations, 1u);
}

TEST(HookEndpointRouterShare, RoutesUnderDataAndFailedRegistrationsThatLeaveBuiltInsAlone) {
    struct Case {
        const char* what;
        std::string reply;
        std::string thumbStatus;
    };
    const std::vector<Case> cases{
        {"routes under data",
         R"({"status": 200, "body": "{\"data\": {\"routes\": [{\"method\": \"GET\", \"path\": \"/thumb\"}]}}"})",
         "HTTP/1.1 200 OK"},
        {"status 500", R"({"status": 500, "body": "no"})", "HTTP/1.1 404 Not Found"},
        {"routes not a list", R"({"status": 200, "body": "{\"routes\": 5}"})",
         "HTTP/1.1 404 Not Found"},
        {"slow receiver", R"({"status": 200, "body": "{}", "delay": 8})", "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureProcess receiver(
            {"python3", fixturePath("hook/hook_receiver.py"), "--config", receiverConfig(c.reply)});
        HookedShare share(receiver);
        std::string reply = share.get("/" + UID + "/e2ee/manifest");
        EXPECT_TRUE(statusLine(reply).starts_with("HTTP/1.1 ")) << reply;
        EXPECT_EQ(statusLine(share.get("/" + UID + "/thumb")), c.thumbStatus);
    }
}

TEST(HookEndpointRouterShare, EncryptedRepliesDecryptAndNeverReuseNonces) {
    FixtureProcess receiver({"python3", fixturePath("hook/hook_receiver.py"), "--config",
                             receiverConfig(registerWith(ROUTES))});
    registerCryptoBackends();
    ServerConfig config;
    config.e2eeEnabled = true;
    HookedShare share(receiver, config);
    E2EEManager& manager = *share.running.server->e2eeManager();
    auto context = manager.getContext("f.bin", 10);
    ASSERT_TRUE(context);

    auto decrypt = [&](const std::string& streamId, const std::string& body) {
        std::string tags = testing::bodyOf(
            share.get("/" + UID + "/e2ee/tags?streamId=" + streamId + "&start=0&count=100"));
        List list = parseJson(tags).asDict().at("tags").asList();
        if (list.size() != 1) throw std::runtime_error("tags: " + tags);
        Bytes tag = base64Decode(list[0].asDict().at("tag").asString());
        StreamDecryptor d(context->contentKey, context->nonceBase, streamId,
                          static_cast<std::int64_t>(body.size()), streamId);
        Bytes plain = d.decryptChunk(0, asBytes(body), tag);
        return std::string(plain.begin(), plain.end());
    };

    std::string thumb = share.get("/" + UID + "/thumb?hash=abc");
    EXPECT_EQ(statusLine(thumb), "HTTP/1.1 200 OK") << thumb;
    EXPECT_EQ(header(thumb, "Content-Type"), "image/png");
    EXPECT_EQ(header(thumb, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(thumb, "Content-Length"), "5");
    EXPECT_NE(testing::bodyOf(thumb), "THUMB");
    EXPECT_EQ(decrypt("thumb/abc", testing::bodyOf(thumb)), "THUMB");

    // "A", then "B" under the same stream id, then "A" again.
    std::string first = share.get("/" + UID + "/manifest");
    EXPECT_EQ(statusLine(first), "HTTP/1.1 200 OK") << first;
    EXPECT_EQ(header(first, "Content-Type"), "application/octet-stream");
    std::string second = share.get("/" + UID + "/manifest");
    EXPECT_EQ(statusLine(second), "HTTP/1.1 502 Bad Gateway") << second;
    std::string third = share.get("/" + UID + "/manifest");
    EXPECT_EQ(statusLine(third), "HTTP/1.1 200 OK") << third;
    EXPECT_EQ(testing::bodyOf(third), testing::bodyOf(first));
    EXPECT_EQ(decrypt("manifest", testing::bodyOf(first)), "A");

    // Only JSON true asks for encryption, and the later entry for a path wins; HEAD is never
    // encrypted.
    EXPECT_EQ(testing::bodyOf(share.get("/" + UID + "/textflag")), "PLAIN");
    std::string head = share.get("/" + UID + "/thumb?hash=abc", "HEAD");
    EXPECT_EQ(header(head, "Cache-Control"), "<absent>") << head;
}

TEST(HookEndpointRouterShare, EncryptionRouteOnAPlainShareRelaysPlainBytes) {
    FixtureProcess receiver({"python3", fixturePath("hook/hook_receiver.py"), "--config",
                             receiverConfig(registerWith(ROUTES))});
    HookedShare share(receiver);
    EXPECT_EQ(testing::bodyOf(share.get("/" + UID + "/manifest")), "A");
    EXPECT_EQ(testing::bodyOf(share.get("/" + UID + "/manifest")), "B");
}

} // namespace
} // namespace pwk
