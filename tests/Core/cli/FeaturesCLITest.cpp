// The feature addon in the built program: the version check, download receipts through the
// service stand-in, the recipient's confirmation route, the alias as link identifier, relayed
// transfer and the reporting switch.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Utils/Json.h"
#include "fixtures/FixtureProcess.h"
#include "support/RunCommand.h"

namespace {

using namespace clitest;
using pwk::Dict;
using pwk::List;
using pwk::Value;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

// Tests pass this to waitForLine to pick the share link out of the program's output. Its first
// seven characters are the scheme, which one test strips again with substr(7) to get host and
// port.
const std::string LINK_PREFIX = "http://127.0.0.1:";
// Used both as the exact key in the service's counts and as the quoted path in its log lines, so
// the trailing slash has to match what the share requests.
const std::string NOTIFY = "/api/receipt/notify/";

// curl with `args` (shell words, quoted here); its standard output.
std::string curl(const std::vector<std::string>& args) {
    // Silent mode drops the progress meter but keeps error messages. HTTP error statuses are not
    // failures to curl here, and its exit status is dropped, so a broken connection shows up only
    // as empty output or an unexpected code in the caller's comparison.
    std::string command = "curl -sS";
    for (const auto& a : args)
        command += " " + pwk::test::shellQuote(a);
    return pwk::test::runShell(command).out;
}

// The PWK-DownloadId of a reply's headers (curl -D -), "" without one.
std::string downloadIdIn(const std::string& headers) {
    const std::string name = "PWK-DownloadId: ";
    auto at = headers.find(name);
    if (at == std::string::npos) return {};
    at += name.size();
    // Header lines end in CR LF, so the value runs up to the next CR: "PWK-DownloadId: ab12\r\n"
    // gives "ab12". Without a CR the count is huge and substr stops at the end of the text.
    return headers.substr(at, headers.find('\r', at) - at);
}

// Gives every test its own service process, so request counts start at zero and a script set by
// one test cannot reach another. Tests start the program with share(), drive it with curl(), then
// judge it by what the service logged and counted.
class FeaturesCLI : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        fs::create_directories(dir_ / "home");
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
        // 307207 bytes, deliberately not a multiple of 1024, so a transfer that loses or pads a
        // short last block fails the comparison with the source.
        writeFile(dir_ / "source.bin", patternedBytes(300 * 1024 + 7, 31, 7));
        // Must be up before anything calls base(), which reads the port from the running process.
        service_ = std::make_unique<FixtureProcess>(
            std::vector<std::string>{"python3", fixturePath("service/standin.py")});
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(service_->port()); }

    void control(const std::string& path, const std::string& json) {
        // The reply is discarded; a control request that fails is noticed only when a later
        // expectation does not hold.
        curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", json,
              base() + "/__control/" + path});
    }
    std::int64_t count(const std::string& path) {
        // A path nobody has requested is missing from the counts and reads as 0 instead of failing
        // the lookup.
        Value v = pwk::parseJson(curl({base() + "/__control/counts"}));
        return v.asDict().at("counts").asDict().get(path, Value(0)).asInt();
    }
    // The bodies of the first `n` notices, decoded, with each request's log record.
    std::vector<Dict> notices(std::size_t n, std::vector<Dict>* records = nullptr) {
        std::vector<Dict> out;
        for (std::size_t i = 0; i < n; ++i) {
            // Each wait has to move on past the line found before; the loop, and repeated calls
            // within one test, depend on that to get successive notices. After 30 seconds without
            // one the result is shorter than n, so callers assert the size before indexing.
            auto line = service_->waitFor("\"path\": \"" + NOTIFY + "\"", 30s);
            if (!line) break;
            Dict record = pwk::parseJson(*line).asDict();
            // The log line is JSON and holds the request body as a string that is JSON again,
            // hence the second parse.
            out.push_back(pwk::parseJson(record.at("body").asString()).asDict());
            if (records) records->push_back(record);
        }
        return out;
    }

    ProgramRun share(const std::vector<std::string>& words, const std::string& tag = "share",
                     std::vector<std::string> env = {}) {
        std::vector<std::string> argv = shareCommand(words);
        // Goes directly after the program name, ahead of the words from shareCommand. Tests that
        // start several programs in the same directory give each a different tag.
        argv.insert(argv.begin() + 1, "--cli");
        env.push_back("FILESHARE_TEST=" + base());
        env.push_back(pwk::test::LOCAL_PAGE_SCRIPTS);
        return ProgramRun(dir_, argv, tag, env);
    }

    // Empty until SetUp starts the process; destroyed with the fixture, after the test body's own
    // programs.
    std::unique_ptr<FixtureProcess> service_;
};

