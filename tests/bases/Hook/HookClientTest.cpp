// The hook client against a python3 http.server receiver: URL parsing, credentials, the body
// on the wire, every failure text, reply handlers and request/response mode.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookEventSerializer.h"
#include "bases/Hook/HookForwarder.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

FixtureProcess receiver(const std::string& config) {
    return FixtureProcess({"python3", fixturePath("hook/hook_receiver.py"), "--config", config});
}

// The receiver's record of the next request, parsed.
Dict nextRequest(FixtureProcess& fixture) {
    auto line = fixture.waitFor("\"kind\": \"request\"");
    if (!line) throw std::runtime_error("the receiver saw no request");
    return parseJson(*line).asDict();
}

std::string headerIn(const Dict& request, const std::string& name) {
    for (const auto& h : request.at("headers").asList()) {
        const List& pair = h.asList();
        if (pair[0].asString() == name) return pair[1].asString();
    }
    return "<absent>";
}

std::string url(const FixtureProcess& f, const std::string& userInfo = "") {
    return "http://" + userInfo + "127.0.0.1:" + std::to_string(f.port()) + "/events";
}

TEST(HookURLParse, PartsDefaultsAndFailures) {
    struct Case {
        std::string url;
        std::string scheme, host;
        int port;
        std::string path;
        std::optional<std::string> user, password;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:8080/events", "http", "127.0.0.1", 8080, "/events", {}, {}},
        {"https://Hooks.Example", "https", "hooks.example", 443, "/", {}, {}},
        {"http://hooks.example/a/b?x=1", "http", "hooks.example", 80, "/a/b", {}, {}},
        {"http://u:p%40ss@h:1/", "http", "h", 1, "/", "u", "p@ss"},
        {"http://u@h:1/", "http", "h", 1, "/", "u", {}},
        {"http://[::1]:9/e", "http", "::1", 9, "/e", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HookURL u = HookClient::parseHookURL(c.url);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
        EXPECT_EQ(u.username, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.hasCredentials(), c.user && c.password);
    }
    const std::vector<std::pair<std::string, std::string>> failures{
        {"", "Hook URL cannot be empty"},
        {"ftp://h/x", "Invalid scheme 'ftp' (expected http or https): ftp://h/x"},
        {"events.jsonl", "Invalid scheme '' (expected http or https): events.jsonl"},
        {"http:///events", "Missing hostname in URL: http:///events"},
        {"http://u:p@:80/", "Missing hostname in URL: http://u:p@:80/"},
    };
    for (const auto& [text, message] : failures) {
        SCOPED_TRACE(text);
        try {
            HookClient::parseHookURL(text);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // The sending URL never carries the user information.
    EXPECT_EQ(HookClient("http://u:p@h:5/e?q=1").target(), "http://h:5/e?q=1");
}

TEST(HookClientSend, BodyIsTheMessageAndCredentialsOnlyWithBothParts) {
    auto fixture = receiver(R"({})");
    HookClient withBoth(url(fixture, "u:p@"));
    withBoth.sendEvent("/download/complete", Payload{{"downloadId", "d1"}, {"handler", 1}});
    Dict got = nextRequest(fixture);
    EXPECT_EQ(got.at("method").asString(), "POST");
    EXPECT_EQ(got.at("path").asString(), "/events");
    EXPECT_EQ(headerIn(got, "Authorization"), "Basic dTpw");
    EXPECT_EQ(headerIn(got, "Content-Type"), "application/json");
    std::string body = got.at("body").asString();
    EXPECT_TRUE(body.starts_with(R"({"event": "/download/complete", "timestamp": ")")) << body;
    EXPECT_TRUE(body.ends_with(R"(", "data": {"downloadId": "d1"}})")) << body;

    HookClient userOnly(url(fixture, "u@"));
    userOnly.sendEvent("/x", {});
    EXPECT_EQ(headerIn(nextRequest(fixture), "Authorization"), "<absent>");

    // A large event goes out at once, without waiting for "100 Continue".
    userOnly.sendEvent("/big", Payload{{"pad", std::string(2 * 1024 * 1024, 'x')}});
    Dict big = nextRequest(fixture);
    EXPECT_EQ(headerIn(big, "Expect"), "");
    EXPECT_GT(big.at("body").asString().size(), 2u * 1024 * 1024);
}

TEST(HookClientSend, FailuresNameTheirCause) {
    auto fixture = receiver(R"({"events": {
        "/e401": {"status": 401},
        "/e500": {"status": 500, "body": "boom"},
        "/e201": {"status": 201, "body": "made"},
        "/e204": {"status": 204},
        "/text": {"status": 200, "body": "not json"},
        "/list": {"status": 200, "body": "[1, 2]"},
        "/obj": {"status": 200, "body": "{\"a\": 1}"},
        "/slow": {"status": 200, "body": "{}", "delay": 3}}})");
    HookClient client(url(fixture));
    struct Case {
        std::string event;
        bool expect;
        std::string message; // a prefix
        bool auth = false;
    };
    const std::vector<Case> cases{
        {"/e401", false, "Authentication failed", true},
        {"/e500", false, "Server returned status 500: boom"},
        {"/e201", false, "Server returned status 201: made"},
        {"/e204", false, "Server returned status 204: "},
        {"/text", true, "Hook response is not valid JSON: "},
        {"/list", true, "Hook response must be a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        try {
            client.sendEvent(c.event, {}, 10.0, c.expect);
            ADD_FAILURE() << "no error";
        } catch (const HookAuthError& e) {
            EXPECT_TRUE(c.auth);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const HookError& e) {
            EXPECT_FALSE(c.auth);
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
        }
    }
    // Fire and forget ignores what a 200 reply says; request/response mode returns it.
    EXPECT_FALSE(client.sendEvent("/text", {}, 10.0, false));
    EXPECT_EQ(client.sendEvent("/obj", {}, 10.0, true)->at("a").asInt(), 1);

    // A receiver that answers too late, and one that is not there.
    try {
        client.sendEvent("/slow", {}, 0.5, false);
        ADD_FAILURE() << "no time-out";
    } catch (const HookError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Request failed: ")) << e.what();
    }
    HookClient nobody("http://127.0.0.1:" + std::to_string(getAvailablePort()) + "/events");
    try {
        nobody.sendEvent("/x", {});
        ADD_FAILURE() << "no error";
    } catch (const HookAuthError&) {
        ADD_FAILURE() << "wrong kind";
    } catch (const HookError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Request failed: ")) << e.what();
    }
}

TEST(HookClientSend, ReplyHandlerGetsTheLivePayloadAndEndpointEventIsNeverSent) {
    auto fixture = receiver(R"({"events": {"/upload/tell": {"status": 200,
        "body": "{\"sidecar\": {\"thumbs\": 3}}"}}})");
    auto client = std::make_shared<HookClient>(url(fixture));
    Dict seenReply;
    registerHookResponseHandler(
        "/upload/tell",
        [&seenReply](HookSender&, const Payload& data, const Dict& reply) {
            seenReply = reply;
            data.at("context").asDict().set("sidecar", reply.at("sidecar"));
        },
        5.0);
    auto context = makeDict(Dict{{"uploadId", "u1"}});
    forwardEventToHook(*client, "/upload/tell", Payload{{"context", Value(context)}});
    EXPECT_EQ(seenReply.at("sidecar").asDict().at("thumbs").asInt(), 3);
    // The firing code reads what the handler wrote.
    EXPECT_EQ(context->at("sidecar").asDict().at("thumbs").asInt(), 3);
    EXPECT_EQ(nextRequest(fixture).at("event").asString(), "/upload/tell");

    forwardEventToHook(*client, "/server/endpoints/create", Payload{{"handler", 1}});
    forwardEventToHook(*client, "/after", {});
    EXPECT_EQ(nextRequest(fixture).at("event").asString(), "/after");
    EXPECT_EQ(fixture.count("/server/endpoints/create"), 0u);
}

