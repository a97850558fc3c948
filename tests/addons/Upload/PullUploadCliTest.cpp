// `pwk share --upload` as a pull upload through the built program: the service stand-in fetches
// the content from the share over a loopback static-URL tunnel, then the run publishes the
// uploaded link, or ends with 1 when anything on the way failed. Also the push that falls back
// to a pull.

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SignedInAccount.h"
#include "addons/Upload/ResumeTracker.h"
#include "bases/Http/RawClient.h"
#include "bases/Net/HttpSession.h"
#include "bases/crypto/Base64.h"
#include "fixtures/BuiltinTunnelStandIns.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "bases/Utils/Process.h"
#include "support/RunCommand.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program fills {port} with the port its share listens on, so the link in the tell leads
// straight back to this machine. The raw strings use the delimiter j and join into one line of
// JSON.
const char* const LOCAL_TUNNEL =
    R"j({"tunnels": {"local": {"name": "Local (this machine)", "enabled": true, )j"
    R"j("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": "local", )j"
    R"j("fallback_order": ["default"]}})j";

// What a finished run leaves to check. `code` has no value when the process gave none within the
// wait, which is why the tests compare it with an optional and not with a plain number.
struct ShareRun {
    std::optional<int> code;
    std::string out;

    bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
    // The search goes on one character after each hit, so overlapping occurrences count
    // separately: "aa" is found twice in "aaa".
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }
};

// Splits a logged query into its names and values, which stay percent-encoded as they were sent.
// From "mode=pull&uid=ab" it makes mode: pull and uid: ab. A name with an empty value is kept, and
// of a repeated name the last value stays.
std::map<std::string, std::string> queryOf(const Value& logLine) {
    std::map<std::string, std::string> out;
    std::string q = logLine.asDict().at("query").asString();
    std::regex pair("([^&=]+)=([^&]*)");
    for (auto it = std::sregex_iterator(q.begin(), q.end(), pair); it != std::sregex_iterator();
         ++it)
        out[(*it)[1].str()] = (*it)[2].str();
    return out;
}

// Runs the built program against a local service and judges it from three sides: the printed text
// and exit code, the requests the service logged, and the service's own record of each pull. The
// log and the record outlast a single run, so a test that runs several shares takes the last entry
// or compares counts.
class PullUploadCli : public ::testing::Test {
protected:
    void SetUp() override {
        // Goes into the directory that shareOptions makes the child's working directory. A test
        // that needs another tunnel overwrites the file before it starts its run.
        std::ofstream(service.dir().path() / "tunnels.json") << LOCAL_TUNNEL;
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 random(46);
        // The 17 bytes past 3 MiB make 3145745, an odd length, so the content does not end on a
        // round block boundary.
        content.resize(3 * 1024 * 1024 + 17);
        for (char& c : content)
            c = static_cast<char>(random());
        // The stream is a temporary, closed at the end of this statement. The whole file is
        // therefore on disk before sha256sum reads it.
        std::ofstream(service.dir().path() / "F.bin", std::ios::binary) << content;
        // The expected checksum comes from a separate tool and not from the program's own hashing.
        // The first 64 characters of the output are the hex digest; the file name follows.
        contentSha256 = test::runShell("sha256sum " +
                                       test::shellQuote((service.dir().path() / "F.bin").string()))
                            .out.substr(0, 64);
    }

    // Builds the command line and the environment for one share. The words go after the fixed
    // arguments. In `env` a value of nullopt stands for a variable that is to be unset, which
    // differs from an empty one such as WEBRTC_STUN_SERVER.
    ProcessOptions shareOptions(std::vector<std::string> words,
                                std::map<std::string, std::optional<std::string>> env) {
        ProcessOptions o;
        o.argv = {std::string(PWK_BINARY_DIR) + "/pwk",
                  "--cli",
                  "share",
                  "F.bin",
                  "--upload",
                  "6 hours",
                  "--force-relay"};
        o.argv.insert(o.argv.end(), words.begin(), words.end());
        // Keeps settings of the machine running the tests from reaching the child.
        o.envChanges = {{"ONLY_BUILTIN_TUNNEL", std::nullopt},
                        {"WEBRTC_STUN_SERVER", ""},
                        {"WEBRTC_LOCAL_ADDRESS", "127.0.0.1"},
                        {"BROWSER", std::nullopt},
                        {"SENTRY_DSN", std::nullopt}};
        for (auto& [k, v] : env)
            o.envChanges.emplace_back(k, v);
        o.workingDir = service.dir().str();
        o.stdinMode = StdioMode::PIPE;
        o.stdoutMode = StdioMode::PIPE;
        // Errors go into the same pipe as the normal output, so one text holds both and the tests
        // can compare the positions of messages in it.
        o.stderrMode = StdioMode::STDOUT;
        return o;
    }

