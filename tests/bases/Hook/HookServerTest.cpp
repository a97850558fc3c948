// The hook receiver against curl and raw sockets: credentials, the target, hostile bodies,
// the callback's replies, and its life cycle.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookServer.h"
#include "bases/Http/RawClient.h"
#include "bases/Utils/Json.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using testing::RawClient;
using testing::runCommand;

struct Reply {
    std::string status; // the status code
    std::string head;
    std::string body;
};

// curl with the given options against the server; the body from a file when given.
Reply curl(const HookServer& s, const std::string& options, const std::string& target = "/events",
           const std::optional<std::string>& body = std::nullopt) {
    fs::path bodyFile = fs::temp_directory_path() / ("pwk-hook-body-" + std::to_string(::getpid()));
    fs::path headFile = bodyFile.string() + ".head";
    std::string data;
    if (body) {
        std::ofstream(bodyFile, std::ios::binary) << *body;
        data = " -H 'Content-Type: application/json' --data-binary @" + bodyFile.string();
    }
    std::string out = runCommand(
        "curl -s -D " + headFile.string() + " " + options + data +
        " -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(s.port()) + target + "'");
    std::ifstream h(headFile);
    std::string head((std::istreambuf_iterator<char>(h)), {});
    fs::remove(bodyFile);
    fs::remove(headFile);
    auto nl = out.rfind('\n');
    return Reply{out.substr(nl + 1), head, out.substr(0, nl)};
}

std::string auth(const HookServer& s) { return "-u " + *s.username() + ":" + *s.password(); }

TEST(HookServerTest, BoundAtConstructionWithAFreshTokenAndStartedOnce) {
    HookServer s;
    EXPECT_TRUE(std::regex_match(*s.password(), std::regex("[0-9a-f]{32}"))) << *s.password();
    EXPECT_NE(*HookServer("127.0.0.1").password(), *s.password());
    ASSERT_GT(s.port(), 0);
    EXPECT_EQ(s.getHookURL(),
              "http://pwk:" + *s.password() + "@127.0.0.1:" + std::to_string(s.port()) + "/events");
    // The URL is usable before start: connections wait in the backlog.
    s.start();
    try {
        s.start();
        ADD_FAILURE() << "started twice";
    } catch (const HookError& e) {
        EXPECT_STREQ(e.what(), "Server already running");
    }
    s.stop();
    s.stop();
    HookServer given("127.0.0.1", 0, "/e", "pwk-gui", "secret");
    EXPECT_EQ(given.getHookURL(),
              "http://pwk-gui:secret@127.0.0.1:" + std::to_string(given.port()) + "/e");
}

TEST(HookServerTest, ChecksInOrderAndClearErrors) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
    HookServer s("127.0.0.1", 0, "/events", "pwk", std::nullopt,
                 [&](const std::string& event, const Dict& data) -> std::optional<Dict> {
                     std::lock_guard lock(mutex);
                     seen.emplace_back(event, toJson(Value(data), JSON_SPACED_ASCII));
                     if (event == "/fail") throw RuntimeError("no luck");
                     if (event == "/answer") return Dict{{"routes", Value(List{})}, {"n", 1}};
                     return std::nullopt;
                 });
    s.start();
    const std::string ok = R"({"event":"/x","data":{"a":1}})";
    struct Case {
        std::string what, options, target;
        std::optional<std::string> body;
        std::string status, bodyPrefix;
    };
    const std::vector<Case> cases{
        {"good", auth(s), "/events", ok, "200", R"({"status": "ok"})"},
        {"callback map", auth(s), "/events", R"({"event":"/answer"})", "200",
         R"({"routes": [], "n": 1})"},
        {"callback fails", auth(s), "/events", R"({"event":"/fail"})", "500",
         R"({"error": "Handler error: no luck"})"},
        {"wrong password", "-u pwk:wrong", "/events", ok, "401", "<h1>401 Unauthorized</h1>"},
        {"no credentials", "", "/events", ok, "401", "<h1>401"},
        {"other path", auth(s), "/other", ok, "404", ""},
        {"path with query", auth(s), "/events?x=1", ok, "404", ""},
        {"empty body", auth(s), "/events", "", "400", R"({"error": "Empty request body"})"},
        {"no event", auth(s), "/events", "{}", "400", R"({"error": "Missing event field"})"},
        {"not JSON", auth(s), "/events", "nope", "400", R"({"error": "Invalid JSON: )"},
        {"not UTF-8", auth(s), "/events", "{\"event\": \"\xff\"}", "400",
         R"({"error": "Invalid JSON: )"},
        {"not an object", auth(s), "/events", "[1, 2]", "400",
         R"({"error": "Event must be a JSON object"})"},
        {"data not an object", auth(s), "/events", R"({"event": "/x", "data": 3})", "400",
         R"({"error": "Event data must be a JSON object"})"},
        {"too deep", auth(s), "/events", std::string(100000, '['), "400",
         R"({"error": "Invalid JSON: nested deeper than 512 levels"})"},
        {"other method", "-X GET", "/events", std::nullopt, "501", "<!DOCTYPE HTML>"},
        {"big event", auth(s), "/events",
         R"({"event": "/big", "data": {"pad": ")" + std::string(2 * 1024 * 1024, 'x') + "\"}}",
         "200", R"({"status": "ok"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = curl(s, c.options, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        EXPECT_TRUE(r.body.starts_with(c.bodyPrefix)) << r.body;
        if (c.status == "401") {
            EXPECT_NE(r.head.find("WWW-Authenticate: Basic realm=\"Hook Server\"\r\n"),
                      std::string::npos)
                << r.head;
        }
        if (c.status == "404") {
            EXPECT_EQ(r.body, "");
        }
        if (c.status != "401" && c.status != "404" && c.status != "501") {
            EXPECT_NE(r.head.find("Content-Type: application/json\r\n"), std::string::npos);
        }
    }
    std::lock_guard lock(mutex);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"/x", R"({"a": 1})"}));
    EXPECT_EQ(seen.back().first, "/big");
    EXPECT_EQ(seen.size(), 4u) << "a refused request reached the callback";
}

