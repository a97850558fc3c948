// The service API client against the loopback stand-in: the base URL, URLs, the GET cache, the
// forgery-token form post, device-signed requests, error mapping and what never reaches a log.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "addons/API/APIAddon.h"
#include "addons/API/APICache.h"
#include "addons/API/APIServer.h"
#include "addons/API/DefaultAPIHandler.h"
#include "addons/API/DeviceAPIHandler.h"
#include "addons/API/ServiceStandin.h"
#include "bases/Kernel/Errors.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/Types.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/CryptoInterface.h"
#include "fixtures/CaptureLog.h"
#include "support/ClosedServicePort.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ServiceStandin;

// The namespace key is present but null, which differs from leaving it out: `get("tunnel/token")`
// goes to `/api/tunnel/token`, while the same call with these options would have no `/api` prefix.
// The `/version` and `/form/...` requests below need this.
const Dict NO_NAMESPACE{{"namespace", Value()}};

// Reads the bytes as they are, without newline conversion. A file that can't be opened gives an
// empty string, so a missing cache entry shows up as a failed parse or comparison in the caller.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What python3 names the cache file of `url` with `params` (a JSON object), and so what the
// service's other clients share with this one.
std::string pythonCacheName(const std::string& url, const std::string& paramsJson) {
    // Python computes the name on its own, so the C++ naming isn't checked against itself. The key
    // is the URL plus the sorted, encoded parameters: `/api/tunnels?size=5` with b and a gives
    // `...?size=5&a=~x&b=two+words`. Eight digest bytes make 16 hex digits before `.json`. Both
    // arguments stand in single shell quotes, so neither may contain a single quote.
    std::string cmd = "python3 -c 'import hashlib,json,sys,urllib.parse as u\n"
                      "url=sys.argv[1]; p=json.loads(sys.argv[2])\n"
                      "key=url+((\"&\" if \"?\" in url else \"?\")+u.urlencode(sorted(p.items()))"
                      " if p else \"\")\n"
                      "print(hashlib.blake2s(key.encode(),digest_size=8).hexdigest()+\".json\")'"
                      " '" +
                      url + "' '" + paramsJson + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {};
    char buf[256] = {0};
    // One line is enough, as the printed name has 21 characters. If python3 prints nothing, fgets
    // returns null and the name stays empty.
    std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
    ::pclose(f);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A header of the stand-in's request line, whatever the letter case it was sent in.
std::string headerOf(const Value& request, const std::string& name) {
    // Returns the first match. An absent header gives the text "(none)", so tests can assert
    // absence with a plain comparison.
    for (const auto& [k, v] : request.asDict().at("headers").asDict())
        if (asciiEqualsIgnoreCase(k, name)) return v.asString();
    return "(none)";
}

// The error_code overload turns a missing folder into an empty list instead of an exception.
// Subfolders are listed too but not entered, so a temporary file left beside a cache entry raises
// the count.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        files.push_back(e.path());
    return files;
}

// ---------------------------------------------------------------------------------------------
// Base URL and URLs

TEST(APIServer, FileshareTestChoosesTheServiceAndTheTokenServerFollowsUnlessSet) {
    // nullopt stands for an unset variable, both before and after the call, which keeps it apart
    // from a variable set to an empty string.
    struct Case {
        std::optional<std::string> fileshareTest;
        std::optional<std::string> tokenServerBefore;
        std::string server;
        std::optional<std::string> tokenServerAfter;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, PUBLIC_SERVICE_URL, std::nullopt},
        {"True", std::nullopt, "http://localhost:8000", "http://localhost:8000"},
        {"True", "http://token.test", "http://localhost:8000", "http://token.test"},
        {"http://127.0.0.1:9/", std::nullopt, "http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"https://staging.test", std::nullopt, "https://staging.test", "https://staging.test"},
        {"yes", std::nullopt, PUBLIC_SERVICE_URL, std::nullopt},
        {"", std::nullopt, PUBLIC_SERVICE_URL, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileshareTest.value_or("(unset)"));
        // Both variables are given for each case because the call under test writes
        // TUNNEL_TOKEN_SERVER_URL itself. A value left over from one case would count as already
        // set in the next.
        ScopedEnv env({{"FILESHARE_TEST", c.fileshareTest},
                       {"TUNNEL_TOKEN_SERVER_URL", c.tokenServerBefore}});
        testing::CaptureLog log("addons.API");
        EXPECT_EQ(settleAPIServer(), c.server);
        const char* after = std::getenv("TUNNEL_TOKEN_SERVER_URL");
        EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, c.tokenServerAfter);
        EXPECT_EQ(log.contains("Set TUNNEL_TOKEN_SERVER_URL as " + c.server),
                  !c.tokenServerBefore && c.server != PUBLIC_SERVICE_URL);
        // The invite address has to follow the service just settled, so a test service never hands
        // out links to the public one.
        EXPECT_EQ(replaceableValue(Replaceable::INVITE_URL), c.server + "/invite");
    }
}