// Progress events go out beside the transfer: the firing thread never waits on the receiver
// for one, only the latest of a transfer waits while one is being delivered, and the next
// other event follows every progress event fired before it.
TEST(HookForwarding, ProgressEventsNeverWaitForTheReceiverAndKeepTheirOrder) {
    struct HeldSender : HookSender {
        void sendEvent(const std::string& name, const Payload& data) override {
            if (name == "/download/progress")
                for (int i = 0; i < 30000 && !release.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex);
            const Value* bytes = data.find("bytesTransferred");
            seen.push_back(name + (bytes ? ":" + std::to_string(bytes->asInt()) : ""));
        }
        std::vector<std::string> events() {
            std::lock_guard lock(mutex);
            return seen;
        }
        std::atomic<bool> release{false};
        std::mutex mutex;
        std::vector<std::string> seen;
    };
    auto sender = std::make_shared<HeldSender>();
    ObserverPtr forward = makeHookForwarder(sender);
    (*forward)(Payload{{"eventName", "/download/create"}, {"downloadId", "d1"}});
    std::atomic<bool> fired{false};
    std::jthread transfer([&] {
        for (int i = 0; i < 50; ++i)
            (*forward)(Payload{{"eventName", "/download/progress"},
                               {"downloadId", "d1"},
                               {"bytesTransferred", i}});
        fired = true;
    });
    // All fifty were fired while the receiver still holds the first.
    EXPECT_TRUE(pwk::test::waitFor([&] { return fired.load(); }));
    EXPECT_EQ(sender->events(), std::vector<std::string>{"/download/create"});
    sender->release = true;
    transfer.join();
    (*forward)(Payload{{"eventName", "/download/complete"}, {"downloadId", "d1"}});
    // The one being delivered (whichever the sending thread took first), then the latest, then
    // the end: never more than two progress events, never out of order.
    auto events = sender->events();
    ASSERT_GE(events.size(), 3u);
    ASSERT_LE(events.size(), 4u);
    EXPECT_EQ(events.front(), "/download/create");
    EXPECT_EQ(events[events.size() - 2], "/download/progress:49");
    EXPECT_EQ(events.back(), "/download/complete");
    if (events.size() == 4) {
        EXPECT_EQ(events[1].rfind("/download/progress:", 0), 0u) << events[1];
        EXPECT_LT(std::stoi(events[1].substr(19)), 49);
    }
}

} // namespace
} // namespace pwk