    // Runs one share to its end. Standard input is closed at once, so a question from the program
    // meets the end of input instead of waiting for an answer. The output is read before the wait:
    // a child with a full pipe would block on writing and not exit.
    ShareRun share(std::vector<std::string> words,
              std::map<std::string, std::optional<std::string>> env = {{"UPLOAD_METHOD", "pull"}}) {
        ChildProcess p(shareOptions(std::move(words), std::move(env)));
        p.closeStdin();
        ShareRun r;
        r.out = p.readAll(240s);
        r.code = p.wait(30s);
        return r;
    }

    // The service's record of the pulls, keyed by the uid of the tell.
    Dict pulls() { return service.control("GET", "pulls").asDict().at("pulls").asDict(); }

    // The tells of mode `mode` so far, each the stand-in has taken (a run refused on the tell's
    // reply can end before the tell's line is logged).
    std::vector<std::map<std::string, std::string>> tells(const std::string& mode) {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& line : service.everyRequest("/api/upload")) {
            // `q` is a copy, so the empty entry that the lookup adds for a missing mode does no
            // harm.
            auto q = queryOf(line);
            if (q["mode"] == mode) out.push_back(q);
        }
        return out;
    }

    // The uid of the run's first pull tell, once the stand-in has it; "" if none comes.
    std::string toldPullUid() {
        // Filled from inside the polling condition. When the wait runs out it is still empty, and
        // the callers assert on that instead of on the wait's own result.
        std::string uid;
        test::waitFor(
            [&] {
                auto told = tells("pull");
                if (!told.empty()) uid = told[0]["uid"];
                return !uid.empty();
            },
            60s);
        return uid;
    }

    std::map<std::string, std::string> lastEnd() {
        auto ends = service.requests("/api/upload/end", 1);
        // An empty map when no end was logged. Looking up a name in it gives "", so the
        // comparisons fail with a readable message instead of throwing.
        if (ends.empty()) return {};
        return queryOf(ends.back());
    }

    // Declared ahead of the account, which is built from it; members are built in this order and
    // destroyed in reverse.
    test::ServiceStandin service{std::vector<std::string>{"--pull-tunnel-host", "tunnel.test"}};
    test::SignedInAccount account{service};
    std::string content;
    std::string contentSha256;
};

