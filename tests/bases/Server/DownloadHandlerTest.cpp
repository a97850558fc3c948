/*
 * Tests the HTTP request handling first through static parsing rules and then through a live
 * server on a local port. In the server tests a probe handler replaces some routes with ones that
 * echo what the handler parsed, so a reply body shows the range, query or JSON keys that reached
 * the route. A raw socket client sends exact request bytes and can pipeline several requests on
 * one connection, which is how per-connection state is told apart from per-request state. curl,
 * wget and Python's urllib are run where the behaviour of a real client matters. An event log
 * counts what the server published meanwhile.
 */
#include "bases/Server/DownloadHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "bases/Kernel/Logging.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;
using testing::bodyOf;
using testing::EventLog;
using testing::FixedReader;
using testing::headerNames;
using testing::headerValue;
using testing::RawClient;
using testing::runCommand;
using testing::RunningServer;

// Must be a string that no reply would contain by chance, because the routing test searches whole
// replies for it.
const std::string UID = "s3cr3tUid";

// Stands in for the route families that come with later features.
class ProbeHandler : public DownloadHandler {
public:
    using DownloadHandler::DownloadHandler;
    // Assigning to a map entry replaces the route of that path for this handler. The lambdas
    // capture the handler itself, so they read the state of the request being served at the moment
    // they run.
    void _setupConnection() override {
        getPathMap["/download"] = [this](const Query& q) {
            std::string text = "DL";
            // Echoes the parsed range: "bytes=100-" gives "DL 100-", with nothing after the dash
            // when the end is open.
            if (range)
                text += " " + std::to_string(range->start) + "-" +
                        (range->end ? std::to_string(*range->end) : "");
            // A missing Range header and one that failed to parse both leave the range empty; only
            // the presence flag tells them apart. "bytes=5-2" therefore gives "DL invalid" and no
            // header gives "DL".
            if (rangeHeaderPresent && !range) text += " invalid";
            if (auto v = queryValue(q, "v")) text += " v=" + *v;
            _sendBytes(text);
        };
        // The length is stated by hand because the reply carries no body; 10 is also the default
        // content size of ServerUnderTest.
        headPathMap["/download"] = [this] { sendReply(200, "", {{"Content-Length", "10"}}, ""); };
        getPathMap["/checksum"] = [this](const Query&) {
            _sendBytes("{\"a\":1}", "application/json");
        };
        // The line break in the message would start a new header if the text were ever copied into
        // the reply head.
        postPathMap["/fail"] = [](const Dict&) { throw RuntimeError("x\r\nSet-Cookie: a=b"); };
        // Returns the keys in the order the dictionary yields them, which lets a test see that the
        // order of the JSON text is kept.
        postPathMap["/keys"] = [this](const Dict& data) {
            std::string keys;
            for (const auto& [k, v] : data)
                keys += k + ";";
            _sendBytes(keys);
        };
    }
};

// A running server over fixed content, together with a log of its events. Port 0 lets the system
// pick a free port, so tests don't compete for one. Passing no size stands for content whose
// length is unknown, and probe = false hands the server an empty factory instead of ProbeHandler.
struct ServerUnderTest {
    explicit ServerUnderTest(ServerConfig config = {}, bool probe = true,
                             std::optional<std::uint64_t> size = 10)
        : events({&PWKEvent::serverEndpointsRegister, &PWKEvent::authRequired,
                  &PWKEvent::authFailed, &PWKEvent::authSuccess, &PWKEvent::serverShutdown}),
          running(createServer(std::make_shared<FixedReader>("my file ü.bin", size), 0, UID,
                               "example.test",
                               probe ? DownloadHandlerFactory([](Server& s) {
                                   return std::make_unique<ProbeHandler>(s);
                               })
                                     : DownloadHandlerFactory(),
                               {}, config)) {}
    // Opens a new connection for each call, so every call also gets its own handler state and
    // download id. Each header line in extra must end with its own CRLF, because the blank line
    // that closes the head is appended directly after it.
    std::string get(const std::string& target, const std::string& extra = "") {
        RawClient c(running.port());
        c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
        return c.readReply();
    }
    // Declared before the server, so it is constructed first and destroyed last, and events from
    // server start and shutdown fall within its lifetime.
    EventLog events;
    RunningServer running;
};