TEST_F(FeaturesCLI, TheVersionDocumentIsCachedForAnHourUnderItsKeysDigest) {
    // Both runs use the same directory, so the second can find what the first stored. A count of
    // one afterwards proves that it did not ask again.
    for (int i = 0; i < 2; ++i) {
        Outcome o = ProgramRun(dir_, {BINARY.string(), "--cli", "--version"},
                               "version" + std::to_string(i), {"FILESHARE_TEST=" + base()})
                        .wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_NE(o.out.find("Parcelwick v"), std::string::npos) << o.out;
    }
    EXPECT_EQ(count("/version"), 1);
    std::string key = base() + "/version?format=json";
    // Python computes the expected file name independently of the program: an 8-byte BLAKE2s
    // digest of the full URL gives 16 hex digits, then ".json". The URL includes the service's
    // port, so the name differs from one service to another.
    std::string name =
        pwk::test::runShell("python3 -c 'import hashlib,sys; print(hashlib.blake2s(sys.argv[1]."
                            "encode(), digest_size=8).hexdigest() + \".json\", end=\"\")' " +
                            pwk::test::shellQuote(key))
            .out;
    // Searching the whole tree keeps the test independent of where under the directory the cache
    // lives.
    bool found = false;
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        found = found || entry.path().filename() == name;
    EXPECT_TRUE(found) << name;
}

TEST_F(FeaturesCLI, AServiceThatNeverAnswersHoldsTheShareOnlyForItsTimeLimit) {
    // Has to be set before the share starts, because the version check happens before the link is
    // printed.
    control("script", R"({"path": "/version", "hold": true})");
    ProgramRun run = share({"source.bin"});
    // Without a limit on the version check the link would never come.
    std::string link = run.waitForLine(LINK_PREFIX, 60s);
    EXPECT_FALSE(link.empty()) << run.out() << run.err();
    // Shows that the request really was sent and held, so the link did not come merely because the
    // check was skipped.
    EXPECT_EQ(count("/version"), 1);
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait().code, 0);
    // Lets go of the held request once the program has ended, so the service is not left with it
    // at teardown.
    control("release", R"({"path": "/version"})");
}

TEST_F(FeaturesCLI, ADownloadGivesOneNoticeAndItsAcknowledgementNone) {
    ProgramRun run = share({"source.bin", "--receipt=r@x.test"});
    std::string link = run.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << run.out() << run.err();
    // Headers go to standard output and the body to a file, so the returned text is the headers
    // alone.
    std::string headers = curl({"-D", "-", "-o", (dir_ / "got.bin").string(), link});
    EXPECT_EQ(readFile(dir_ / "got.bin"), readFile(dir_ / "source.bin"));
    std::string downloadId = downloadIdIn(headers);
    ASSERT_FALSE(downloadId.empty()) << headers;
    std::vector<Dict> records;
    // Waiting for the notice before the acknowledgement is posted ties it to the download itself.
    auto sent = notices(1, &records);
    ASSERT_EQ(sent.size(), 1u);
    // The recipient's acknowledgement of the same download, and a confirmation nobody asked
    // for (no such route without --receipt-confirm).
    EXPECT_EQ(curl({"-X", "POST", "--data", "{\"downloadId\": \"" + downloadId + "\"}",
                    link + "/complete"}),
              "OK");
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "--data", "{}",
                    link + "/receipt/confirm"}),
              "404");
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait().code, 0);
    // Counted after the program has exited, when it can send nothing more; a second notice caused
    // by the acknowledgement would make this 2.
    EXPECT_EQ(count(NOTIFY), 1);

    std::vector<std::string> keys;
    for (const auto& [k, v] : sent[0])
        keys.push_back(k);
    // Compared as a sequence, so the order of the fields is checked along with their names, and an
    // extra field fails too.
    EXPECT_EQ(keys, (std::vector<std::string>{"emails", "link", "fileName", "downloadId",
                                              "connectionType", "clientInfo", "recipientAuthMode",
                                              "recipientIdentity"}));
    EXPECT_EQ(sent[0].at("emails"), Value(List{Value("r@x.test")}));
    EXPECT_EQ(sent[0].at("link"), Value(link));
    EXPECT_EQ(sent[0].at("fileName"), Value("source.bin"));
    EXPECT_EQ(sent[0].at("downloadId"), Value(downloadId));
    EXPECT_EQ(sent[0].at("connectionType"), Value("http"));
    const Dict& info = sent[0].at("clientInfo").asDict();
    EXPECT_EQ(info.at("userAgent").asString().rfind("curl/", 0), 0u);
    EXPECT_EQ(info.at("domain"), Value(link.substr(7, link.rfind('/') - 7)));
    EXPECT_EQ(sent[0].at("recipientAuthMode"), Value("none"));
    // The key is present even when no recipient was identified; it then holds an empty Value.
    EXPECT_EQ(sent[0].at("recipientIdentity"), Value());
    EXPECT_EQ(records[0].at("query"), Value("language=en"));
}