// Follows a successful pull through both kinds of tunnel: the link told to the service, the fetch
// with its credentials, the end with its checksum, and then the one link printed for the user.
TEST_F(PullUploadCli, TheServicePullsWithTheSharesPasswordAndTheUploadedLinkIsPublished) {
    struct Case {
        const char* tunnel;
        bool builtin;
        const char* link; // the tell's link, as sent (encoded), before the identifier
    };
    const Case cases[] = {
        {"static URL", false, "http%3A%2F%2F127\\.0\\.0\\.1%3A\\d+%2F"},
        {"built-in", true, "https%3A%2F%2F\\d+\\.tunnel\\.test%2F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tunnel);
        // With a limit of one download, a service fetch that counted would use up the limit and
        // print the "Maximum downloads" text looked for below.
        std::vector<std::string> words{"--auth-password", "pw", "--max-downloads", "1"};
        std::map<std::string, std::optional<std::string>> env{{"UPLOAD_METHOD", "pull"}};
        std::optional<testing::BuiltinTunnelStandIns> tunnel;
        if (c.builtin) {
            // Replaces the local tunnel written by SetUp. The built-in case comes last, so the
            // file does not have to be put back.
            std::ofstream(service.dir().path() / "tunnels.json")
                << R"({"tunnels": {}, "settings": {"preferred_tunnel": "default"}})";
            tunnel.emplace();
            words.insert(words.end(), {"--proxy", tunnel->proxy()});
            for (const auto& pair : tunnel->environment()) {
                // Split at the first '=' only, so a value may contain further ones.
                auto eq = pair.find('=');
                env[pair.substr(0, eq)] = pair.substr(eq + 1);
            }
        }
        ShareRun r = share(words, env);
        ASSERT_EQ(r.code, std::optional<int>(0)) << r.out;

        auto told = tells("pull");
        ASSERT_FALSE(told.empty()) << r.out;
        // The tells of the first case are still in the log during the second, so the last one
        // belongs to this run.
        const std::string uid = told.back()["uid"];
        EXPECT_TRUE(std::regex_match(told.back()["link"], std::regex(c.link + uid)))
            << told.back()["link"];

        // What the service fetched is the content, with the tell's Basic credentials, and the
        // fetch counted toward no download limit.
        Dict pull = pulls().at(uid).asDict();
        EXPECT_EQ(pull.at("status").asString(), "done");
        EXPECT_EQ(pull.at("sha256").asString(), contentSha256);
        // The user name is the fixed "pwk"; only the password comes from the command line.
        EXPECT_EQ(pull.at("headers").asDict().at("Authorization").asString(),
                  "Basic " + base64Encode("pwk:pw"));
        EXPECT_FALSE(r.has("Maximum downloads")) << r.out;

        // The end carries the checksum of what the server sent, from its own record.
        auto end = lastEnd();
        EXPECT_EQ(end["mode"], "pull");
        EXPECT_EQ(end["uid"], uid);
        EXPECT_EQ(end["algorithm"], "blake2b");
        // Compared with the service's own hash of what it received, so the two sides must have
        // computed the same value independently.
        EXPECT_EQ(end["checksum"], pull.at("blake2b").asString());

        // No link before the upload; the uploaded one after the verification.
        const std::string uploaded = "https://share.example/f/" + uid + "?until=2026_03_01-18_30";
        auto verified = r.out.find("Server verification completed successfully!");
        auto announced = r.out.find("Please share the link below");
        ASSERT_NE(verified, std::string::npos) << r.out;
        ASSERT_NE(announced, std::string::npos) << r.out;
        // The order matters as well as the presence: a link announced before the verification
        // could lead to an upload that then fails.
        EXPECT_LT(verified, announced) << r.out;
        // The search starts at the announcement, so the same link printed earlier would not
        // satisfy it.
        EXPECT_NE(r.out.find(uploaded, announced), std::string::npos) << r.out;
        EXPECT_EQ(r.count("Please share the link below"), 1u) << r.out;
        // The share's direct link would end right after the uid, while the uploaded link goes on
        // with "?until=". The newline in the search tells them apart.
        EXPECT_EQ(r.out.find("/" + uid + "\n"), std::string::npos) << r.out;
    }
}

// Each case breaks the pull at another point, and each must end with code 1 and print no link at
// all. How far the service got differs: "skipped" when it did not fetch, "done" when it took the
// whole content and the failure came afterwards.
TEST_F(PullUploadCli, APullThatDoesNotCompleteReportsTheMissingLinkAndEndsWithOne) {
    struct Case {
        const char* name;
        Dict pull;                         // the stand-in's pull script
        std::vector<std::string> words;    // added to the share
        std::vector<std::string> expected; // texts the run prints
        const char* fetched;               // the pull's status at the stand-in
    };
    // The third case is the subtle one: the fetch completes and the verification succeeds, yet the
    // error reported by the service still decides the result. The first needs --timeout, since
    // without a fetch nothing else would end the run soon.
    const Case cases[] = {
        {"never fetched", Dict{{"noFetch", true}}, {"--timeout", "3"},
         {"Timeout (3 seconds) reached", "Unable to get uploaded link"}, "skipped"},
        {"no link at the end", Dict{{"noLink", true}}, {},
         {"Server verification failed.", "Unable to get uploaded link"}, "done"},
        {"error reported by the service", Dict{{"shutdownMessage", "disk full"}}, {},
         {"Server error reported: disk full", "disk full\nPlease try again",
          "Server verification completed successfully!"},
         "done"},
        // Nothing would tell the service's fetch from a stranger's: the upload is refused.
        {"no token in the tell's reply", Dict{{"noToken", true}, {"noFetch", true}}, {},
         {"The service named no token for its fetch of the share"}, "skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is good for one tell, so it is used up by this run and does not reach the
        // next case.
        service.script(Dict{{"path", "/api/upload"}, {"pull", c.pull}, {"times", 1}});
        ShareRun r = share(c.words);
        EXPECT_EQ(r.code, std::optional<int>(1)) << r.out;
        for (const auto& text : c.expected)
            EXPECT_TRUE(r.has(text)) << text << "\n" << r.out;
        EXPECT_FALSE(r.has("Please share the link below")) << r.out;
        EXPECT_FALSE(r.has("https://share.example/f/")) << r.out;
        auto told = tells("pull");
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(pulls().at(told.back()["uid"]).asDict().at("status").asString(), c.fetched);
    }
}

TEST_F(PullUploadCli, OnlyTheSharesOwnShutdownPathTakesOneErrorReport) {
    // The test plays the service: the stand-in does not fetch, the test sends the shutdown
    // requests and then downloads the content itself, which ends the upload.
    service.script(Dict{{"path", "/api/upload"}, {"pull", Dict{{"noFetch", true}}}, {"times", 1}});
    // The service fetches nothing here and has no pull to judge by, so its validation answer is
    // scripted. Both scripts must be in place before the child starts, as its tell may come at any
    // moment after that.
    service.script(Dict{{"path", "/api/upload/valid"},
                        {"json", Dict{{"success", true}, {"status", "ok"}}}});
    // The test talks to the share directly and therefore has to know the port, so it picks one and
    // passes it on.
    const int port = getAvailablePort();
    ChildProcess p(shareOptions({"--port", std::to_string(port)}, {{"UPLOAD_METHOD", "pull"}}));
    p.closeStdin();

    const std::string uid = toldPullUid();
    ASSERT_FALSE(uid.empty()) << "no pull was told";
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Taken from the service's record, because the program has no reason to print it.
    const std::string token = pulls().at(uid).asDict().at("token").asString();
    HttpSession session;
    // A proxy set in the environment must not catch these loopback requests.
    session.setNoProxy(true);
    // The service's requests bring the token its tell reply named.
    auto request = [&](const std::string& method, const std::string& path,
                       std::optional<std::string> body = std::nullopt) {
        HttpRequest req;
        req.method = method;
        req.url = base + path;
        req.headers.emplace_back("X-Upload-Pull-Token", token);
        if (body) {
            req.body = *body;
            req.headers.emplace_back("Content-Type", "application/json");
        }
        return session.perform(req);
    };
    // The server may come up only after the tell. ok() asks whether an answer arrived, not which
    // one: the first case below gets a 403 and is still ok(). This waits for a listening server,
    // then, and not for a status.
    ASSERT_TRUE(test::waitFor([&] { return request("HEAD", "/" + uid + "/shutdown").ok(); }, 60s));

    struct Case {
        const char* method;
        std::string path;
        std::optional<std::string> body;
        long status;
        // Unset leaves the body unchecked, while "" demands an empty one.
        std::optional<std::string> answer;
    };
    // The order carries the test. The path without the uid is refused even with the right token,
    // and the malformed body gets 400 without using up the one report. The "disk full" message is
    // then the first to be accepted. The two requests after it are answered with success as well,
    // but their text must not show up in the output.
    const Case cases[] = {
        {"HEAD", "/" + uid + "/shutdown", std::nullopt, 403, ""},
        {"POST", "/shutdown", R"({"message": "from outside"})", 403, std::nullopt},
        {"POST", "/" + uid + "/shutdown", "{not json", 400, std::nullopt},
        // Terminal escapes (a title change, then a clear screen) print escaped.
        {"POST", "/" + uid + "/shutdown",
         R"({"message": "disk full\u001b]0;pwned\u0007\u001b[2J"})", 200,
         R"({"success": true})"},
        {"POST", "/" + uid + "/shutdown", R"({"message": "second"})", 200,
         R"({"success": true})"},
        {"POST", "/" + uid + "/shutdown", "", 200, R"({"success": true})"},
    };
    for (const Case& c : cases) {
        HttpResult r = request(c.method, c.path, c.body);
        ASSERT_TRUE(r.ok()) << c.method << " " << c.path << ": " << r.message;
        EXPECT_EQ(r.response.status, c.status) << c.method << " " << c.path;
        if (c.answer) {
            EXPECT_EQ(r.response.body, *c.answer) << c.method << " " << c.path;
        }
    }

    // The server went on: the content is still there, and fetching it ends the upload.
    HttpResult got = request("GET", "/" + uid + "/download");
    ASSERT_TRUE(got.success()) << got.message;
    EXPECT_EQ(got.response.status, 200);
    EXPECT_TRUE(got.response.body == content) << got.response.body.size();

    const std::string out = p.readAll(240s);
    // The content was delivered and verified, but the accepted error report still makes the run
    // end with 1.
    EXPECT_EQ(p.wait(30s), std::optional<int>(1)) << out;
    // The doubled backslash looks for the four visible characters \x1b. The next check looks for
    // the real escape byte, which must be absent.
    EXPECT_NE(out.find("Server error reported: disk full\\x1b]0;pwned"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("\x1b]0;pwned"), std::string::npos) << "no raw escape reaches the console";
    EXPECT_EQ(out.find("from outside"), std::string::npos) << out;
    EXPECT_EQ(out.find("second"), std::string::npos) << out;
    EXPECT_NE(out.find("Server verification completed successfully!"), std::string::npos) << out;
    EXPECT_EQ(out.find("Please share the link below"), std::string::npos) << out;
}

// Requests without the exact token are refused while the upload is waiting, and must leave it in a
// state where the service's fetch still succeeds. The test ends with code 0 and a published link,
// which shows that none of them ended or completed the upload.
TEST_F(PullUploadCli, AStrangerNeitherEndsTheUploadNorPassesForTheService) {
    // The stand-in holds its fetch back until the strangers have had their go.
    service.script(
        Dict{{"path", "/api/upload"}, {"pull", Dict{{"waitForRelease", true}}}, {"times", 1}});
    const int port = getAvailablePort();
    ChildProcess p(shareOptions({"--port", std::to_string(port)}, {{"UPLOAD_METHOD", "pull"}}));
    p.closeStdin();
    const std::string uid = toldPullUid();
    ASSERT_FALSE(uid.empty()) << "no pull was told";
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/" + uid;
    const std::string token = pulls().at(uid).asDict().at("token").asString();
    // An empty token would make the variations below meaningless, and substr(1) on it would throw.
    ASSERT_FALSE(token.empty());
    HttpSession session;
    session.setNoProxy(true);
    auto request = [&](const std::string& method, const std::string& path,
                       const std::optional<std::string>& tokenSent) {
        HttpRequest req;
        req.method = method;
        req.url = base + path;
        // Unset sends no header at all, which is a different case from a wrong value.
        if (tokenSent) req.headers.emplace_back("X-Upload-Pull-Token", *tokenSent);
        if (method == "POST") {
            // The text is unlike anything the program prints, so finding it in the output would
            // mean that a refused report was shown.
            req.body = R"({"message": "stranger's shutdown"})";
            req.headers.emplace_back("Content-Type", "application/json");
        }
        return session.perform(req);
    };
    // Polls without a token. Here too a refusal is enough to show that the server is listening.
    ASSERT_TRUE(test::waitFor([&] { return request("HEAD", "/shutdown", {}).ok(); }, 60s));

    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> token;
    };
    // The wrong tokens are near misses: one character too many, the first one missing, and the
    // right token behind a "Bearer " prefix. Only the exact value may pass, so a comparison by
    // prefix or by substring would be caught.
    const Case cases[] = {
        {"POST", "/shutdown", std::nullopt},     {"POST", "/shutdown", token + "x"},
        {"POST", "/shutdown", token.substr(1)},  {"GET", "/download", std::nullopt},
        {"GET", "/download", "Bearer " + token}, {"HEAD", "/download", std::nullopt},
    };
    for (const Case& c : cases) {
        HttpResult r = request(c.method, c.path, c.token);
        ASSERT_TRUE(r.ok()) << c.method << " " << c.path << ": " << r.message;
        EXPECT_EQ(r.response.status, 403) << c.method << " " << c.path;
        // The refusal has no body, so the caller learns nothing from it beyond the status.
        EXPECT_EQ(r.response.body, "") << c.method << " " << c.path;
    }
    // A stranger's fetch read only in part, then reset.
    {
        testing::RawClient stranger(static_cast<std::uint16_t>(port));
        stranger.send("GET /" + uid + "/download HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(stranger.readUntil("\r\n").rfind("HTTP/1.1 403 ", 0), 0u);
        // Lingering switched on with a time of zero makes closing the socket send a reset instead
        // of an orderly end. The server thus meets a connection that breaks off while its answer
        // has been read only as far as the first line.
        linger reset{1, 0};
        ::setsockopt(stranger.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }

    // The upload waits on: the server still answers, and the service's own fetch completes it.
    ASSERT_TRUE(request("HEAD", "/shutdown", {}).ok());
    // Still pending, so the upload has not been completed behind the test's back and the server is
    // alive because it is waiting.
    EXPECT_EQ(pulls().at(uid).asDict().at("status").asString(), "pending");
    // Released only now, after the checks, so the fetch that follows is the sole one that may
    // complete the upload.
    service.control("POST", "release-pull", Dict{{"uid", uid}});
    const std::string out = p.readAll(240s);
    EXPECT_EQ(p.wait(30s), std::optional<int>(0)) << out;
    Dict pull = pulls().at(uid).asDict();
    EXPECT_EQ(pull.at("status").asString(), "done");
    EXPECT_EQ(pull.at("sha256").asString(), contentSha256);
    EXPECT_EQ(out.find("stranger's shutdown"), std::string::npos) << out;
    EXPECT_EQ(out.find("Server closes the connection"), std::string::npos) << out;
    // One start of the upload: the service's, not a stranger's.
    ShareRun run{0, out};
    EXPECT_EQ(run.count("Uploading to server"), 1u) << out;
    EXPECT_NE(out.find("Server verification completed successfully!"), std::string::npos) << out;
    EXPECT_NE(out.find("https://share.example/f/" + uid + "?until="), std::string::npos) << out;
}

// With no method set the run starts as a push. When the service reports that push as failed, the
// program either starts over as a pull or gives up, depending on UPLOAD_NO_RETRY.
TEST_F(PullUploadCli, APushTheServiceFailsIsRetriedAsAPullWithANewIdentifier) {
    struct Case {
        std::optional<std::string> noRetry; // UPLOAD_NO_RETRY
        bool retried;
    };
    // The spelling decides: "True" switches the retry off, "true" does not. The case without a
    // retry is last because it leaves the push's state file behind, where an earlier place would
    // let it reach the next run.
    const Case cases[] = {{std::nullopt, true}, {"true", true}, {"True", false}};
    // The name is derived from the full path of the content, so the test can find the very file
    // the child writes for F.bin.
    const fs::path pushState =
        ResumeTracker::defaultFolder() /
        ResumeTracker::stateFileName((service.dir().path() / "F.bin").string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noRetry.value_or("unset"));
        // The push's validation fails once; the pull's then follows the pull itself.
        service.script(Dict{{"path", "/api/upload/valid"},
                            {"json", Dict{{"success", true}, {"status", "fail"}}},
                            {"times", 1}});
        // The log keeps the tells of the earlier cases, so the checks compare growth and not
        // totals.
        const auto pushesBefore = tells("push").size();
        const auto pullsBefore = tells("pull").size();
        // UPLOAD_METHOD has to be unset here, since share() without an `env` argument would ask
        // for a pull.
        ShareRun r = share({}, {{"UPLOAD_METHOD", std::nullopt}, {"UPLOAD_NO_RETRY", c.noRetry}});
        if (r.has("push upload is not available in this build"))
            GTEST_SKIP() << "this build has no push strategy";
        auto pushes = tells("push");
        auto pulled = tells("pull");
        // One more push and no second one: the retry goes to the other method and does not repeat
        // the push.
        ASSERT_EQ(pushes.size(), pushesBefore + 1) << r.out;
        EXPECT_EQ(r.has("Retrying..."), c.retried) << r.out;
        if (!c.retried) {
            EXPECT_EQ(r.code, std::optional<int>(1)) << r.out;
            EXPECT_EQ(pulled.size(), pullsBefore) << r.out;
            // No tunnel is set up either, so the program did not even begin a pull.
            EXPECT_FALSE(r.has("Establishing tunnel")) << r.out;
            EXPECT_TRUE(fs::exists(pushState)) << "the failed push stays resumable";
            continue;
        }
        // The pull published the content: a --resume of the push must not publish it again.
        EXPECT_FALSE(fs::exists(pushState)) << r.out;
        EXPECT_EQ(r.code, std::optional<int>(0)) << r.out;
        ASSERT_EQ(pulled.size(), pullsBefore + 1) << r.out;
        const std::string pullUid = pulled.back()["uid"];
        // The pull is a new upload under its own uid. The published link below must carry that
        // one, as the push's uid belongs to an upload that the service failed.
        EXPECT_NE(pullUid, pushes.back()["uid"]);
        EXPECT_EQ(pulls().at(pullUid).asDict().at("sha256").asString(), contentSha256);
        EXPECT_TRUE(r.has("https://share.example/f/" + pullUid + "?until=")) << r.out;
    }
}

} // namespace
} // namespace pwk