// Without a CRLF, find gives npos and the whole string is returned, so an empty reply shows up as
// an empty status line in a failed comparison.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(DownloadHandlerRules, LandingTargetsByUserAgent) {
    struct Case {
        std::optional<std::string> ua;
        std::string target;
    };
    // A Mozilla prefix doesn't decide the matter: the PowerShell agent has one and still goes
    // straight to the content. Two rules need a pair of words: Line/ counts with IAB, and
    // MQQBrowser counts with QQ/. A request with no agent at all is treated as a command-line
    // client.
    const std::vector<Case> cases = {
        {std::nullopt, "/download"},
        {"curl/7.88.1", "/download"},
        {"Wget/1.21.3", "/download"},
        {"Mozilla/5.0 (Windows NT; Windows NT 10.0; en-US) WindowsPowerShell/5.1", "/download"},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
         "/static/index.html"},
        {"WhatsApp/2.23.20.0", "/static/index.html"},
        {"facebookexternalhit/1.1", "/static/index.html"},
        {"Mozilla/5.0 Line/13.1.0 IAB", "/static/index.html"},
        // "line/" makes the in-app browser only with "iab"; no browser word either: no browser.
        {"something Line/13.1.0", "/download"},
        {"MQQBrowser/10 QQ/8", "/static/index.html"},
        {"MQQBrowser/10", "/download"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.ua.value_or("<none>"));
        EXPECT_EQ(DownloadHandler::landingTarget(tc.ua), tc.target);
    }
}

TEST(DownloadHandlerRules, RangeHeaderForms) {
    using R = DownloadHandler::Range;
    struct Case {
        std::string value;
        std::optional<R> range;
    };
    // The pattern is anchored at the end only, so a prefix before "bytes=" passes while a trailing
    // space fails. A list such as "0-1,5-9" fails because "5-9" doesn't directly follow "bytes=".
    // Suffix ranges and reversed bounds are refused too, and twenty nines exceed the largest
    // 64-bit value, so that number is refused instead of wrapping round.
    const std::vector<Case> cases = {
        {"bytes=0-0", R{0, 0}},
        {"bytes=100-", R{100, std::nullopt}},
        {"bytes=5-9", R{5, 9}},
        {"xbytes=7-", R{7, std::nullopt}}, // only the end of the value counts
        {"bytes=5-2", std::nullopt},
        {"bytes=0-1,5-9", std::nullopt},
        {"bytes=-500", std::nullopt},
        {"bytes=1-2 ", std::nullopt},
        {"bytes=\xd9\xa1-", std::nullopt}, // Arabic-Indic digit: not ASCII
        {"bytes=99999999999999999999-", std::nullopt},
        {"items=0-1", std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.value);
        EXPECT_EQ(DownloadHandler::parseRange(tc.value), tc.range);
    }
}