TEST(APIServer, IsDecidedOnceAtLoad) {
    // The token server is given a value here so that loading the service leaves that variable
    // alone.
    ScopedEnv env({{"FILESHARE_TEST", "http://127.0.0.1:7"}, {"TUNNEL_TOKEN_SERVER_URL", "x"}});
    loadAPIServer();
    ScopedEnv later("FILESHARE_TEST", "http://127.0.0.1:8");
    // The environment now names port 8, but a second load must not look again: the address with
    // port 7 stays in force.
    loadAPIServer();
    EXPECT_EQ(apiServer(), "http://127.0.0.1:7");
    EXPECT_EQ(DefaultAPIHandler().getServerURL(), "http://127.0.0.1:7");
    // getServerURL reports the service settled for the process, not the base URL this handler was
    // built with; baseUrl() is the one that returns the latter.
    EXPECT_EQ(DefaultAPIHandler("http://other.test").getServerURL(), "http://127.0.0.1:7");
}

TEST(APIServer, BuildURL) {
    DefaultAPIHandler api("http://svc.test");
    struct Case {
        std::string endpoint;
        std::optional<std::string> ns;
        bool withBase;
        std::string url;
    };
    // With a namespace, one leading slash of the endpoint is absorbed, so `/upload/end` and
    // `upload/end` would meet at `/api/upload/end`, while `//twice` keeps its second slash. A null
    // and an empty namespace both add no prefix, and a query string in the endpoint passes through
    // untouched.
    const std::vector<Case> cases{
        {"/version?format=json", std::nullopt, true, "http://svc.test/version?format=json"},
        {"user/login", "api", false, "/api/user/login"},
        {"/upload/end", "api", false, "/api/upload/end"},
        {"//twice", "api", true, "http://svc.test/api//twice"},
        {"tunnels?size=5", "api", true, "http://svc.test/api/tunnels?size=5"},
        {"user/login", "", true, "http://svc.test/user/login"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api.buildURL(c.endpoint, c.ns, c.withBase), c.url) << c.endpoint;
    // Left out, the namespace defaults to "api" and the base URL is included.
    EXPECT_EQ(api.buildURL("user"), "http://svc.test/api/user");
}

TEST(APIAddon, FactoryMakesTheNamedHandler) {
    // The backends are registered before a key pair is asked for; the generated private key then
    // serves as a valid credential below.
    registerCryptoBackends();
    auto crypto = std::make_shared<CryptoInterface>();
    std::string priv = crypto->generateKeyPair().privateKeyB64;
    // No handler name means the default handler, the same type that the name "default" gives.
    auto plain = createAPIHandler(std::nullopt, Dict{{"baseUrl", Value("http://a.test")}});
    ASSERT_TRUE(dynamic_cast<DefaultAPIHandler*>(plain.get()));
    EXPECT_EQ(dynamic_cast<DefaultAPIHandler*>(plain.get())->baseUrl(), "http://a.test");
    EXPECT_TRUE(dynamic_cast<DefaultAPIHandler*>(createAPIHandler("default", {}).get()));

    // A complete set of credentials. The crypto object travels inside the Value as a shared
    // pointer, so the dictionary, its copies and this test refer to one instance.
    Dict device{{"sessionToken", Value("t")},
                {"deviceId", Value("d")},
                {"privateKey", Value(priv)},
                {"crypto", Value::object(crypto)},
                {"serverTime", Value(1700000000)}};
    EXPECT_TRUE(dynamic_cast<DeviceAPIHandler*>(createAPIHandler("device", device).get()));
    EXPECT_THROW(createAPIHandler("nonsense", {}), KeyError);

    // Each missing credential alone refuses the handler.
    for (const char* missing : {"sessionToken", "deviceId", "privateKey", "crypto", "serverTime"}) {
        // Starts from the complete set and removes one key per round, so the refusal can be due to
        // that key alone. The same message is expected whichever key is absent.
        Dict partial = device;
        partial.erase(missing);
        try {
            createAPIHandler("device", partial);
            ADD_FAILURE() << "accepted without " << missing;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), DeviceAPIHandler::MISSING_CREDENTIALS);
        }
    }
}