TEST(HookServerTest, EmptyPathAcceptsEveryTargetAndOversizeIsRefused) {
    std::atomic<int> calls{0};
    HookServer s("127.0.0.1", 0, "", "pwk", "pw",
                 [&](const std::string&, const Dict&) -> std::optional<Dict> {
                     ++calls;
                     return std::nullopt;
                 });
    s.start();
    EXPECT_EQ(curl(s, "-u pwk:pw", "/anything?x=1", R"({"event": "/x"})").status, "200");
    EXPECT_EQ(calls.load(), 1);
    // A declared length past the limit is answered before any body is read.
    RawClient c(s.port());
    c.send("POST /events HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(HookServer::BODY_LIMIT + 1) + "\r\n\r\n");
    std::string reply = c.readAll(std::chrono::milliseconds(5000));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
    EXPECT_NE(reply.find(R"({"error": "Request body too large"})"), std::string::npos) << reply;
}

TEST(HookServerTest, StopIsNotHeldUpByIdleClientsAndCallbackIsNotCalledAfter) {
    std::atomic<int> calls{0};
    auto s =
        std::make_unique<HookServer>("127.0.0.1", 0, "/events", "pwk", "pw",
                                     [&](const std::string&, const Dict&) -> std::optional<Dict> {
                                         ++calls;
                                         return std::nullopt;
                                     });
    s->start();
    HookClient client(s->getHookURL());
    client.sendEvent("/one", {});
    EXPECT_EQ(calls.load(), 1);
    // One connection sends nothing, another keeps its socket after a reply.
    RawClient idle(s->port());
    RawClient kept(s->port());
    kept.send("POST /events HTTP/1.1\r\nHost: x\r\nAuthorization: Basic cHdrOnB3\r\n"
              "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"event\": \"/k\"}");
    std::string reply = kept.readAll(std::chrono::milliseconds(5000));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_TRUE(kept.closedWithin(std::chrono::milliseconds(2000))) << "connection kept open";
    s->stop();
    EXPECT_FALSE(s->running());
    EXPECT_EQ(calls.load(), 2);
    s.reset();
}

} // namespace
} // namespace pwk