TEST(DownloadHandlerRules, QueryBooleansAndQuoting) {
    // One string covers the decoding rules: repeated names collect their values in order, plus
    // means space, and names with an empty or missing value are dropped. A broken escape such as
    // %zz stays as written, while %ff decodes to a byte that isn't valid UTF-8 and becomes U+FFFD.
    // Only & separates pairs, so ";h=1" stays in the value of g.
    auto q = DownloadHandler::parseQuery("a=1&b=x+y&a=2&c=&d&e=%zz&f=%ff&g=%C3%BC;h=1");
    EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(q["b"], (std::vector<std::string>{"x y"}));
    // Absence is checked with count because the index operator would insert the missing name.
    EXPECT_EQ(q.count("c"), 0u);
    EXPECT_EQ(q.count("d"), 0u);
    EXPECT_EQ(q["e"], (std::vector<std::string>{"%zz"}));
    EXPECT_EQ(q["f"], (std::vector<std::string>{"\xef\xbf\xbd"}));
    EXPECT_EQ(q["g"], (std::vector<std::string>{"\xc3\xbc;h=1"}));

    using P = std::optional<bool>;
    // There are three outcomes: true, false, and no value for a word that isn't recognised. A
    // missing or empty parameter counts as false, not as unrecognised, and letter case is ignored.
    const std::vector<std::pair<std::optional<std::string>, P>> words = {
        {std::nullopt, false}, {"", false},   {"TRUE", true},         {"1", true},
        {"On", true},          {"yes", true}, {"False", false},       {"0", false},
        {"off", false},        {"NO", false}, {"maybe", std::nullopt}};
    for (const auto& [in, out] : words)
        EXPECT_EQ(DownloadHandler::parseURLBooleanParam(in), out);

    // The slash is kept so that a path stays a path, and ü becomes two escapes because it is two
    // bytes in UTF-8.
    EXPECT_EQ(DownloadHandler::quote("a b/ü~_.-!"), "a%20b/%C3%BC~_.-%21");
}