TEST(APIClient, FindsTheFirstForgeryToken) {
    struct Case {
        std::string page;
        std::optional<std::string> token;
    };
    // The text up to the opening quote of the value, and each row appends what follows it. In the
    // third row that is `"x" tail"`: since a token needs one character, the first quote is taken
    // into it and the second one ends it, giving `"x`. The single-quoted row shows that the quote
    // style must match exactly.
    const std::string p = "name=\"csrfmiddlewaretoken\" value=\"";
    const std::vector<Case> cases{
        {"<input " + p + "abc\">", "abc"},
        {p + "first\"> " + p + "second\">", "first"},
        {p + "\"x\" tail\"", "\"x"},                   // at least one character
        {p + "broken\nline\"> " + p + "next\">", "next"}, // never across a line
        {p + "unclosed", std::nullopt},
        {"name='csrfmiddlewaretoken' value='x'", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findCSRFToken(c.page), c.token) << c.page;
}

// ---------------------------------------------------------------------------------------------
// Plain requests

TEST(APIClient, PlainRequestsDecodeJSONAndRaiseTheHttpError) {
    ServiceStandin service;
    DefaultAPIHandler api(service.base());
    // A null namespace puts the path directly under the base URL, and the query written into the
    // endpoint is sent along with it.
    Value version = api.get("/version?format=json", {}, NO_NAMESPACE);
    EXPECT_EQ(version.asDict().at("version").asString(), "1.0.0");
    EXPECT_TRUE(api.get("tunnel/token").asDict().at("token").isString());

    service.script({{"path", "/api/broken"}, {"status", 502}, {"json", Dict{{"message", "down"}}}});
    try {
        // The parameter is there to be missing later: the URL and the message expected below are
        // compared whole and end at `/api/broken`, without `?secret=q1`.
        api.get("broken", Value(Dict{{"secret", Value("q1")}}));
        ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status, 502);
        EXPECT_EQ(parseJson(e.body()).asDict().at("message").asString(), "down");
        EXPECT_EQ(e.url(), service.base() + "/api/broken");
        EXPECT_EQ(std::string(e.what()), "HTTP error 502 for " + service.base() + "/api/broken");
    }
    // The plain handler maps nothing, 401 included.
    service.script({{"path", "/api/who"}, {"status", 401}, {"json", Dict{{"message", "no"}}}});
    EXPECT_THROW(api.get("who"), HttpStatusError);

    // Bodies that are not JSON raise the client's decode error, not the parser library's.
    for (const char* body : {"", "<html>oops</html>"}) {
        // One use per script, so the second body is not shadowed by the first. An empty body
        // counts as undecodable too and is not turned into a null value.
        service.script({{"path", "/api/html"}, {"body", body}, {"times", 1}});
        EXPECT_THROW(api.get("html"), ValueError) << body;
    }

    // A service that is not there: the request error, at once.
    DefaultAPIHandler closed(test::closedServiceURL());
    try {
        closed.get("x", Value(Dict{{"token", Value("q2")}}));
        ADD_FAILURE() << "no error";
    } catch (const HttpRequestError& e) {
        // The query was part of the request that failed, yet its value must not appear in the
        // error text, which may end up in a log.
        EXPECT_EQ(std::string(e.what()).find("q2"), std::string::npos) << e.what();
    }
}