TEST_F(FeaturesCLI, TheLastShareWaitsForItsNoticeAndAFailingServiceFailsNothing) {
    struct Case {
        const char* name;
        std::string script;
        int status;
    };
    // With "times" at 1 each script is spent on one notice, so the first case does not affect the
    // second.
    const Case cases[] = {
        {"slow service", R"({"path": "/api/receipt/notify/", "delay": 2, "times": 1})", 200},
        {"service error", R"({"path": "/api/receipt/notify/", "status": 500, "times": 1})", 500},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control("script", c.script);
        // The limit of one download makes the program end by itself. No signal is sent, so wait()
        // covers its ordinary shutdown, including the pending notice.
        ProgramRun run = share({"source.bin", "--receipt=r@x.test", "--max-downloads", "1"},
                               "share" + std::to_string(n++));
        std::string link = run.waitForLine(LINK_PREFIX);
        ASSERT_FALSE(link.empty()) << run.out() << run.err();
        std::string got = (dir_ / "got.bin").string();
        curl({"-o", got, link});
        EXPECT_EQ(readFile(got), readFile(dir_ / "source.bin"));
        Outcome o = run.wait();
        // Wall clock seconds since the epoch, because the value is compared with a time logged by
        // another process; a steady clock would not be comparable. In the slow case a program that
        // left at once would be gone about two seconds before the reply, and the comparison with
        // t1 would fail.
        double exited =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        std::vector<Dict> records;
        ASSERT_EQ(notices(1, &records).size(), 1u);
        EXPECT_EQ(records[0].at("status"), Value(c.status));
        // The reply went out before the program ended.
        EXPECT_LE(records[0].at("t1").asDouble(), exited);
    }
}

// Behind a pickup code the confirmation is the recipient's alone: a stranger's, without the
// code or with a wrong one, reaches neither the service nor the count, and the recipient's
// message arrives without its control and direction characters.
TEST_F(FeaturesCLI, AConfirmationNeedsThePickupCodeAndArrivesCleaned) {
    ProgramRun run = share({"source.bin", "--receipt=r@x.test", "--receipt-confirm=Got it?",
                            "--pickup-code", "246810"});
    std::string link = run.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << run.out() << run.err();
    const std::string code = "X-PWK-Pickup: 246810";
    // Returns just the status code, as the body is thrown away. `extra` carries the pickup header,
    // or nothing for a stranger without the code.
    auto confirm = [&](const std::vector<std::string>& extra, const std::string& message) {
        std::vector<std::string> args{
            "-o",     "/dev/null",
            "-w",     "%{http_code}",
            "-X",     "POST",
            "--data", pwk::toJson(Dict{{"message", message}}, pwk::JSON_COMPACT_UTF8)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(link + "/receipt/confirm");
        return curl(args);
    };
    std::string headers = curl({"-D", "-", "-o", "/dev/null", "-H", code, link});
    std::string downloadId = downloadIdIn(headers);
    ASSERT_FALSE(downloadId.empty()) << headers;
    // Download and acknowledgement come first so that the last confirmation below is one that
    // counts, and the two refusals can only be due to the code.
    curl({"-o", "/dev/null", "-X", "POST", "-H", code, "--data",
          "{\"downloadId\": \"" + downloadId + "\"}", link + "/complete"});
    EXPECT_EQ(confirm({}, "a stranger"), "401");
    EXPECT_EQ(confirm({"-H", "X-PWK-Pickup: 999999"}, "a stranger"), "401");
    // Escape, bell, U+009B and the direction override U+202E are dropped one by one, while the
    // printable rest of the escape sequence stays: "got ", "]0;x" and "it" join to "got ]0;xit".
    EXPECT_EQ(confirm({"-H", code}, "got \x1b]0;x\x07it\xc2\x9b\xe2\x80\xae"), "200");
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait().code, 0);

    auto sent = notices(2);
    ASSERT_EQ(sent.size(), 2u);
    // One notice for the download and one for the accepted confirmation; the two refused ones add
    // nothing.
    EXPECT_EQ(count(NOTIFY), 2);
    EXPECT_EQ(sent[1].at("receiverMessage"), Value("got ]0;xit"));
    EXPECT_EQ(run.out().find("a stranger"), std::string::npos);
}

