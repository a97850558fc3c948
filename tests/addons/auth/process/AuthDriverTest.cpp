/*
 * Runs the auth driver as a separate process against the rig's service and checks both sides: the
 * driver's output and exit code, and the requests and state the service recorded. The login tests
 * cover the console and the browser, where the test plays the user by sending control messages
 * while the driver polls. The authorize test starts from the credential file of an earlier login
 * and counts requests for each case. The remaining tests cover refused saves, ended prompts and
 * secrets in output or error reports. A driver that is still running has to be watched with
 * waitFor before the next step is taken.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "addons/auth/Device.h"
#include "addons/auth/process/AuthRig.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::appearInOrder;
using test::AuthRig;
using test::DriverRun;

// Holds the steps shared by the tests: a console login, reading the raw identifier, and a browser
// command whose calls can be inspected.
class AuthDriverTest : public ::testing::Test {
protected:
    // A console login of a@b.test with the stand-in's code.
    void consoleLogin(const std::string& email = "a@b.test") {
        // The code goes to standard input, where the driver's prompt reads it. A failed ASSERT
        // leaves this helper alone, not the test that called it.
        DriverRun run = rig.driver({"login", email, "cli"}, rig.otp() + "\n");
        ASSERT_EQ(run.code, 0) << run.output;
    }
    // The driver may print other lines, so the identifier is taken from a line made up of exactly
    // 32 hex digits, and no such line gives an empty string. EXPECT is used because ASSERT needs a
    // function returning void.
    std::string rawDeviceId() {
        DriverRun run = rig.driver({"id"});
        EXPECT_EQ(run.code, 0) << run.output;
        std::smatch m;
        std::regex line(R"((^|\n)([0-9a-f]{32})\n)");
        if (!std::regex_search(run.output, m, line)) return {};
        return m[2];
    }
    // A BROWSER command that records each address it is given, one per line.
    std::string browserStub() {
        // The script appends, so a second opening would show as a second line. The path of the
        // record is written into it in full, which makes it independent of the folder the driver
        // runs in.
        std::string stub = rig.dir().write("browser.sh", "#!/bin/sh\necho \"$1\" >> \"" +
                                                             (rig.dir() / "opened") + "\"\n");
        ::chmod(stub.c_str(), 0755);
        return stub;
    }
    // Reads the record anew on each call, so it can be polled while the driver is running.
    std::vector<std::string> opened() {
        std::vector<std::string> lines;
        std::istringstream in(test::readText(rig.dir().path() / "opened"));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    // GoogleTest builds a new fixture object for each test, so every test gets its own rig.
    AuthRig rig;
};

TEST_F(AuthDriverTest, ConsoleLoginBindsAndWritesAPrivateCredentialFile) {
    // The driver inherits this umask. Under 022 a plainly created file would be 0644, so the 0600
    // checked later must come from the driver itself. The old mask is put back before the first
    // ASSERT that could leave the test.
    mode_t old = ::umask(022);
    test::TempDir scratch("pwk-auth-key");
    // An older file readable by others is replaced by a private one.
    rig.dir().write("work/.credential", "{}");
    ::chmod(rig.credential().c_str(), 0644);

    // Three answers for three prompts: a wrong code, an empty line, and the right code with blanks
    // around it, which must be trimmed.
    DriverRun run = rig.driver({"login", "a@b.test", "cli"},
                               "000000\n\n  " + rig.otp() + "  \n");
    ::umask(old);
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_TRUE(appearInOrder(run.output, {"[CLI-AUTH] Please check your email for OTP code",
                                           "Enter OTP code: ", "[ERROR] Wrong code",
                                           "   Please try again...", "Enter OTP code: ",
                                           "[ERROR] OTP code cannot be empty. Please try again.",
                                           "Enter OTP code: ", "[OK] OTP verification successful",
                                           "login: true"}))
        << run.output;
    // The first login's old server key is the endorsement key: the update finds no usable
    // file and the save writes it whole.
    EXPECT_NE(run.output.find("[KEY-ROTATION] Server public key updated"), std::string::npos);

    // Both forms passed their forgery check, and one device/login verified.
    for (const std::string path : {"/user/login", "/user/login/otp"}) {
        auto posts = rig.requests("POST", path);
        ASSERT_FALSE(posts.empty()) << path;
        // Every recorded form is checked, so one that was refused and then repeated would be
        // noticed even though the login succeeded.
        for (const auto& p : posts)
            EXPECT_EQ(p.at("status"), Value(200)) << path;
    }
    auto binds = rig.requests("POST", "/api/device/login");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].at("status"), Value(200));
    EXPECT_EQ(binds[0].at("headers").asDict().get("Content-Type"), Value("application/json"));
    // rfind with position 0 looks at the start of the name alone, so a result of 0 means the
    // header begins with the prefix.
    for (const auto& [name, value] : binds[0].at("headers").asDict())
        EXPECT_NE(name.rfind("X-PWK-", 0), 0u) << name;
    Dict state = rig.state();
    EXPECT_EQ(state.at("deviceLogins"), Value(1));
    EXPECT_EQ(state.at("loginForm"), Value(Dict{{"email", Value("a@b.test")},
                                                {"source", Value("cli")},
                                                {"language", Value("en")}}));

    // The poll names the public device id and the client version, then the query token and
    // the address.
    auto polls = rig.requests("GET", "/user/authentication");
    ASSERT_FALSE(polls.empty());
    // The driver prints the raw identifier; the service is given its hash. Both are needed below:
    // the hash to find the binding, the raw value to open the credential file.
    std::string raw = rawDeviceId();
    EXPECT_EQ(raw.size(), 32u);
    EXPECT_EQ(rawDeviceId(), raw) << "the same machine, the same identifier";
    std::string publicId = Device::hash(raw);
    EXPECT_TRUE(std::regex_match(polls.back().at("query").asString(),
                                 std::regex("deviceId=" + publicId +
                                            "&clientVersion=[^&]+&token=[0-9a-f]{32}"
                                            "&email=a%40b.test")))
        << polls.back().at("query").asString();
    // ASSERT, because the bound key is looked up under this name further down.
    ASSERT_TRUE(state.at("bound").asDict().contains(publicId));

    // The file: private, in its key order, readable by an independent implementation.
    EXPECT_EQ(test::fileMode(rig.credential()), 0600u);
    Dict file = parseJson(test::readText(rig.credential())).asDict();
    std::vector<std::string> names;
    for (const auto& [k, v] : file)
        names.push_back(k);
    // Comparing lists checks the order as well as the names.
    EXPECT_EQ(names, (std::vector<std::string>{"nonce", "serverPublicKey", "email", "ciphertext",
                                               "version"}));
    EXPECT_EQ(file.at("serverPublicKey"), state.at("serverPublicKey"));
    std::string keyFile = scratch / "device.der";
    // The tool gets the raw identifier to open the sealed part and a path for the private key,
    // which openssl reads afterwards. The key file goes to the scratch folder, outside the
    // driver's storage.
    DriverRun opened = test::runTool({"python3", testing::fixturePath("service/open_credential.py"),
                                      rig.credential().string(), raw, keyFile});
    ASSERT_EQ(opened.code, 0) << opened.output;
    Dict sealed = parseJson(opened.output).asDict();
    EXPECT_EQ(sealed.at("keys"),
              Value(List{Value("clientPrivateKey"), Value("clientPublicKey"), Value("deviceId"),
                         Value("serialNumber"), Value("createdAt")}));
    EXPECT_EQ(sealed.at("publicMatches"), Value(true));
    EXPECT_EQ(sealed.at("compact"), Value(true));
    // The public key sealed in the file must be the one the service bound to this device;
    // otherwise a later authorization would use a key the service does not know.
    EXPECT_EQ(sealed.at("clientPublicKey"), state.at("bound").asDict().at(publicId));
    // The sealed data names the device by the hash, not by the raw identifier that opens it.
    EXPECT_EQ(sealed.at("deviceId"), Value(publicId));
    // UTC with six digits of fraction, and the offset spelled "+00:00" instead of "Z".
    EXPECT_TRUE(std::regex_match(sealed.at("createdAt").asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));
    DriverRun pkey = test::runTool({"openssl", "pkey", "-inform", "DER", "-in", keyFile, "-noout",
                                    "-text"});
    EXPECT_EQ(pkey.code, 0) << pkey.output;
    EXPECT_NE(pkey.output.find("P-384"), std::string::npos) << pkey.output;
}

TEST_F(AuthDriverTest, WebLoginFromTheRegistrationPage) {
    std::string stub = browserStub();
    ChildProcess login(rig.driverOptions({"login", "-", "web"}, {{"BROWSER", stub}}));
    // With standard input closed the login cannot depend on anything typed at the console.
    login.closeStdin();
    ASSERT_TRUE(test::waitFor([&] { return !opened().empty(); }, 60s));
    std::string url = opened().at(0);
    std::smatch m;
    // The dots of the base address are escaped first, since a bare dot in a pattern would match
    // any character.
    ASSERT_TRUE(std::regex_match(url, m,
                                 std::regex(std::regex_replace(rig.base(), std::regex("\\."),
                                                               "\\.") +
                                            "/device/register\\?deviceId=([0-9a-f]{32})"
                                            "&session=([0-9a-f]{32})")))
        << url;
    std::string publicId = m[1], session = m[2];
    EXPECT_EQ(publicId, Device::hash(rawDeviceId()));

    // The user completes the e-mail phase in the browser.
    rig.control("POST", "login", {{"email", Value("w@b.test")}, {"session", Value(session)}});
    // The output is read to its end before waiting for the exit, since a child blocked on a full
    // pipe would never finish.
    std::string output = login.readAll(240s);
    EXPECT_EQ(login.wait(30s), 0) << output;
    EXPECT_NE(output.find("Please input OTP in the web page..."), std::string::npos) << output;
    EXPECT_EQ(opened().size(), 1u) << "the code page is not opened a second time";
    EXPECT_TRUE(rig.state().at("bound").asDict().contains(publicId));
    EXPECT_EQ(parseJson(test::readText(rig.credential())).asDict().at("email"), Value("w@b.test"));
}

TEST_F(AuthDriverTest, WebLoginWithAnAddressOpensTheCodePage) {
    std::string stub = browserStub();
    {
        ChildProcess login(rig.driverOptions({"login", "a+b@x.test", "web"}, {{"BROWSER", stub}}));
        login.closeStdin();
        ASSERT_TRUE(test::waitFor([&] { return !opened().empty(); }, 60s));
        EXPECT_EQ(opened().at(0), rig.base() + "/user/login/otp?email=a%2Bb%40x.test");
        rig.control("POST", "login", {{"email", Value("a+b@x.test")}});
        std::string output = login.readAll(240s);
        EXPECT_EQ(login.wait(30s), 0) << output;
    }
    // A web login that starts with an address still reports "cli" as the source of its form.
    EXPECT_EQ(rig.state().at("loginForm").asDict().at("source"), Value("cli"));
    // Without a browser the address is printed and the login goes on; the service learns the
    // user's language.
    ChildProcess login(rig.driverOptions({"login", "c@x.test", "web"},
                                         {{"BROWSER", "/nonexistent/browser"},
                                          {"PATH", "/nonexistent"},
                                          {"PWK_LANGUAGE", "zh_CN"}}));
    login.closeStdin();
    std::string output;
    // Each round reads at most one more line and keeps it, so the text is searched as a whole and
    // readAll can later add the rest. PATH leads nowhere, which keeps the driver from finding
    // another program to open the page. The awaited line is in Chinese because of PWK_LANGUAGE.
    ASSERT_TRUE(test::waitFor(
        [&] {
            if (auto line = login.readLine(100ms)) output += *line + "\n";
            return output.find("请手动访问：") != std::string::npos;
        },
        60s));
    rig.control("POST", "login", {{"email", Value("c@x.test")}});
    output += login.readAll(240s);
    EXPECT_EQ(login.wait(30s), 0) << output;
    EXPECT_NE(output.find("[WEB-AUTH] Failed to open browser: "), std::string::npos) << output;
    EXPECT_NE(output.find("请手动访问：" + rig.base() + "/user/login/otp?email=c%40x.test"),
              std::string::npos)
        << output;
    // The locale name zh_CN is sent to the service as the script form zh_Hans.
    EXPECT_EQ(rig.state().at("loginForm").asDict().at("language"), Value("zh_Hans"));
}

// Two logins fail at different points: the first when the credential file is written, the second
// when the service's reply does not fit together. Neither may report success.
TEST_F(AuthDriverTest, LoginFailuresLeaveNoBinding) {
    // A folder where the file goes: the save fails, and so does the login.
    fs::create_directory(rig.credential());
    DriverRun blocked = rig.driver({"login", "a@b.test", "cli"}, rig.otp() + "\n");
    EXPECT_EQ(blocked.code, 1) << blocked.output;
    EXPECT_NE(blocked.output.find("[CREDENTIAL] [ERROR] Failed to save credentials"),
              std::string::npos)
        << blocked.output;
    EXPECT_EQ(blocked.output.find("login: true"), std::string::npos);
    // The folder has to go, or the next login would fail for the same reason and prove nothing
    // about the mismatched key.
    fs::remove(rig.credential());

    // A reply whose public half belongs to another key binds nothing.
    rig.control("POST", "auth", {{"keyMode", Value("mismatch")}});
    // The login above used the same service, so the count is compared with its value just before
    // the second attempt instead of with zero.
    std::int64_t before = rig.state().at("deviceLogins").asInt();
    DriverRun mismatch = rig.driver({"login", "a@b.test", "cli"}, rig.otp() + "\n");
    EXPECT_EQ(mismatch.code, 1) << mismatch.output;
    EXPECT_EQ(rig.state().at("deviceLogins").asInt(), before);
    EXPECT_FALSE(fs::exists(rig.credential()));
}

TEST_F(AuthDriverTest, AuthorizeInASecondProcess) {
    // All rows use the credential file written by this login and run against the same service, so
    // their order matters.
    consoleLogin();
    struct Case {
        const char* name;
        std::vector<Dict> scripts;
        bool rotate;
        std::vector<std::string> args;
        int code;
        std::int64_t posts, keyFetches, binds;
        std::vector<std::string> lines; // in this order in the output
    };
    // Answers the next POST with 403 once and then stops applying; the GET polls of a login are
    // not affected.
    const Dict post403{{"path", Value("/user/authentication")}, {"method", Value("POST")},
                       {"status", Value(403)}, {"times", Value(1)}};
    auto statusOnce = [](int status) {
        return Dict{{"path", Value("/user/authentication")}, {"method", Value("POST")},
                    {"status", Value(status)}, {"times", Value(1)}};
    };
    Dict post403Twice = post403;
    post403Twice.set("times", Value(2));
    // The numbers after the arguments are the exit code, then the POSTs, key fetches and bindings
    // added by the row. A rotated key costs two POSTs and one fetch: 403, new key, second try,
    // binding. If the second try is 403 too, the driver gives up with no third. 401 and 400 end at
    // once without a fetch. Two calls in one process, in turn or in two threads, share a single
    // POST.
    const std::vector<Case> cases = {
        {"plain", {}, false, {"authorize"}, 0, 1, 0, 1, {"authorize: 1/1"}},
        {"a second call sends nothing", {}, false, {"authorize-twice"}, 0, 1, 0, 1,
         {"authorize: 1 1"}},
        {"two threads at once", {}, false, {"authorize", "2"}, 0, 1, 0, 1, {"authorize: 2/2"}},
        {"rotated key: 403, fetch, retry", {}, true, {"authorize"}, 0, 2, 1, 1,
         {"[KEY-ROTATION] Server returned 403 - key rotation detected",
          "[KEY-ROTATION] Updated to latest server key: ", "authorize: 1/1"}},
        {"403, fetch, 403", {post403Twice}, false, {"authorize"}, 1, 2, 1, 0,
         {"[KEY-ROTATION] Server returned 403 - key rotation detected",
          "[KEY-ROTATION] Updated to latest server key: ",
          "[KEY-ROTATION] Server returned 403 - key rotation detected",
          "[ERROR] Still getting 403 after key update - authentication failed",
          "authorize: 0/1"}},
        {"401", {statusOnce(401)}, false, {"authorize"}, 1, 1, 0, 0,
         {"UnauthorizedError: Unauthorized operation (401)", "authorize: 0/1"}},
        {"400", {statusOnce(400)}, false, {"authorize"}, 1, 1, 0, 0,
         {"UnauthorizedError: Unauthorized operation (400)"}},
    };
    for (const auto& c : cases) {
        for (const auto& s : c.scripts)
            rig.script(s);
        if (c.rotate) rig.control("POST", "rotate");
        // The service keeps running totals, and the login and earlier rows have already added to
        // them, so each row is judged by the difference.
        std::int64_t posts = rig.count("/user/authentication");
        std::int64_t keys = rig.count("/api/server/key");
        std::int64_t binds = rig.count("/api/device/login");
        DriverRun run = rig.driver(c.args);
        EXPECT_EQ(run.code, c.code) << c.name << "\n" << run.output;
        EXPECT_EQ(rig.count("/user/authentication") - posts, c.posts) << c.name;
        EXPECT_EQ(rig.count("/api/server/key") - keys, c.keyFetches) << c.name;
        EXPECT_EQ(rig.count("/api/device/login") - binds, c.binds) << c.name;
        EXPECT_TRUE(appearInOrder(run.output, c.lines)) << c.name << "\n" << run.output;
    }
    // The fetched key is shown cut to 30 characters.
    rig.control("POST", "rotate");
    std::string key = rig.state().at("serverPublicKey").asString();
    DriverRun run = rig.driver({"authorize"});
    EXPECT_NE(run.output.find("[KEY-ROTATION] Updated to latest server key: " + key.substr(0, 30) +
                              "...\n"),
              std::string::npos)
        << run.output;
}

TEST_F(AuthDriverTest, PromptsEndOnCtrlCAndEndOfInput) {
    for (const std::string key : {"ctrl-c", "ctrl-d"}) {
        // Control keys need a terminal, which ordinary pipes do not give, so a helper runs the
        // driver, waits for "Email: " and sends the key. What follows "--" is the command to run.
        std::vector<std::string> argv{"python3", testing::fixturePath("service/pty_prompt.py"),
                                      "Email: ", key, "--", "env"};
        // A variable without a value is meant to be unset and cannot be written as NAME=VALUE, so
        // it is left out.
        for (const auto& [name, value] : rig.environment())
            if (value) argv.push_back(name + "=" + *value);
        // The second "sh" becomes $0, which makes the folder $1 and the driver $2; passed this way
        // the paths need no quoting. exec replaces the shell, so the exit status seen is the
        // driver's own.
        argv.insert(argv.end(), {"sh", "-c", "cd \"$1\" && exec \"$2\" login - cli", "sh",
                                 rig.work().string(), PWK_AUTH_DRIVER});
        DriverRun run = test::runTool(argv);
        // This is the helper's exit code; the driver's is the "exit" field of the printed result.
        ASSERT_EQ(run.code, 0) << run.output;
        Dict result = parseJson(run.output).asDict();
        EXPECT_EQ(result.at("prompted"), Value(true)) << key << run.output;
        // Ended by itself with 1: a read that stayed blocked would have been killed when the
        // tool's guard ran out (exit -9).
        EXPECT_EQ(result.at("exit"), Value(1)) << key << run.output;
        ASSERT_TRUE(result.at("seconds").isNumber()) << run.output;
        std::cout << key << " ended the login in " << result.at("seconds").asDouble() << " s\n";
    }
    // End of input at once (stdin closed) ends the login too, rather than asking forever.
    DriverRun closed = rig.driver({"login", "-", "cli"});
    EXPECT_EQ(closed.code, 1) << closed.output;
    // Covers all three runs of this test: none of them may have sent a login form without an
    // address.
    EXPECT_EQ(rig.requests("POST", "/user/login").size(), 0u);
}

TEST_F(AuthDriverTest, FailedPollsLeakNoSecretsToLogsOrReports) {
    testing::FixtureProcess receiver({"python3", testing::fixturePath("sentry_receiver.py")},
                                     false, 0);
    auto portLine = receiver.waitFor("PORT ", 60s, 0);
    ASSERT_TRUE(portLine);
    // substr(5) drops "PORT " from the receiver's line, so "PORT 8125" would give 8125. Reports
    // then go to the local receiver.
    std::string dsn = "http://testkey@127.0.0.1:" + portLine->substr(5) + "/42";

    rig.script({{"path", Value("/user/authentication")}, {"method", Value("GET")},
                {"status", Value(500)}, {"times", Value(3)}});
    std::string stub = browserStub();
    ChildProcess login(rig.driverOptions({"login", "-", "web"},
                                         {{"BROWSER", stub}, {"SENTRY_DSN", dsn}}));
    login.closeStdin();
    ASSERT_TRUE(test::waitFor([&] { return !opened().empty(); }, 60s));
    std::smatch m;
    std::string url = opened().at(0);
    ASSERT_TRUE(std::regex_search(url, m, std::regex("session=([0-9a-f]{32})")));
    std::string session = m[1];
    // Three failed polls, then the e-mail phase completes.
    ASSERT_TRUE(test::waitFor([&] { return rig.requests("GET", "/user/authentication").size() >= 3; },
                              120s));
    rig.control("POST", "login", {{"email", Value("leak@b.test")}, {"session", Value(session)}});
    std::string output = login.readAll(240s);
    ASSERT_EQ(login.wait(30s), 0) << output;

    // The address is listed plain and percent-encoded, since either form could slip into a
    // message. The bare names "session=", "token=" and "email=" catch any printed query string,
    // whatever its values.
    std::vector<std::string> secrets = {session, "leak@b.test", "leak%40b.test", "session=",
                                        "token=", "email=", rig.otp()};
    // Tokens are chosen by the driver, so they are collected from the requests the service
    // received.
    for (const auto& poll : rig.requests("GET", "/user/authentication")) {
        std::string query = poll.at("query").asString();
        std::smatch t;
        if (std::regex_search(query, t, std::regex("token=([0-9a-f]+)"))) secrets.push_back(t[1]);
    }
    // substr(7) removes a scheme such as "Bearer " and leaves the token, so it is found even if
    // printed without the scheme.
    for (const auto& bind : rig.requests("POST", "/api/device/login"))
        secrets.push_back(bind.at("headers").asDict().at("Authorization").asString().substr(7));
    std::size_t pollErrors = 0;
    // Counts the occurrences; ++at steps past the start of a hit so that the same one is not found
    // again. The newline right after the path means a message that carried the query would not be
    // counted.
    for (std::size_t at = 0;
         (at = output.find("[POLL-THREAD] Authentication polling error: HTTP error 500 for " +
                               rig.base() + "/user/authentication\n",
                           at)) != std::string::npos;
         ++at)
        ++pollErrors;
    EXPECT_EQ(pollErrors, 3u) << output;

    // The reports of those errors arrive before the driver ends (it flushes its reporter).
    ASSERT_TRUE(test::waitFor([&] { return receiver.count("POLL-THREAD") >= 3; }, 60s))
        << "reports: " << receiver.lines().size();
    // The reports are joined into one text, so each secret is searched for across all of them at
    // once.
    std::string reports;
    for (const auto& line : receiver.lines())
        reports += line + "\n";
    for (const auto& secret : secrets) {
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << "\n" << output;
        EXPECT_EQ(reports.find(secret), std::string::npos) << secret << "\n" << reports;
    }
}

} // namespace
} // namespace pwk