// A reply is held whole and parsed, so one that goes on and on fails as a network failure
// does: past the size bound at once, and a slow one at the time bound; a reply within the
// bound is still read.
TEST(APIClient, RepliesAreBoundedInSizeAndTime) {
    ServiceStandin service;
    DefaultAPIHandler api(service.base());
    struct Case {
        const char* name;
        Dict script;
        ScopedEnv::Changes settings;
        Dict options;
    };
    // flood is the reply's size in bytes and drip the seconds per byte, so 1000 bytes at 0.2 s
    // would take 200 s. The third case must stop at the 1 s setting. In the last one the setting
    // of 600 s would let the reply finish, so only the caller's 1 s can end it.
    const std::vector<Case> cases{
        {"1 GiB at the default bound", {{"flood", Value(std::int64_t{1} << 30)}}, {}, {}},
        {"8 KiB over a 4 KiB bound",
         {{"flood", Value(8192)}},
         {{"PWK_SERVICE_REPLY_LIMIT", "4096"}},
         {}},
        {"a byte every 0.2 s, no caller time-out",
         {{"flood", Value(1000)}, {"drip", Value(0.2)}},
         {{"PWK_SERVICE_TIMEOUT", "1"}},
         {}},
        {"the caller's own time-out",
         {{"flood", Value(1000)}, {"drip", Value(0.2)}},
         {{"PWK_SERVICE_TIMEOUT", "600"}},
         {{"timeout", Value(1.0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler already exists when the variables change, so the bounds have to be read when
        // a request is made and not when the handler is built.
        ScopedEnv settings(c.settings);
        Dict script = c.script;
        // Path and single use are the same for each case, and the single use keeps one case's
        // script from answering the next request.
        script.set("path", Value("/api/endless"));
        script.set("times", Value(1));
        service.script(script);
        EXPECT_THROW(api.get("endless", Value(), c.options), HttpRequestError);
    }
    // Within the bound: read whole.
    ScopedEnv small("PWK_SERVICE_REPLY_LIMIT", "4096");
    // The body is 3002 bytes, an empty JSON list padded with spaces, and so fits under the 4096
    // byte bound while still being valid JSON.
    service.script(
        {{"path", "/api/list"}, {"body", Value("[" + std::string(3000, ' ') + "]")}, {"times", 1}});
    EXPECT_TRUE(api.get("list").isList());
}

TEST(APIClient, FormsQueriesAndJSONBodiesGoOutAsPythonClientsSendThem) {
    ServiceStandin service;
    DefaultAPIHandler api(service.base());
    // The space, the tilde and the ampersand would come back altered or split into another field
    // if they were encoded wrongly. The number 3 returns as the text "3" because a form carries
    // text only.
    Value reply = api.post("form/plain", Value(Dict{{"a b", Value("x y~z&")}, {"n", Value(3)}}),
                           {}, NO_NAMESPACE);
    EXPECT_EQ(reply.asDict().at("fields"), Value(Dict{{"a b", Value("x y~z&")}, {"n", "3"}}));
    auto posted = service.requests("/form/plain", 1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(headerOf(posted[0], "Content-Type"), "application/x-www-form-urlencoded");
    // With no Expect header the client does not wait for an interim 100 reply before it sends the
    // body.
    EXPECT_EQ(headerOf(posted[0], "Expect"), "(none)");

    service.script({{"path", "/api/echo"}, {"json", Dict{{"ok", Value(true)}}}});
    api.get("echo", Value(Dict{{"q", Value("a b")}, {"e", Value("x@y.z")}}));
    auto got = service.requests("/api/echo", 1);
    ASSERT_EQ(got.size(), 1u);
    // The query keeps the order in which the parameters were given, q before e, unlike the cache
    // key, which sorts them. A space becomes `+` and `@` becomes `%40`, while the dot stays.
    EXPECT_EQ(got[0].asDict().at("query").asString(), "q=a+b&e=x%40y.z");
}

// ---------------------------------------------------------------------------------------------
// The GET cache

TEST(APICache, AHitMakesNoRequestAndTheFileIsNamedAsPythonNamesIt) {
    ServiceStandin service;
    DefaultAPIHandler api(service.base());
    // The null namespace and the time to live go in one options dictionary. Caching is asked for
    // per call, through cacheTTL in seconds.
    Dict cached{{"namespace", Value()}, {"cacheTTL", Value(3600)}};
    Value first = api.get("version?format=json", {}, cached);
    Value second = api.get("version?format=json", {}, cached);
    EXPECT_EQ(first, second);
    EXPECT_EQ(service.count("/version"), 1);

    fs::path folder = service.dir().path() / "cache";
    std::string name = pythonCacheName(service.base() + "/version?format=json", "{}");
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(APICache::fileName(service.base() + "/version?format=json"), name);
    Value entry = parseJson(readText(folder / name));
    EXPECT_EQ(entry.asDict().at("data"), first);
    double expiresAt = entry.asDict().at("expiresAt").asDouble();
    double now = static_cast<double>(std::time(nullptr));
    // expiresAt is in seconds since the epoch and should be about now + 3600. The 100 s on either
    // side allow for a slow run.
    EXPECT_GT(expiresAt, now + 3500);
    EXPECT_LT(expiresAt, now + 3700);
    EXPECT_FALSE(fs::exists(service.dir().path() / "api_cache.json"));
    // A single entry also shows that writing it left no temporary file behind.
    EXPECT_EQ(filesIn(folder).size(), 1u);
}

TEST(APICache, ParametersInAnyOrderShareOneEntry) {
    ServiceStandin service;
    DefaultAPIHandler api(service.base());
    service.script({{"path", "/api/tunnels"}, {"json", Dict{{"tunnels", List{}}}}});
    Dict cached{{"cacheTTL", Value(300)}};
    // The two calls give the same parameters in opposite order. Both must lead to one key, because
    // the parameters are sorted before hashing.
    api.get("tunnels?size=5", Value(Dict{{"b", Value("two words")}, {"a", Value("~x")}}), cached);
    api.get("tunnels?size=5", Value(Dict{{"a", Value("~x")}, {"b", Value("two words")}}), cached);
    EXPECT_EQ(service.count("/api/tunnels"), 1);
    std::string name = pythonCacheName(service.base() + "/api/tunnels?size=5",
                                       R"({"b": "two words", "a": "~x"})");
    EXPECT_TRUE(fs::exists(service.dir().path() / "cache" / name)) << name;
    EXPECT_EQ(filesIn(service.dir().path() / "cache").size(), 1u);
}

TEST(APICache, StaleOrDamagedEntriesAreReplacedAndFailuresNeverStored) {
    ServiceStandin service;
    DefaultAPIHandler api(service.base());
    Dict cached{{"cacheTTL", Value(300)}};
    fs::path entry = service.dir().path() / "cache" /
                     APICache::fileName(service.base() + "/api/tunnel/token");

    // A failed request leaves nothing behind, and the next one is asked again.
    service.script({{"path", "/api/tunnel/token"}, {"status", 500}, {"times", 1}});
    EXPECT_THROW(api.get("tunnel/token", {}, cached), HttpStatusError);
    EXPECT_FALSE(fs::exists(entry));

    Value fresh = api.get("tunnel/token", {}, cached);
    ASSERT_TRUE(fs::exists(entry));
    // Two so far: the failed request and the one that filled the cache. The loop below counts on
    // from here.
    std::int64_t requests = service.count("/api/tunnel/token");
    EXPECT_EQ(requests, 2);

    // Each text must be treated as a miss. The null row has an expiry far in the future, so it is
    // turned down for its data and not for its age.
    const std::vector<std::string> damaged{
        R"({"data": {"token": "old"}, "expiresAt": 1})", // expired
        R"({"data": {"token": "old"}})",                 // no expiry counts as 0
        R"({"data": null, "expiresAt": 99999999999})",   // a stored null
        "{not json",
        "",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        // The stream is a temporary, closed at the end of this statement, so the damaged text is
        // on disk before the next get reads it.
        std::ofstream(entry, std::ios::trunc) << text;
        Value reply = api.get("tunnel/token", {}, cached);
        // Exactly one new request per damaged text: the entry is not used, and the service is not
        // asked twice.
        EXPECT_EQ(service.count("/api/tunnel/token"), ++requests);
        EXPECT_NE(reply, fresh); // every token differs
        // The bad entry is overwritten with the reply just returned, so a damaged file costs one
        // extra request and then heals.
        EXPECT_EQ(parseJson(readText(entry)).asDict().at("data"), reply);
        fresh = reply;
    }
}

TEST(APICache, AFolderInTheEntrysPlaceStillGivesTheReply) {
    ServiceStandin service;
    DefaultAPIHandler api(service.base());
    fs::path entry = service.dir().path() / "cache" /
                     APICache::fileName(service.base() + "/api/tunnel/token");
    // A directory at the entry's path makes both reading and writing the cache file fail, without
    // depending on file permissions.
    fs::create_directories(entry);
    testing::CaptureLog log("addons.API");
    Dict cached{{"cacheTTL", Value(300)}};
    EXPECT_TRUE(api.get("tunnel/token", {}, cached).asDict().at("token").isString());
    EXPECT_TRUE(api.get("tunnel/token", {}, cached).asDict().at("token").isString());
    // Nothing could be stored, so both calls reach the service. Cache trouble is logged and must
    // not fail the request.
    EXPECT_EQ(service.count("/api/tunnel/token"), 2);
    EXPECT_TRUE(log.contains("API cache read failed: "));
    EXPECT_TRUE(log.contains("API cache write failed: "));
    EXPECT_TRUE(fs::is_directory(entry));
    EXPECT_EQ(filesIn(entry.parent_path()).size(), 1u); // no temporary file left
}

TEST(APICache, ConcurrentWritersOfOneKeyLeaveOneWholeReply) {
    ServiceStandin service;
    fs::path folder = service.dir().path() / "cache";
    fs::path entry = folder / APICache::fileName(service.base() + "/api/big");
    // Three rounds give the writers more chances to overlap, each starting without an entry.
    for (int round = 0; round < 3; ++round) {
        // Every reply waits a little, so all writers miss the cache and write at once.
        for (int i = 0; i < 8; ++i) {
            // Eight single-use replies give each thread its own. The pad is 200,000 copies of one
            // letter, a to h by writer, so an entry mixed from two writers would equal none of the
            // replies.
            service.script({{"path", "/api/big"},
                            {"delay", 0.2},
                            {"times", 1},
                            {"json", Dict{{"writer", Value(i)},
                                          {"pad", Value(std::string(200000, static_cast<char>('a' + i)))}}}});
        }
        // Sized before the threads start, so each one assigns to its own element and no lock is
        // needed. Growing the vector from the threads would be a data race.
        std::vector<Value> replies(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                // Each thread has its own handler, so the cache folder is what they share on the
                // client side.
                DefaultAPIHandler api(service.base());
                replies[i] = api.get("big", {}, Dict{{"cacheTTL", Value(300)}});
            });
        for (auto& t : threads)
            t.join();
        std::optional<Value> stored = tryParseJson(readText(entry));
        ASSERT_TRUE(stored) << "round " << round;
        Value data = stored->asDict().at("data");
        // Any of the eight may win. What counts is that the entry equals one reply in full.
        EXPECT_NE(std::find(replies.begin(), replies.end(), data), replies.end());
        EXPECT_EQ(filesIn(folder).size(), 1u) << "a temporary file was left";
        // Without this the next round would find a fresh entry and make no requests at all.
        fs::remove(entry);
    }
}

// ---------------------------------------------------------------------------------------------
// The forgery-token form post

TEST(APIClient, FormPostCarriesTheTokenCookieAndReferer) {
    ServiceStandin service;
    DefaultAPIHandler api(service.base());
    // With csrf set, post first fetches the page at the same address, takes the token from it and
    // then sends the form with that token, the page's cookie and a Referer.
    Dict csrf{{"namespace", Value()}, {"csrf", Value(true)}};
    Value reply = api.post("user/login", Value(Dict{{"email", Value("a@b.test")}}), {}, csrf);
    EXPECT_EQ(reply.asDict().at("csrf"), Value(true));
    EXPECT_EQ(reply.asDict().at("fields"), Value(Dict{{"email", Value("a@b.test")}}));

    // The same check refuses a post without the page's cookie: the check is real.
    HttpSession bare;
    HttpRequest get;
    get.url = service.base() + "/form/page";
    std::string page = bare.perform(get).response.body;
    HttpRequest post;
    post.method = "POST";
    post.url = service.base() + "/form/page";
    post.body = "csrfmiddlewaretoken=" + findCSRFToken(page).value_or("");
    post.headers = {{"Referer", service.base() + "/form/page"}};
    EXPECT_EQ(bare.perform(post).response.status, 403);
    HttpSession jar;
    jar.enableCookies();
    page = jar.perform(get).response.body;
    // The page was fetched again, so the token is read again too: it has to belong to the cookie
    // the jar has just received.
    post.body = "csrfmiddlewaretoken=" + findCSRFToken(page).value_or("");
    EXPECT_EQ(jar.perform(post).response.status, 200);
}

TEST(APIClient, FormPostWithoutATokenWarnsAndPostsPlainly) {
    ServiceStandin service;
    DefaultAPIHandler api(service.base());
    testing::CaptureLog log("addons.API");
    Value reply = api.post("form/plain", Value(Dict{{"email", Value("a@b.test")}}), {},
                           Dict{{"namespace", Value()}, {"csrf", Value(true)}});
    EXPECT_EQ(reply.asDict().at("fields"), Value(Dict{{"email", Value("a@b.test")}}));
    EXPECT_TRUE(log.contains("Unable to find CSRF token in " + service.base() + "/form/plain"));
    // Two requests to one path: the GET that looked for a token, then the POST. Without a token
    // the form still goes out, but with no Referer.
    auto seen = service.requests("/form/plain", 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].asDict().at("method").asString(), "POST");
    EXPECT_EQ(headerOf(seen[1], "Referer"), "(none)");
}

// ---------------------------------------------------------------------------------------------
// Device-signed requests

class DeviceRequests : public ::testing::Test {
protected:
    void SetUp() override {
        registerCryptoBackends();
        crypto = std::make_shared<CryptoInterface>();
        ECKeyPair pair = crypto->generateKeyPair();
        privateKey = pair.privateKeyB64;
        publicKey = pair.publicKeyB64;
        service.control("POST", "device",
                        Dict{{"token", Value("session-1")}, {"publicKey", Value(publicKey)}});
    }
    DeviceAPIHandler handler(const std::string& key) {
        return DeviceAPIHandler(service.base(), "session-1", "device-1", key, crypto, 1700000000);
    }

    // The framework builds the fixture anew for each test, so scripts and recorded requests do not
    // carry over from one test to the next.
    ServiceStandin service;
    std::shared_ptr<CryptoInterface> crypto;
    std::string privateKey, publicKey;
};

TEST_F(DeviceRequests, TheServiceVerifiesSignedGetsAndPosts) {
    DeviceAPIHandler api = handler(privateKey);
    Value got = api.get("device/echo", Value(Dict{{"size", Value(12)}}));
    EXPECT_EQ(got.asDict().at("verified"), Value(true));
    // A GET has no body, so the hash the service reports is one constant value.
    EXPECT_EQ(got.asDict().at("hash").asString(),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
              "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
    EXPECT_EQ(got.asDict().at("query").asString(), "size=12");

    // {"p":"..."} is 8 bytes around the text: 256 bytes hash whole, 300 by their ends.
    for (std::size_t size : {256u, 300u}) {
        std::string text(size - 8, 'x');
        // Different first and last characters make the ends of the body distinct from its middle,
        // so a hash over the wrong part would not match.
        text[0] = 'A';
        text.back() = 'Z';
        Value json(Dict{{"p", Value(text)}});
        // The text has to be serialised exactly as the handler sends it. Extra spaces would change
        // both the length and the hash compared below.
        std::string body = toJson(json, JSON_COMPACT_ASCII);
        ASSERT_EQ(body.size(), size);
        Value posted = api.post("device/echo", {}, json);
        EXPECT_EQ(posted.asDict().at("verified"), Value(true)) << size;
        EXPECT_EQ(posted.asDict().at("length").asInt(), static_cast<std::int64_t>(size));
        EXPECT_EQ(posted.asDict().at("hash").asString(), signedBodyHash(body));
    }
    // The first text is 128 + 44 + 128 = 300 bytes, over the limit of 256, so its middle 44 bytes
    // do not count and it hashes like the two ends joined. The second is exactly 256 bytes and is
    // hashed whole.
    EXPECT_EQ(signedBodyHash(std::string(128, 'a') + std::string(44, 'm') + std::string(128, 'b')),
              signedBodyHash(std::string(128, 'a') + std::string(128, 'b')));
    EXPECT_NE(signedBodyHash(std::string(256, 'a')), signedBodyHash(std::string(255, 'a')));

    // The headers, with a caller's own winning.
    api.get("device/echo", {}, Dict{{"headers", Dict{{"content-type", Value("text/x-own")}}}});
    // The four are the first GET, the two posts and the GET with its own header, in that order.
    auto seen = service.requests("/api/device/echo", 4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(headerOf(seen[0], "Authorization"), "Bearer session-1");
    EXPECT_EQ(headerOf(seen[0], "Content-Type"), "application/json");
    // The handler was given 1700000000 as server time, yet the timestamp sent must lie within 60 s
    // of the current clock.
    EXPECT_NEAR(std::stod(headerOf(seen[0], "X-PWK-Timestamp")),
                static_cast<double>(std::time(nullptr)), 60);
    EXPECT_EQ(headerOf(seen[3], "Content-Type"), "text/x-own");
    EXPECT_EQ(seen[3].asDict().at("status").asInt(), 200); // still signed
}

TEST_F(DeviceRequests, ASignatureOfAnotherKeyIsRefused) {
    // The session token is the registered one, but the signature comes from a new key pair, so the
    // signature alone causes the refusal.
    DeviceAPIHandler api = handler(crypto->generateKeyPair().privateKeyB64);
    EXPECT_THROW(api.get("device/echo"), UnauthenticatedError);
}

TEST_F(DeviceRequests, ErrorStatusesMapOntoTheAPIErrors) {
    DeviceAPIHandler api = handler(privateKey);
    enum Kind { UNAUTHENTICATED, UNAUTHORIZED, HTTP };
    struct Case {
        int status;
        std::string body;
        Kind kind;
        std::string message;
    };
    // 400 and 401 become unauthenticated, 403 unauthorized, and other statuses stay plain HTTP
    // errors. The text is the body's message; a JSON object without one gives "Request failed",
    // and a body that is not JSON, empty included, gives "HTTP 403 error" with its own status.
    const std::vector<Case> cases{
        {400, R"({"message": "bad request body"})", UNAUTHENTICATED, "bad request body"},
        {401, R"({"detail": "x"})", UNAUTHENTICATED, "Request failed"},
        {403, R"({"message": "not your upload"})", UNAUTHORIZED, "not your upload"},
        {403, "<html>forbidden</html>", UNAUTHORIZED, "HTTP 403 error"},
        {401, "", UNAUTHENTICATED, "HTTP 401 error"},
        {404, R"({"message": "gone"})", HTTP, "HTTP error 404 for "},
        {500, "<html>oops</html>", HTTP, "HTTP error 500 for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // The content type says JSON even for the HTML and empty bodies, so the mapping has to
        // cope with a body that does not match its header.
        service.script({{"path", "/api/device/echo"},
                        {"status", c.status},
                        {"body", c.body},
                        {"contentType", "application/json"},
                        {"times", 1}});
        // Each handler checks the expected kind as well as the text, so an error of the wrong type
        // is reported even if its message happens to fit.
        try {
            api.get("device/echo");
            ADD_FAILURE() << "no error";
        } catch (const UnauthorizedError& e) {
            EXPECT_EQ(c.kind, UNAUTHORIZED);
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.statusCode(), c.status);
        } catch (const UnauthenticatedError& e) {
            EXPECT_EQ(c.kind, UNAUTHENTICATED);
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.statusCode(), c.status);
        } catch (const HttpStatusError& e) {
            EXPECT_EQ(c.kind, HTTP);
            EXPECT_EQ(e.status, c.status);
            // Only the beginning is compared, because the request's URL follows it.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Secrets

TEST_F(DeviceRequests, NoSecretReachesALogStandardErrorOrAnErrorText) {
    // Each kind of secret gets its own marker, so a match in a log or error shows which one
    // leaked.
    const std::string queryMarker = "QUERYMARK7c1e";
    const std::string bearerMarker = "BEARERMARK55aa";
    const std::string cookieMarker = "COOKIEMARK0b9d";
    const std::string formTokenMarker = "FORMTOKENMARK3e2f";
    auto plantFormToken = [&] {
        service.control("POST", "csrf",
                        Dict{{"token", Value(formTokenMarker)}, {"cookie", Value(cookieMarker)}});
    };
    // Registers the marker as session token with the same public key, so signed requests are still
    // accepted and the successful path is covered too.
    service.control("POST", "device",
                    Dict{{"token", Value(bearerMarker)}, {"publicKey", Value(publicKey)}});
    DeviceAPIHandler api(service.base(), bearerMarker, "device-1", privateKey, crypto, 1700000000);
    DefaultAPIHandler plain(service.base());

    // Both captures start before the first request, one for the client's loggers and one for the
    // layer beneath it.
    testing::CaptureLog apiLog("addons");
    testing::CaptureLog netLog("bases");
    ::testing::internal::CaptureStderr();
    std::vector<std::string> errors;
    // Collects the error texts instead of checking them on the spot, because the signatures to
    // search for are known only after the requests were made.
    auto expectFailure = [&](const std::function<void()>& call) {
        try {
            call();
            errors.push_back("(no error)");
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }
    };
    Dict secretQuery{{"authPassword", Value(queryMarker)}};
    api.get("device/echo", Value(secretQuery));
    // 401 and 403 go through the mapped errors, 404 and 500 through the plain HTTP error, whose
    // text contains the URL.
    for (int status : {401, 403, 404, 500}) {
        service.script({{"path", "/api/device/echo"},
                        {"status", status},
                        {"json", Dict{{"message", "no"}}},
                        {"times", 1}});
        expectFailure([&] { api.get("device/echo", Value(secretQuery)); });
    }
    service.script({{"path", "/api/nope"}, {"status", 500}, {"times", 1}});
    // The cache option takes this failure through the caching path as well, where the query is
    // part of the key.
    expectFailure([&] { plain.get("nope", Value(secretQuery), Dict{{"cacheTTL", Value(60)}}); });
    expectFailure([&] {
        DefaultAPIHandler(test::closedServiceURL()).get("x", Value(secretQuery));
    });
    // A form post with the planted cookie and token: the service accepts it, so both went out.
    plantFormToken();
    Value accepted = plain.post("user/login", Value(Dict{{"email", Value("a@b")}}), {},
                                Dict{{"namespace", Value()}, {"csrf", Value(true)}});
    EXPECT_EQ(accepted.asDict().at("csrf"), Value(true));
    // And one whose page set them, then failed.
    plantFormToken();
    // The script is limited to POST, so the GET of the page still works and delivers the planted
    // cookie and token before the form fails.
    service.script({{"path", "/user/login"}, {"method", "POST"}, {"status", 500}, {"times", 1}});
    expectFailure([&] {
        // Here the marker is written into the endpoint itself, so cutting off the parameters
        // passed separately would not be enough to hide it.
        plain.post("user/login?next=" + queryMarker, Value(Dict{{"email", Value("a@b")}}), {},
                   Dict{{"namespace", Value()}, {"csrf", Value(true)}});
    });
    std::string stderrText = ::testing::internal::GetCapturedStderr();

    // The signatures are made here, so they are taken from what the service saw; the planted
    // cookie and form token must have reached it too.
    std::set<std::string> secrets{queryMarker, bearerMarker, cookieMarker, formTokenMarker};
    bool cookieSent = false;
    // Five signed requests: the one that succeeded and the four with error statuses.
    for (const auto& request : service.requests("/api/device/echo", 5))
        secrets.insert(headerOf(request, "X-PWK-Signature"));
    // Two form posts, each a GET of the page and a POST, make four requests.
    for (const auto& request : service.requests("/user/login", 4))
        cookieSent = cookieSent || headerOf(request, "Cookie") == "csrftoken=" + cookieMarker;
    EXPECT_TRUE(cookieSent);
    // Being a set, it merges equal values: if no request had a signature header, the five "(none)"
    // results would collapse into one and leave 5 entries, not 9.
    ASSERT_GE(secrets.size(), 9u); // four markers and the five signatures
    // Four device statuses, the failed cached GET, the closed port and the failed form post make
    // seven.
    ASSERT_EQ(errors.size(), 7u);
    std::vector<std::string> logs = apiLog.messages();
    for (const auto& m : netLog.messages())
        logs.push_back(m);
    // Without a single message the search below would pass without having looked at anything.
    EXPECT_FALSE(logs.empty());
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret);
        for (const auto& m : logs)
            EXPECT_EQ(m.find(secret), std::string::npos) << m;
        for (const auto& e : errors)
            EXPECT_EQ(e.find(secret), std::string::npos) << e;
        EXPECT_EQ(stderrText.find(secret), std::string::npos);
    }
}

} // namespace
} // namespace pwk
