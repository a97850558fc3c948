#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>

#include "bases/Utils/Clock.h"
#include "bases/Utils/Json.h"

#include "Core/cli/CliTestSupport.h"
#include "addons/API/ServiceStandin.h"
#include "fixtures/FixtureProcess.h"
#include "support/RunCommand.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;
using pwk::testing::testCa;

// Two service tunnel hosts, "one.test" and "two.test", each a bore stand-in whose control name
// the connect map sends to it, beside the service stand-in that lists them.
class TunnelPrefetchCli : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "source.bin", content_);
        service_.script({{"path", "/api/tunnel/token"},
                         {"json", pwk::parseJson(R"({"token": "test-token"})")}});
    }

    void listTwoDomains() {
        service_.script(
            {{"path", "/api/tunnels"}, {"json", pwk::parseJson(R"([{"domain": "one.test"},
                                                     {"domain": "two.test"}])")}});
    }

    static std::unique_ptr<FixtureProcess> boreServer(const std::string& mode = "normal") {
        return std::make_unique<FixtureProcess>(std::vector<std::string>{
            "python3", fixturePath("tunnel/bore_server.py"), "--cert", testCa().path("domains.pem"),
            "--key", testCa().path("domains.key"), "--tokens", "test-token", "--mode", mode});
    }

    std::vector<std::string> environment(const std::string& connectMap) const {
        return {"FILESHARE_TEST=" + service_.base(),
                "ONLY_BUILTIN_TUNNEL=", "PWK_TEST_CONNECT_MAP=" + connectMap,
                "PWK_CA_BUNDLE=" + testCa().path("ca.pem"), "PWK_LOGGING_LEVEL=DEBUG"};
    }

    std::string mapOf(int onePort, int twoPort) const {
        return "0.one.test:443=127.0.0.1:" + std::to_string(onePort) +
               ",0.two.test:443=127.0.0.1:" + std::to_string(twoPort);
    }

    // Shares `file` once; the link's host must be under one of the two domains, and curl
    // through the bore stand-in's visitor port gets the content whole.
    std::string shareAndDownload(const std::string& file, const std::string& connectMap,
                                 const std::string& tag) {
        ProgramRun share(dir_,
                         {BINARY.string(), "--cli", "share", file, "--max-downloads", "1", "--port",
                          std::to_string(pwk::getAvailablePort())},
                         tag, environment(connectMap));
        std::string link = share.waitForLine("https://", 60s);
        EXPECT_FALSE(link.empty()) << share.out() << share.err();
        std::smatch m;
        if (!std::regex_match(link, m,
                              std::regex("^https://(\\d+)\\.(one|two)\\.test/([A-Za-z0-9]{8})$"))) {
            ADD_FAILURE() << link << "\n" << share.err();
            return "";
        }
        fs::path got = dir_ / (tag + ".got"), head = dir_ / (tag + ".head");
        std::string visit = "http://127.0.0.1:" + m[1].str() + "/" + m[3].str();
        Outcome client =
            ProgramRun(dir_, {"curl", "-fsS", "-D", head.string(), "-o", got.string(), visit},
                       tag + "-curl")
                .wait();
        EXPECT_EQ(client.code, 0) << client.err;
        EXPECT_TRUE(readFile(got) == readFile(dir_ / file));
        // The completion notice the program's own downloader sends: the share ends now instead
        // of 5 s after the last byte.
        std::smatch id;
        std::string headers = readFile(head);
        if (std::regex_search(headers, id,
                              std::regex("\r?\n[Pp][Ww][Kk]-[Dd]ownload[Ii]d: "
                                         "([^\r\n]+)"))) {
            std::string notice = "{\"downloadId\": \"" + id[1].str() +
                                 "\", \"receivedBytes\": " + std::to_string(readFile(got).size()) +
                                 "}";
            Outcome told = ProgramRun(dir_,
                                      {"curl", "-fsS", "-o", "/dev/null", "-H",
                                       "Content-Type: application/json", "--data", notice,
                                       visit + "/complete"},
                                      tag + "-complete")
                               .wait();
            EXPECT_EQ(told.code, 0) << told.err;
        } else {
            ADD_FAILURE() << "no download id in " << headers;
        }
        Outcome o = share.wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        lastErr_ = o.err;
        return m[2].str() + ".test";
    }

    fs::path cacheFile() const {
        return dir_ / "home" / ".parcelwick" / "cache" / "tunnel_prefetch.json";
    }

    double selectedAt() const {
        pwk::test::CommandResult r = pwk::test::runShell(
            "python3 -c 'import json,sys; print(repr(json.load(open(sys.argv[1]))"
            "[\"domainSelectedAt\"]))' " +
            pwk::test::shellQuote(cacheFile().string()));
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out.empty() ? 0.0 : std::stod(r.out);
    }

    pwk::test::ServiceStandin service_;
    std::string content_ = patternedBytes(300000, 7, 13);
    std::string lastErr_;
};

TEST_F(TunnelPrefetchCli, ChosenHostServesTheLinkAndIsRememberedForAnHour) {
    listTwoDomains();
    auto one = boreServer();
    auto two = boreServer();
    std::string map = mapOf(one->port(), two->port());

    std::string first = shareAndDownload("source.bin", map, "first");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(service_.count("/api/tunnels"), 1);
    EXPECT_NE(lastErr_.find("Tunnel config prefetch result consumed"), std::string::npos)
        << lastErr_;
    ASSERT_TRUE(fs::exists(cacheFile())) << lastErr_;
    double firstAt = selectedAt();

    // Within the hour: the remembered host, no tunnel list, the entry rewritten later.
    std::string second = shareAndDownload("source.bin", map, "second");
    EXPECT_EQ(second, first);
    EXPECT_EQ(service_.count("/api/tunnels"), 1);
    EXPECT_NE(lastErr_.find("Prefetch: domain cache hit (" + first + ")"), std::string::npos)
        << lastErr_;
    EXPECT_GT(selectedAt(), firstAt);

    // An entry 3601 s old runs the full flow (its list from the API cache of the first run).
    writeFile(cacheFile(), "{\"domain\": \"" + first + "\", \"domainSelectedAt\": " +
                               std::to_string(pwk::wallClockSeconds() - 3601) + "}");
    ASSERT_FALSE(shareAndDownload("source.bin", map, "third").empty());
    EXPECT_EQ(lastErr_.find("Prefetch: domain cache hit"), std::string::npos) << lastErr_;
    EXPECT_NE(lastErr_.find("Prefetch: getLowLatencyTunnel done"), std::string::npos) << lastErr_;
    EXPECT_GT(selectedAt(), pwk::wallClockSeconds() - 60);
}

TEST_F(TunnelPrefetchCli, AHostThatDropsThePreConnectionStillGivesTheLink) {
    auto one = boreServer("close-first");
    // A fresh remembered host: its pre-connection is opened at parse time and dropped unread.
    fs::create_directories(cacheFile().parent_path());
    writeFile(cacheFile(), "{\"domain\": \"one.test\", \"domainSelectedAt\": " +
                               std::to_string(pwk::wallClockSeconds()) + "}");
    EXPECT_EQ(shareAndDownload("source.bin", mapOf(one->port(), one->port()), "redial"),
              "one.test");
    EXPECT_EQ(service_.count("/api/tunnels"), 0);
    // The dropped pre-connection, the redialled control connection, and the visitor's data one.
    EXPECT_TRUE(one->waitFor("\"n\": 2}", 5s, 0)) << "no second control connection";
}

TEST_F(TunnelPrefetchCli, OnlyBuiltinTunnelAsksForNoTunnelList) {
    ProgramRun share(dir_,
                     {BINARY.string(), "--cli", "share", "source.bin", "--max-downloads", "1",
                      "--port", std::to_string(pwk::getAvailablePort())},
                     "builtin",
                     {"FILESHARE_TEST=" + service_.base(), "ONLY_BUILTIN_TUNNEL=True",
                      "BUILTIN_TUNNEL=tunnel.test",
                      "PWK_TEST_CONNECT_MAP=", "PWK_LOGGING_LEVEL=DEBUG"});
    // The built-in host does not exist here, so the share fails once it tried it.
    Outcome o = share.wait(60s);
    EXPECT_NE(o.code, 0);
    EXPECT_EQ(service_.count("/api/tunnels"), 0) << o.err;
    EXPECT_EQ(o.err.find("prefetch"), std::string::npos) << o.err;
}

// A run that stops before its tunnel (the service demands a newer program) exits at once,
// although its pre-connection to the remembered host hangs in a full accept queue.
TEST_F(TunnelPrefetchCli, ARunThatNeverUsesItsPrefetchExitsAtOnce) {
    pwk::test::LoopbackListener blackHole;
    std::vector<int> fillers;
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(blackHole.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    service_.script({{"path", "/version"},
                     {"json", pwk::parseJson(R"({"version": "999.0.0", "minimum": "999.0.0"})")}});
    fs::create_directories(cacheFile().parent_path());
    writeFile(cacheFile(), "{\"domain\": \"one.test\", \"domainSelectedAt\": " +
                               std::to_string(pwk::wallClockSeconds()) + "}");
    auto started = std::chrono::steady_clock::now();
    ProgramRun share(dir_, {BINARY.string(), "--cli", "share", "source.bin"}, "exit",
                     environment(mapOf(blackHole.port, blackHole.port)));
    Outcome o = share.wait(90s);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (int fd : fillers)
        ::close(fd);
    EXPECT_EQ(o.signal, 0) << "still running after 90 s";
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("Prefetch: domain cache hit (one.test)"), std::string::npos) << o.err;
    // A run that waited for the pre-connection would see it time out after its whole minute
    // (within the guard above) and say so before it exits.
    EXPECT_EQ(o.err.find("Pre-connection to 0.one.test:443 failed: timed out"), std::string::npos)
        << o.err;
    std::cerr << "[ note ] the run took " << seconds << " s\n";
}

// With the tunnel list held, the prefetch gives up when the selection's time is over, and the
// built-in tunnel (its own bore and reachability stand-ins) serves the link: the failed
// prefetch is not followed by a second selection.
TEST_F(TunnelPrefetchCli, AHeldTunnelListFallsBackToTheBuiltinTunnel) {
    service_.script({{"path", "/api/tunnels"}, {"hold", true}});
    FixtureProcess bore{{"python3", fixturePath("tunnel/bore_server.py"), "--cert",
                         testCa().path("leaf.pem"), "--key", testCa().path("leaf.key"), "--tokens",
                         "test-token"}};
    FixtureProcess site{{"python3", fixturePath("tunnel/token_server.py"), "--cert",
                         testCa().path("leaf.pem"), "--key", testCa().path("leaf.key"), "--script",
                         R"(200:{"token":"unused","expires_in":300})"}};
    std::vector<std::string> env =
        environment("0.tunnel.test:443=127.0.0.1:" + std::to_string(bore.port()) +
                    ",tunnel.test:443=127.0.0.1:" + std::to_string(site.port()));
    env.push_back("BUILTIN_TUNNEL=tunnel.test");
    auto started = std::chrono::steady_clock::now();
    ProgramRun share(dir_,
                     {BINARY.string(), "--cli", "share", "source.bin", "--max-downloads", "1",
                      "--port", std::to_string(pwk::getAvailablePort())},
                     "held", env);
    // Two give-ups of 10 s each come first; the guard leaves room for a loaded machine.
    std::string link = share.waitForLine("https://", 120s);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    EXPECT_TRUE(std::regex_match(link, std::regex("^https://\\d+\\.tunnel\\.test/[A-Za-z0-9]{8}$")))
        << link;
    std::string err = share.err();
    auto prefetchFailed = err.find("Tunnel prefetch failed, will fetch inline: ");
    auto selectionFailed = err.find("Server tunnel selection failed, using builtin: ");
    EXPECT_NE(prefetchFailed, std::string::npos) << err;
    EXPECT_NE(selectionFailed, std::string::npos) << err;
    EXPECT_LT(prefetchFailed, selectionFailed);
    EXPECT_EQ(service_.count("/api/tunnels"), 1);
    std::cerr << "[ note ] the link came after " << seconds << " s\n";
}

// The most memory the process has held so far, in KiB (0 when it is gone).
long peakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// A service whose version reply and tunnel list each announce 1 GiB: the version text comes
// with the reply given up at its bound, and the share takes the built-in tunnel; neither holds
// the reply in memory.
TEST_F(TunnelPrefetchCli, EndlessServiceRepliesAreCutAtTheirBound) {
    const pwk::Value gib(std::int64_t{1} << 30);
    service_.script({{"path", "/version"}, {"flood", gib}});
    service_.script({{"path", "/api/tunnels"}, {"flood", gib}});
    Outcome version =
        ProgramRun(dir_,
                   {"/usr/bin/time", "-f", "maxrss=%M", BINARY.string(), "--cli", "--version"},
                   "version", {"FILESHARE_TEST=" + service_.base(), "PWK_LOGGING_LEVEL=DEBUG"})
            .wait(120s);
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_NE(version.out.find("Parcelwick v"), std::string::npos) << version.out;
    EXPECT_EQ(service_.count("/version"), 1);
    auto at = version.err.rfind("maxrss=");
    ASSERT_NE(at, std::string::npos) << version.err;
    EXPECT_LT(std::stol(version.err.substr(at + 7)), 100 * 1024) << version.err;

    FixtureProcess bore{{"python3", fixturePath("tunnel/bore_server.py"), "--cert",
                         testCa().path("leaf.pem"), "--key", testCa().path("leaf.key"), "--tokens",
                         "test-token"}};
    FixtureProcess site{{"python3", fixturePath("tunnel/token_server.py"), "--cert",
                         testCa().path("leaf.pem"), "--key", testCa().path("leaf.key"), "--script",
                         R"(200:{"token":"unused","expires_in":300})"}};
    std::vector<std::string> env =
        environment("0.tunnel.test:443=127.0.0.1:" + std::to_string(bore.port()) +
                    ",tunnel.test:443=127.0.0.1:" + std::to_string(site.port()));
    env.push_back("BUILTIN_TUNNEL=tunnel.test");
    ProgramRun share(dir_,
                     {BINARY.string(), "--cli", "share", "source.bin", "--max-downloads", "1",
                      "--port", std::to_string(pwk::getAvailablePort())},
                     "flood", env);
    std::string link = share.waitForLine("https://", 90s);
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    EXPECT_TRUE(std::regex_match(link, std::regex("^https://\\d+\\.tunnel\\.test/[A-Za-z0-9]{8}$")))
        << link;
    long peak = peakKiB(share.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 100 * 1024);
    EXPECT_NE(share.err().find("Server tunnel selection failed, using builtin: "),
              std::string::npos)
        << share.err();
    ::kill(share.pid(), SIGINT);
    share.wait(60s);
}

// Forty listed hosts that never answer (their control names lead to a full accept queue): one
// selection, its probes within its time, then the built-in tunnel serves the link.
TEST_F(TunnelPrefetchCli, SilentHostsCostOneSelectionThenTheBuiltinTunnelServes) {
    pwk::test::LoopbackListener blackHole;
    std::vector<int> fillers;
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(blackHole.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::string list = "[", map;
    for (int i = 0; i < 40; ++i) {
        std::string domain = "h" + std::to_string(i) + ".test";
        list += std::string(i ? ", " : "") + "{\"domain\": \"" + domain + "\"}";
        map += "0." + domain + ":443=127.0.0.1:" + std::to_string(blackHole.port) + ",";
    }
    service_.script({{"path", "/api/tunnels"}, {"json", pwk::parseJson(list + "]")}});
    FixtureProcess bore{{"python3", fixturePath("tunnel/bore_server.py"), "--cert",
                         testCa().path("leaf.pem"), "--key", testCa().path("leaf.key"), "--tokens",
                         "test-token"}};
    FixtureProcess site{{"python3", fixturePath("tunnel/token_server.py"), "--cert",
                         testCa().path("leaf.pem"), "--key", testCa().path("leaf.key"), "--script",
                         R"(200:{"token":"unused","expires_in":300})"}};
    map += "0.tunnel.test:443=127.0.0.1:" + std::to_string(bore.port()) +
           ",tunnel.test:443=127.0.0.1:" + std::to_string(site.port());
    std::vector<std::string> env = environment(map);
    env.push_back("BUILTIN_TUNNEL=tunnel.test");
    auto started = std::chrono::steady_clock::now();
    ProgramRun share(dir_,
                     {BINARY.string(), "--cli", "share", "source.bin", "--max-downloads", "1",
                      "--port", std::to_string(pwk::getAvailablePort())},
                     "silent", env);
    std::string link = share.waitForLine("https://", 90s);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (int fd : fillers)
        ::close(fd);
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    EXPECT_TRUE(std::regex_match(link, std::regex("^https://\\d+\\.tunnel\\.test/[A-Za-z0-9]{8}$")))
        << link;
    std::string err = share.err();
    EXPECT_NE(err.find("Tunnel prefetch failed, will fetch inline: "), std::string::npos) << err;
    EXPECT_NE(err.find("Server tunnel selection failed, using builtin: the tunnel prefetch found "
                       "no tunnel host"),
              std::string::npos)
        << err;
    EXPECT_EQ(service_.count("/api/tunnels"), 1);
    // Each host is probed at most once: no second selection goes over the list again.
    for (int i = 0; i < 40; ++i) {
        std::string probe = "Failed to connect to 0.h" + std::to_string(i) + ".test:443 ";
        std::size_t first = err.find(probe);
        EXPECT_EQ(first == std::string::npos ? first : err.find(probe, first + 1),
                  std::string::npos)
            << probe;
    }
    std::cerr << "[ note ] the link came after " << seconds << " s\n";
}

// Through a SOCKS5 proxy: the pre-connection and the tunnel's own connections go through it,
// the latency probe and the service requests do not.
TEST_F(TunnelPrefetchCli, ThroughAProxyOnlyTheTunnelConnectionsPassIt) {
    listTwoDomains();
    auto one = boreServer();
    FixtureProcess socks{{"python3", fixturePath("tunnel/socks_server.py"), "--loopback-only",
                          "--map", "0.one.test:443=127.0.0.1:" + std::to_string(one->port()),
                          "--map", "0.two.test:443=127.0.0.1:" + std::to_string(one->port())}};
    std::vector<std::string> env = environment(mapOf(one->port(), one->port()));
    std::string closed = "http://127.0.0.1:" + std::to_string(pwk::getAvailablePort()) + "/";
    for (const char* name :
         {"TOR_CHECK_URL", "TOR_IP_ECHO_URL", "TOR_EXIT_LIST_URL", "TOR_RELAY_SEARCH_URL"})
        env.push_back(std::string(name) + "=" + closed);
    ProgramRun share(dir_,
                     {BINARY.string(), "--cli", "share", "source.bin", "--max-downloads", "1",
                      "--proxy", "socks5://127.0.0.1:" + std::to_string(socks.port()), "--port",
                      std::to_string(pwk::getAvailablePort())},
                     "proxy", env);
    std::string link = share.waitForLine("https://", 60s);
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    EXPECT_TRUE(link.find(".one.test/") != std::string::npos ||
                link.find(".two.test/") != std::string::npos)
        << link;
    ASSERT_TRUE(one->waitFor("\"hello\"", 10s, 0));
    // The pre-connection, and the control connection (which takes over the pre-connection's
    // socket, so one SOCKS connect serves both unless a redial was needed).
    EXPECT_EQ(socks.count("\"host\": \"0.one.test\", \"port\": 443") +
                  socks.count("\"host\": \"0.two.test\", \"port\": 443"),
              1u);
    // The two probes went straight to the bore stand-in: it saw two more TCP connections than
    // the proxy passed on.
    EXPECT_TRUE(one->waitFor("\"n\": 3}", 5s, 0));
    EXPECT_EQ(socks.count(std::to_string(service_.process().port())), 0u)
        << "a service request went through the proxy";
    EXPECT_EQ(socks.count("\"refused\""), 0u);
}

} // namespace