TEST_F(FeaturesCLI, AConfirmationCountsOnlyAfterADownloadAndOnceForEach) {
    ProgramRun run = share({"source.bin", "--receipt=r@x.test", "--receipt-confirm=Got it?"});
    std::string link = run.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << run.out() << run.err();
    // All five get "OK" whether or not they are passed on, so the replies cannot tell which one
    // counted. Only the notices read at the end show it.
    auto confirmFive = [&](const std::string& message) {
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(curl({"-X", "POST", "--data",
                            pwk::toJson(Dict{{"message", message}}, pwk::JSON_COMPACT_UTF8),
                            link + "/receipt/confirm"}),
                      "OK");
    };
    confirmFive("too early");
    std::string headers = curl({"-D", "-", "-o", "/dev/null", link});
    std::string downloadId = downloadIdIn(headers);
    ASSERT_FALSE(downloadId.empty()) << headers;
    // Here the body is wanted as the return value, so the headers go to a file and are checked
    // there for the content type.
    std::string reply = curl({"-D", (dir_ / "complete.h").string(), "-X", "POST", "--data",
                              "{\"downloadId\": \"" + downloadId + "\"}", link + "/complete"});
    EXPECT_EQ(pwk::parseJson(reply),
              Value(Dict{{"confirmRequired", true}, {"message", "Got it?"}}));
    EXPECT_NE(readFile(dir_ / "complete.h").find("application/json; charset=utf-8"),
              std::string::npos);
    // 1024 times four bytes is 4096, half of them letters and half line ends. The forwarded text
    // must be 2048 bytes without line ends; cutting the raw text to 2048 first and then removing
    // them would leave only 1024.
    std::string longReply;
    for (int i = 0; i < 1024; ++i)
        longReply += "ok\r\n";
    confirmFive(longReply);
    // A second download, acknowledged, allows one more.
    std::string secondId = downloadIdIn(curl({"-D", "-", "-o", "/dev/null", link}));
    ASSERT_FALSE(secondId.empty());
    curl({"-o", "/dev/null", "-X", "POST", "--data", "{\"downloadId\": \"" + secondId + "\"}",
          link + "/complete"});
    confirmFive("second");
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait().code, 0);

    // Fifteen confirmations were posted, yet four notices are expected in this order: first
    // download, its confirmation, second download, its confirmation. The five early ones and the
    // repeats leave no trace.
    auto sent = notices(4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(count(NOTIFY), 4);
    int confirmations = 0;
    // The sender's question appears only in confirmation notices, which tells them apart from
    // download notices.
    for (const auto& n : sent)
        confirmations += n.contains("senderMessage");
    EXPECT_EQ(confirmations, 2);
    EXPECT_EQ(sent[3].at("receiverMessage"), Value("second"));
    EXPECT_EQ(sent[0].at("downloadId"), Value(downloadId));
    const Dict& confirm = sent[1];
    EXPECT_EQ(confirm.at("senderMessage"), Value("Got it?"));
    EXPECT_EQ(confirm.at("emails"), Value(List{Value("r@x.test")}));
    std::string forwarded = confirm.at("receiverMessage").asString();
    EXPECT_EQ(forwarded.size(), 2048u);
    EXPECT_EQ(forwarded.find_first_of("\r\n"), std::string::npos);
}

TEST_F(FeaturesCLI, AnEmailCheckAloneIsTheModeTheNoticeNames) {
    // The receipt goes to a different address from the recipient's, so the identity checked below
    // cannot be the notice's addressee by mistake.
    ProgramRun run = share({"source.bin", "--recipient-email", "r@x.test", "--receipt=s@x.test"});
    std::string link = run.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << run.out() << run.err();
    // The share relays the code request to the service (its base plus "/api").
    std::string asked = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                              R"({"email": "r@x.test"})", link + "/email/request"});
    EXPECT_EQ(pwk::parseJson(asked), Value(Dict{{"success", true}})) << asked;
    EXPECT_EQ(count("/api/otp/email/request/"), 1);
    std::string got = (dir_ / "got.bin").string();
    // Address and code travel as headers on the download itself, after the code has been
    // requested.
    curl({"-o", got, "-H", "X-PWK-EmailAddress: r@x.test", "-H", "X-PWK-EmailOTP: 123456", link});
    EXPECT_EQ(readFile(got), readFile(dir_ / "source.bin"));
    auto sent = notices(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("recipientAuthMode"), Value("email"));
    EXPECT_EQ(sent[0].at("recipientIdentity"), Value("r@x.test"));
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait().code, 0);
}