TEST(DownloadHandlerServer, RoutesOnlyUnderTheIdentifier) {
    ServerUnderTest s;
    struct Case {
        std::string target;
        std::string status;
        std::string body;
    };
    // Without the identifier, a known protected path gives 403 and an unknown one 404, while
    // /checksum answers either way. The identifier has to end at a slash or at the end of the
    // path, so running it together with "download" is simply an unknown path.
    const std::vector<Case> cases = {
        {"/" + UID, "HTTP/1.1 200 OK", "DL"}, // curl-less raw client: no UA
        {"/" + UID + "/", "HTTP/1.1 200 OK", "DL"},
        {"/" + UID + "/download", "HTTP/1.1 200 OK", "DL"},
        {"/" + UID + "/download?v=a%20b", "HTTP/1.1 200 OK", "DL v=a b"},
        {"/download", "HTTP/1.1 403 Forbidden", ""},
        {"/", "HTTP/1.1 403 Forbidden", ""},
        {"/static/index.html", "HTTP/1.1 403 Forbidden", ""},
        {"/offer", "HTTP/1.1 403 Forbidden", ""},
        {"/" + UID + "download", "HTTP/1.1 404 Not Found", "404"},
        {"/checksum", "HTTP/1.1 200 OK", "{\"a\":1}"},
        {"/" + UID + "/checksum", "HTTP/1.1 200 OK", "{\"a\":1}"},
        {"/nothing", "HTTP/1.1 404 Not Found", "404"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        std::string reply = s.get(tc.target);
        EXPECT_EQ(statusLine(reply), tc.status);
        EXPECT_EQ(bodyOf(reply), tc.body);
        // headerValue reports a missing header as "<absent>", so this asserts presence without
        // knowing the value.
        EXPECT_NE(headerValue(reply, "PWK-DownloadId"), "<absent>");
        EXPECT_EQ(headerValue(reply, "PWK-Mode"), "P2P");
        EXPECT_EQ(reply.find(UID), std::string::npos) << "the identifier leaked";
    }
    // HEAD on the signalling routes is refused; HEAD of a GET route has its head only.
    RawClient c(s.running.port());
    // Both requests go out in one write. The true passed to readReply says that no body follows
    // the head, whatever Content-Length announces.
    c.send("HEAD /" + UID + "/offer HTTP/1.1\r\nHost: t\r\n\r\nHEAD /" + UID + "/checksum HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(statusLine(c.readReply(true)), "HTTP/1.1 403 Forbidden");
    std::string head = c.readReply(true);
    EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
    // The length the GET would have had: {"a":1} is 7 bytes.
    EXPECT_EQ(headerValue(head, "Content-Length"), "7");
    // Uses the same connection on purpose: body bytes wrongly sent after a HEAD would be read here
    // as the start of this reply.
    c.send("GET /" + UID + "/checksum HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(bodyOf(c.readReply()), "{\"a\":1}"); // nothing of a body was left behind
}

TEST(DownloadHandlerServer, ReplyHeadersInOrder) {
    ServerUnderTest s;
    std::string reply = s.get("/" + UID + "/checksum");
    // The whole list is compared, so a header that is added, dropped, renamed or moved fails the
    // test.
    EXPECT_EQ(
        headerNames(reply),
        (std::vector<std::string>{"Date", "Content-Type", "Content-Length", "Server",
                                  "Last-Modified", "Accept-Ranges", "ETag", "PWK-Server",
                                  "PWK-FileName", "PWK-FileSize", "PWK-Mode", "PWK-DownloadId"}));
    // These two headers use a plain "YYYY-MM-DD hh:mm:ss" form, not the HTTP date form with a GMT
    // suffix.
    std::regex local(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(headerValue(reply, "Date"), local));
    EXPECT_TRUE(std::regex_match(headerValue(reply, "Last-Modified"), local));
    EXPECT_EQ(headerValue(reply, "Server"), "PWK Server/" + publicVersion());
    EXPECT_EQ(headerValue(reply, "PWK-Server"), publicVersion());
    EXPECT_EQ(headerValue(reply, "PWK-FileName"), "my%20file%20%C3%BC.bin");
    EXPECT_EQ(headerValue(reply, "PWK-FileSize"), "10");
    std::string etag = headerValue(reply, "ETag");
    // The value is bare, without the quotes that HTTP puts round an entity tag, so clients see
    // exactly 36 characters of hex digits and hyphens.
    EXPECT_TRUE(std::regex_match(etag, std::regex("[0-9a-f-]{36}")));
    EXPECT_EQ(headerValue(s.get("/checksum"), "ETag"), etag); // one per process
}

TEST(DownloadHandlerServer, UnknownSizeAndModeHeaders) {
    registerCryptoBackends();
    ServerConfig config;
    config.defaultWebRTC = false;
    config.e2eeEnabled = true;
    // With no size there is nothing to resume against: the size is reported as -1, and both
    // Accept-Ranges and ETag are left out. The mode header is built from the two settings above,
    // where the default configuration gives "P2P".
    ServerUnderTest s(config, true, std::nullopt);
    std::string reply = s.get("/" + UID + "/checksum");
    EXPECT_EQ(headerValue(reply, "PWK-FileSize"), "-1");
    EXPECT_EQ(headerValue(reply, "Accept-Ranges"), "<absent>");
    EXPECT_EQ(headerValue(reply, "ETag"), "<absent>");
    EXPECT_EQ(headerValue(reply, "PWK-Mode"), "HTTP+E2EE");
}

TEST(DownloadHandlerServer, KeepAliveSharesTheDownloadIdAndRecomputesTheRange) {
    ServerUnderTest s;
    RawClient c(s.running.port());
    // Three requests are pipelined on one connection and so served with the same handler state.
    // The range of the first must be cleared before the second, or the second would answer "DL
    // 100-" as well.
    c.send("GET /" + UID +
           "/download HTTP/1.1\r\nHost: t\r\nRange: bytes=100-\r\n\r\n"
           "GET /" +
           UID +
           "/download HTTP/1.1\r\nHost: t\r\n\r\n"
           "GET /" +
           UID + "/download HTTP/1.1\r\nHost: t\r\nRange: bytes=5-2\r\n\r\n");
    std::string first = c.readReply(), second = c.readReply(), third = c.readReply();
    EXPECT_EQ(bodyOf(first), "DL 100-");
    EXPECT_EQ(bodyOf(second), "DL");
    EXPECT_EQ(bodyOf(third), "DL invalid");
    EXPECT_EQ(headerValue(first, "PWK-DownloadId"), headerValue(second, "PWK-DownloadId"));
    // The id belongs to the connection: get opens another one and must receive a different id.
    EXPECT_NE(headerValue(first, "PWK-DownloadId"),
              headerValue(s.get("/checksum"), "PWK-DownloadId"));

    // curl: two URLs on one connection.
    std::string out = runCommand("curl -sS -v -r 100- " + s.running.url("/" + UID + "/download") +
                                 " --next " + s.running.url("/" + UID + "/download") + " 2>&1");
    // Relies on the wording of curl's verbose output; it proves that the second transfer really
    // ran on the first connection.
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    // --next resets curl's options, so the range applies to the first URL only, and the two bodies
    // are printed back to back.
    EXPECT_EQ(runCommand("curl -sS -r 100- " + s.running.url("/" + UID + "/download") + " --next " +
                         s.running.url("/" + UID + "/download")),
              "DL 100-DL");
}

TEST(DownloadHandlerServer, BasicAuthenticationChallengeAndAccess) {
    ServerConfig config;
    config.authUser = "user";
    // The colon in the password checks that the credentials are split at the first colon only.
    config.authPassword = "pa:ss";
    ServerUnderTest s(config);
    std::string reply = s.get("/" + UID + "/download");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 401 Unauthorized");
    // The challenge lacks PWK-FileName and PWK-FileSize, which ordinary replies carry, so nothing
    // about the content is told before the login.
    EXPECT_EQ(headerNames(reply), (std::vector<std::string>{
                                      "Date", "WWW-Authenticate", "Content-type", "Content-Length",
                                      "Server", "Last-Modified", "Accept-Ranges", "ETag",
                                      "PWK-Server", "PWK-Mode", "PWK-DownloadId"}));
    EXPECT_EQ(headerValue(reply, "WWW-Authenticate"),
              "Basic realm=\"Parcelwick Protected Resource\"");
    EXPECT_EQ(headerValue(reply, "Content-Length"), "80");
    EXPECT_EQ(reply.find("my%20file"), std::string::npos);

    std::string url = s.running.url("/" + UID + "/download");
    EXPECT_EQ(runCommand("curl -sS -u 'user:pa:ss' " + url), "DL");
    EXPECT_EQ(runCommand("curl -sS -o /dev/null -w '%{http_code}' -u 'user:wrong' " + url), "401");
    // The header is written by hand to give the scheme word in lower case, which is refused.
    EXPECT_EQ(runCommand("curl -sS -o /dev/null -w '%{http_code}' -H 'Authorization: basic "
                         "dXNlcjpwYTpzcw==' " +
                         url),
              "401");
    // wget sends credentials only after a challenge, so this proves the challenge syntax.
    EXPECT_EQ(runCommand("wget -q -O - --user=user --password='pa:ss' " + url), "DL");
    // A realm-bound password manager only answers a correctly quoted realm.
    std::string py = "import urllib.request as u; m=u.HTTPPasswordMgr(); "
                     "m.add_password('Parcelwick Protected Resource', '" +
                     s.running.url() +
                     "', 'user', 'pa:ss'); o=u.build_opener(u.HTTPBasicAuthHandler(m)); "
                     "print(o.open('" +
                     url + "').read().decode())";
    // The line break comes from Python's print; the body itself is still "DL".
    EXPECT_EQ(runCommand("python3 -c \"" + py + "\""), "DL\n");
    // One success each for curl, wget and Python. These are lower bounds because a client may send
    // more than one request to fetch a URL.
    EXPECT_GE(s.events.count("/auth/success"), 3u);
    EXPECT_GE(s.events.count("/auth/fail"), 1u);
}

// The route throws an error whose text contains a line break and a header. The client must get
// only the generic 500 page on a connection that is then closed.
TEST(DownloadHandlerServer, FailureTextStaysOnTheSendersSide) {
    ServerUnderTest s;
    RawClient c(s.running.port());
    c.send("POST /" + UID + "/fail HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    std::string reply = c.readAll();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(headerValue(reply, "Connection"), "close");
    EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos) << reply; // neither head nor page
    EXPECT_NE(bodyOf(reply).find("Internal Server Error"), std::string::npos);
}

TEST(DownloadHandlerServer, DeeplyNestedBodiesAreRefusedAndTheShareGoesOn) {
    ServerUnderTest s;
    // Wraps a number in the given count of arrays: depth 3 gives [[[1]]].
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + "1" + std::string(depth, ']');
    };
    const std::string deep = "{\"a\":" + nested(50000) + "}"; // 100 KB, under the body cap
    // Covers built-in routes as well as the probe's own, each on a new connection, to show that
    // the depth limit applies whichever route is addressed.
    for (const char* route : {"/auth", "/complete", "/e2ee/init", "/email/request", "/keys"}) {
        RawClient c(s.running.port());
        c.send("POST /" + UID + route +
               " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep);
        EXPECT_EQ(statusLine(c.readReply()), "HTTP/1.1 400 Bad Request") << route;
    }
    // 64 levels, the object itself included, are still a body.
    const std::string deepest = "{\"a\":" + nested(63) + "}";
    RawClient c(s.running.port());
    c.send("POST /" + UID + "/keys HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(deepest.size()) +
           "\r\n\r\n" + deepest);
    EXPECT_EQ(bodyOf(c.readReply()), "a;");
    // 64 arrays inside the object make 65 levels, one more than is accepted.
    const std::string tooDeep = "{\"a\":" + nested(64) + "}";
    c.send("POST /" + UID + "/keys HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(tooDeep.size()) +
           "\r\n\r\n" + tooDeep);
    EXPECT_EQ(statusLine(c.readReply()), "HTTP/1.1 400 Bad Request");
    // An ordinary 404 on a new connection shows that the server is still serving after all the
    // refused bodies.
    EXPECT_EQ(statusLine(s.get("/" + UID + "/nothing")), "HTTP/1.1 404 Not Found");
}

TEST(DownloadHandlerServer, PostBodies) {
    ServerUnderTest s;
    {
        RawClient c(s.running.port());
        // The keys are deliberately not in alphabetical order, so "b;a;" proves that the order of
        // the text survives parsing.
        c.send("POST /" + UID + "/keys HTTP/1.1\r\nHost: t\r\nContent-Length: 13\r\n\r\n{\"b\":1,\"a\":2}");
        EXPECT_EQ(bodyOf(c.readReply()), "b;a;");
        c.send("POST /" + UID + "/keys HTTP/1.1\r\nHost: t\r\n\r\n"); // empty body: empty object
        EXPECT_EQ(statusLine(c.readReply()), "HTTP/1.1 200 OK");
        // Valid JSON, but an array where the routes expect an object. It is answered with a 500,
        // unlike text that doesn't parse at all, which gets no reply.
        c.send("POST /" + UID + "/keys HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\n[1]");
        EXPECT_EQ(statusLine(c.readReply()), "HTTP/1.1 500 Internal Server Error");
    }
    {
        RawClient c(s.running.port());
        // Four bytes that aren't JSON: the connection is closed without a single byte of reply, so
        // the next case needs a new client.
        c.send("POST /" + UID + "/keys HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n{bad");
        EXPECT_EQ(c.readAll(), "");
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        RawClient c(s.running.port());
        c.send("POST /" + UID + "/none HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}");
        std::string reply = c.readReply();
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 404 Not Found");
        EXPECT_EQ(bodyOf(reply), "404");
    }
    std::string big = ::testing::TempDir() + "/pwk_2mib.bin";
    { std::ofstream(big) << std::string(2 * 1024 * 1024, 'x'); }
    std::string code = runCommand("curl -sS -o /dev/null -w '%{http_code}' --data-binary @" + big +
                                  " " + s.running.url("/" + UID + "/keys"));
    EXPECT_EQ(code, "413");
    std::filesystem::remove(big);
    RawClient c(s.running.port());
    // Announces ten billion bytes and sends none. The refusal has to come from the header alone; a
    // server that first waited for the body would leave this test hanging.
    c.send("POST /" + UID + "/keys HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000000\r\n\r\n");
    std::string reply = c.readAll();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(headerValue(reply, "Connection"), "close");
    EXPECT_NE(headerValue(reply, "PWK-DownloadId"), "<absent>");
}

// A subclass that takes the content route away leaves the landing without a target.
class NoDownloadRouteHandler : public DownloadHandler {
public:
    using DownloadHandler::DownloadHandler;
    // Erasing works here because the built-in routes are already in the map when this hook runs.
    void _setupConnection() override { getPathMap.erase("/download"); }
};

// The raw client sends no User-Agent, so the landing picks /download, which this handler has
// removed. The result is a 500 with an explanation, not a 404.
TEST(DownloadHandlerServer, LandingWithoutTargetRoute) {
    RunningServer running(
        createServer(std::make_shared<FixedReader>("f.bin", 10), 0, UID, "example.test",
                     [](Server& s) { return std::make_unique<NoDownloadRouteHandler>(s); }));
    RawClient c(running.port());
    c.send("GET /" + UID + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = c.readReply();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(bodyOf(reply).find("Redirect handler not found"), std::string::npos);
}

TEST(DownloadHandlerServer, EndpointRegistrationAddsButNeverReplaces) {
    loadKernel();
    // Tries all three kinds of change to the route map: adding paths, replacing /checksum and
    // removing "/". Only the additions may take effect, so the checks below expect the original
    // answers from the other two.
    auto observer = makeObserver([](const Payload& p) {
        Dict& get = p.at("getPathMap").asDict();
        get.set("/receipt/confirm",
                Value::object(DownloadHandler::GetRoute(
                    [](const DownloadHandler::Query&) { throw RuntimeError("unused"); })));
        // The event fires for each connection with that connection's handler, and the added routes
        // must reply through that one, so they capture this pointer and not a shared one.
        DownloadHandler* handler = *p.at("handler").objectAs<DownloadHandler*>();
        get.set("/extra",
                Value::object(DownloadHandler::GetRoute(
                    [handler](const DownloadHandler::Query&) { handler->_sendBytes("extra"); })));
        get.set("/checksum",
                Value::object(DownloadHandler::GetRoute([handler](const DownloadHandler::Query&) {
                    handler->_sendBytes("replaced");
                })));
        get.erase("/");
    });
    // Subscribed before the server exists, so that even the first connection is seen.
    PWKEvent::serverEndpointsRegister.subscribe(observer);
    {
        ServerUnderTest s;
        EXPECT_EQ(bodyOf(s.get("/" + UID + "/extra")), "extra");
        EXPECT_EQ(bodyOf(s.get("/" + UID + "/checksum")), "{\"a\":1}");
        EXPECT_EQ(bodyOf(s.get("/" + UID + "/")), "DL");
        RawClient c(s.running.port());
        // Two requests on one connection must add only one registration. With the three get calls
        // before, that makes four events for five requests.
        c.send("GET /extra HTTP/1.1\r\nHost: t\r\n\r\nGET /extra HTTP/1.1\r\nHost: t\r\n\r\n");
        c.readReply();
        c.readReply();
        // Once per connection: four connections so far.
        EXPECT_EQ(s.events.count("/server/endpoints/create"), 4u);
    }
    // The observer is registered for the whole process, so leaving it in place would add these
    // routes in later tests as well. The checks above use EXPECT, which doesn't return early, so a
    // failed one still reaches this line.
    PWKEvent::serverEndpointsRegister.unsubscribe(observer);
}

TEST(DownloadHandlerServer, StaticFilesStayInsideTheStaticFolder) {
    namespace fs = std::filesystem;
    // The process id keeps parallel runs apart, and the removal below clears what an earlier run
    // with the same id may have left.
    fs::path base = fs::path(::testing::TempDir()) / ("pwk_static_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "static" / "js");
    fs::create_directories(base / "static" / "list");
    std::ofstream(base / "static" / "js" / "a.js") << "let a = 1;";
    std::ofstream(base / "static" / "index.html") << "<p>{{ page }}</p>";
    std::ofstream(base / "secret.txt") << "secret";
    std::ofstream(base / "static" / "list" / "<b>.txt") << "x";
    fs::create_directories(base / "static" / "page");
    std::ofstream(base / "static" / "page" / "index.html") << "<p>page</p>";
    // A link that lies inside the static folder but points outside it: checking the path text
    // alone would let it through.
    fs::create_symlink(base / "secret.txt", base / "static" / "out.txt");

    ServerUnderTest s;
    s.running.server->setStaticRoot(base / "static");
    std::string js = s.get("/" + UID + "/static/js/a.js");
    EXPECT_EQ(statusLine(js), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(js), "let a = 1;");
    EXPECT_EQ(headerValue(js, "Content-type"), "text/javascript");
    auto names = headerNames(js);
    // The file's own modification time comes in addition to the header that ordinary replies
    // carry. headerValue returns the one in GMT form.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Last-Modified"), 2);
    EXPECT_NE(headerValue(js, "Last-Modified").find("GMT"), std::string::npos);
    // Static files answer without the identifier too; the index page is the exception and gives
    // 403 there.
    EXPECT_EQ(bodyOf(s.get("/static/js/a.js")), "let a = 1;");

    // Covers climbing out with plain dots, escaped dots and an escaped slash, then the link, a
    // file treated as a folder, a missing file and a path outside /static.
    for (const char* bad :
         {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt",
          "/static/out.txt", "/static/js/a.js/", "/static/nothere.js", "/elsewhere.txt"}) {
        SCOPED_TRACE(bad);
        std::string reply = s.get("/" + UID + std::string(bad));
        EXPECT_EQ(statusLine(reply).substr(0, 12), "HTTP/1.1 404");
        // The word occurs both in the file's content and in some of the requested paths, so the
        // 404 page may not repeat the path either.
        EXPECT_EQ(reply.find("secret"), std::string::npos);
    }
    // Without --path-as-is curl would resolve the dots itself and the server would never see them.
    std::string asIs = runCommand("curl -sS --path-as-is -o /dev/null -w '%{http_code}' " +
                                  s.running.url("/static/../../etc/passwd"));
    EXPECT_EQ(asIs, "404");

    std::string listing = s.get("/" + UID + "/static/list/");
    // File names go into the listing as HTML text, so markup in a name has to be escaped.
    EXPECT_NE(bodyOf(listing).find("&lt;b&gt;.txt"), std::string::npos);
    EXPECT_EQ(bodyOf(listing).find("<b>"), std::string::npos);
    // A folder without its final slash is redirected, because relative links in the listing would
    // otherwise resolve against the parent.
    EXPECT_EQ(statusLine(s.get("/" + UID + "/static/list")), "HTTP/1.1 301 Moved Permanently");
    // A folder with an index file answers with that file, not a listing.
    std::string page = s.get("/" + UID + "/static/page/");
    EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(page), "<p>page</p>");
    EXPECT_EQ(headerValue(page, "Content-type"), "text/html");
    EXPECT_EQ(statusLine(s.get("/" + UID + "/static/page/index.html/")).substr(0, 12),
              "HTTP/1.1 404");

    // The page template answers HEAD with its own size, with the identifier only.
    RawClient c(s.running.port());
    c.send("HEAD /" + UID + "/static/index.html HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string head = c.readReply(true);
    EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
    // The size of the template as stored: "<p>", the 10-character placeholder and "</p>" make 3 +
    // 10 + 4 = 17.
    EXPECT_EQ(headerValue(head, "Content-Length"), "17");
    fs::remove_all(base);
}

} // namespace
} // namespace pwk