TEST_F(FeaturesCLI, TheAliasIsTheLinkAndNeverCutsTheStaticFiles) {
    struct Case {
        std::string alias;
        std::string segment;
    };
    // The first alias has to be percent-encoded in the link. The second is a prefix of "static":
    // removing "/s" from a path without checking for a whole segment would turn
    // "/static/js/Checksum.js" into "tatic/js/Checksum.js" and lose the file.
    const Case cases[] = {{"a b", "a%20b"}, {"s", "s"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        ProgramRun run = share({"source.bin", "--alias", c.alias}, "alias" + std::to_string(n++));
        std::string link = run.waitForLine(LINK_PREFIX);
        ASSERT_FALSE(link.empty()) << run.out() << run.err();
        EXPECT_EQ(link.substr(link.rfind('/') + 1), c.segment);
        std::string got = (dir_ / "got.bin").string();
        curl({"-o", got, link});
        EXPECT_EQ(readFile(got), readFile(dir_ / "source.bin"));
        // The static files are requested beside the link, not below it, so the last segment is cut
        // off first.
        std::string root = link.substr(0, link.rfind('/'));
        EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", root + "/static/js/Checksum.js"}),
                  "200");
        ::kill(run.pid(), SIGINT);
        EXPECT_EQ(run.wait().code, 0);
    }
}

TEST_F(FeaturesCLI, ForcedRelayAnswersAnOfferWithItsReason) {
    ProgramRun run = share({"source.bin"});
    std::string link = run.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << run.out() << run.err();
    // The status is written on a line of its own after the body, and the text after the last
    // newline is taken as the status, so newlines in the body do no harm.
    std::string reply = curl({"-w", "\n%{http_code}", link + "/offer"});
    EXPECT_NE(reply.find("WebRTC connections are disabled by server policy (--force-relay). "
                         "Please use HTTP download mode."),
              std::string::npos)
        << reply;
    EXPECT_EQ(reply.substr(reply.rfind('\n') + 1), "403");
    ::kill(run.pid(), SIGINT);
    run.wait();
}

TEST_F(FeaturesCLI, ReportingSendsErrorsWithoutWritingOrShowingTheEndpoint) {
    FixtureProcess receiver({"python3", fixturePath("sentry_receiver.py")}, false);
    // The receiver announces its port in a line such as "PORT 5000"; dropping the first five
    // characters leaves the number for the endpoint.
    auto portLine = receiver.waitFor("PORT ", 30s, 0);
    ASSERT_TRUE(portLine);
    const std::string dsn = "http://feedc0de@127.0.0.1:" + portLine->substr(5) + "/7";
    // A JSON file that cannot be written is reported, and the share goes on.
    std::vector<std::string> argv = shareCommand({"source.bin", "--json", "/nonexistent/x.json"});
    // Put together here instead of through share(), which adds only --cli at the front.
    argv.insert(argv.begin() + 1, {"--cli", "--enable-reporting"});
    ProgramRun run(dir_, argv, "share", {"FILESHARE_TEST=" + base(), "PWK_REPORTING_DSN=" + dsn});
    ASSERT_FALSE(run.waitForLine(LINK_PREFIX).empty()) << run.out() << run.err();
    auto report = receiver.waitFor("\"path\"", 30s);
    ASSERT_TRUE(report) << run.out() << run.err();
    // The 7 that ends the endpoint is its project number and comes back in the request path, so
    // this shows that the report was addressed from the configured value.
    EXPECT_NE(report->find("/api/7/envelope/"), std::string::npos) << *report;
    ::kill(run.pid(), SIGINT);
    Outcome o = run.wait();
    // Checked after exit over both output streams, so messages printed during shutdown are covered
    // as well.
    EXPECT_EQ((o.out + o.err).find("feedc0de"), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        EXPECT_NE(entry.path().filename(), ".secret") << entry.path();
}

} // namespace
