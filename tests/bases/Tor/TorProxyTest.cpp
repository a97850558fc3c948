/*
 * Tests how a proxy is found to be Tor, from the parsing of single replies to the whole chain of
 * requests. The chain runs against a scripted local web service and a real SOCKS server, whose
 * outgoing address differs from that of direct connections, so the service's log shows which route
 * each request took. The suite shares both processes and the environment variables that point at
 * them; a test first resets and scripts the service, then drops the requests logged so far, then
 * calls verifyTorProxy(). The remaining tests probe local ports and need no service.
 */
#include "bases/Tor/TorProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "bases/Kernel/Errors.h"
#include "bases/Net/ProxyConfig.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"
#include "support/ClosedServicePort.h"
#include "support/LoopbackListener.h"

namespace pwk {
namespace {

using testing::fixturePath;
using testing::FixtureProcess;

TEST(TorPage, ClassifiesCheckPageAcrossLinesIgnoringCase) {
    struct Case {
        const char* page;
        TorPageVerdict verdict;
    } cases[] = {
        {"<h1>Congratulations. This browser is configured\nto use Tor.</h1>", TorPageVerdict::TOR},
        {"CONGRATULATIONS ... USE TOR", TorPageVerdict::TOR},
        {"Sorry. You are\nnot using Tor.", TorPageVerdict::NOT_TOR},
        // Tor wins when both appear; the order of the phrases matters.
        {"Sorry, not using Tor? Congratulations, you use Tor", TorPageVerdict::TOR},
        {"use Tor. Congratulations", TorPageVerdict::INCONCLUSIVE},
        {"not using Tor. Sorry", TorPageVerdict::INCONCLUSIVE},
        {"", TorPageVerdict::INCONCLUSIVE},
    };
    // The phrases count only as a pair in the right order, even across a line break: "use Tor.
    // Congratulations" holds both words of the Tor pair but stays INCONCLUSIVE, the verdict that
    // sends the chain on to its next check.
    for (const auto& c : cases)
        EXPECT_EQ(classifyCheckPage(c.page), c.verdict) << c.page;
}

TEST(TorExitList, MatchesTheAddressAsAToken) {
    // The four address lines differ in what surrounds the key: a space, a tab, a blank in front of
    // it, and a line end right after the address. Only the one with the blank in front must be
    // ignored.
    const std::string list =
        "ExitNode 0011\nPublished 2024-01-01\nExitAddress 10.0.0.15 2024-01-01 10:00:00\n"
        "ExitAddress\t10.0.0.7 2024-01-01\n ExitAddress 10.0.0.9 x\nExitAddress 10.0.0.8\n";
    struct Case {
        const char* address;
        bool found;
    } cases[] = {
        {"10.0.0.15", true}, {"10.0.0.1", false}, // a prefix of a listed address
        {"10.0.0.7", true},  {"10.0.0.9", false}, // the line must begin with the key
        {"10.0.0.8", true},  {"0.0.15", false},
        {"", false},         {"10.0.0.1.", false}, // "." is no pattern
    };
    for (const auto& c : cases)
        EXPECT_EQ(exitListContains(list, c.address), c.found) << c.address;
    EXPECT_FALSE(exitListContains("ExitAddress 10.0.0.8", "10.0.0.8")); // no blank after it
}

class TorVerify : public ::testing::Test {
protected:
    // The processes start once for the suite, since each start costs time. The service comes first
    // because the URLs below are built from the port it reports.
    static void SetUpTestSuite() {
        services_ = new FixtureProcess({"python3", fixturePath("tor/tor_services.py")});
        socksPort_ = getAvailablePort();
        // Outgoing connections from 127.0.0.3 tell proxied requests from direct ones.
        socks_ = new FixtureProcess(
            {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort_), "-b", "127.0.0.3"},
            false, socksPort_);
        std::string base = "http://127.0.0.1:" + std::to_string(services_->port());
        ::setenv("TOR_CHECK_URL", (base + "/check").c_str(), 1);
        ::setenv("TOR_IP_ECHO_URL", (base + "/ip").c_str(), 1);
        ::setenv("TOR_EXIT_LIST_URL", (base + "/exit-addresses").c_str(), 1);
        ::setenv("TOR_RELAY_SEARCH_URL", (base + "/details").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete socks_;
        delete services_;
        for (const char* v :
             {"TOR_CHECK_URL", "TOR_IP_ECHO_URL", "TOR_EXIT_LIST_URL", "TOR_RELAY_SEARCH_URL"})
            ::unsetenv(v);
        // Must follow the loop above, which only removes the variables.
        test::setClosedServiceEnv(); // the closed port again, as every test starts
    }

    // Scripts one route of the service. The body goes out inside a JSON string, so quotes,
    // backslashes and newlines are escaped; other control characters are passed on raw and would
    // make the command invalid. Waiting for the acknowledgement puts the reply in place before the
    // caller sends a request.
    void configure(const std::string& route, int status, const std::string& body) {
        std::string escaped;
        for (char c : body) {
            if (c == '"' || c == '\\') escaped += '\\';
            // A newline becomes the two characters \n, because the command must stay on one line
            // of the service's input; the continue keeps the raw one from being added too.
            if (c == '\n') {
                escaped += "\\n";
                continue;
            }
            escaped += c;
        }
        services_->send(R"({"route": ")" + route + R"(", "status": )" + std::to_string(status) +
                        R"(, "body": ")" + escaped + R"("})");
        ASSERT_TRUE(services_->waitFor("\"configured\""));
    }

    // Dereferences the parse result unchecked, which holds because the string always has a scheme,
    // a host and a numeric port.
    ProxyConfig proxy() const {
        return *parseProxyString("socks5://127.0.0.1:" + std::to_string(socksPort_));
    }

    // Requests seen since the last call: "path client".
    std::vector<std::string> requests() {
        // The acknowledgement comes after every line the finished requests wrote.
        services_->send("{}");
        EXPECT_TRUE(services_->waitFor("\"configured\""));
        std::vector<std::string> out;
        auto all = services_->lines();
        // The service's lines pile up over the suite, so reading goes on from where the last call
        // stopped. Lines without a request, such as acknowledgements, are passed over.
        for (std::size_t i = seen_; i < all.size(); ++i) {
            const auto& l = all[i];
            auto p = l.find("\"request\": \"");
            if (p == std::string::npos) continue;
            // 12 is the length of the searched text up to and including the quote that opens the
            // value; for the client below it is 11.
            p += 12;
            std::string path = l.substr(p, l.find('"', p) - p);
            auto c = l.find("\"client\": \"") + 11;
            out.push_back(path.substr(0, path.find('?')) + " " + l.substr(c, l.find('"', c) - c));
        }
        seen_ = all.size();
        return out;
    }

    static FixtureProcess* services_;
    static FixtureProcess* socks_;
    static int socksPort_;
    // Starts at 0 for each test, while the service's log still holds the lines of earlier tests. A
    // test therefore calls requests() once and ignores the result before the call it wants to
    // observe.
    std::size_t seen_ = 0;
};

FixtureProcess* TorVerify::services_ = nullptr;
FixtureProcess* TorVerify::socks_ = nullptr;
int TorVerify::socksPort_ = 0;

TEST_F(TorVerify, ChecksInOrderThroughTheRightRoutes) {
    // Client addresses as the service sees them: p for a request through the proxy, d for a direct
    // one. The check page and the address echo must take the proxy, as they ask about its exit;
    // the exit list and the relay search go direct.
    const std::string p = " 127.0.0.3", d = " 127.0.0.1";
    struct Case {
        const char* name;
        int checkStatus;
        std::string check, ip, exitList, relays;
        bool skipExitList;
        bool expected;
        std::vector<std::string> requests;
    } cases[] = {
        {"tor page", 200, "Congratulations.\nYou use Tor", "", "", "", false, true, {"/check" + p}},
        {"not-tor page asks nothing else",
         200,
         "Sorry. You are not using Tor.",
         R"({"ip": "1.2.3.4"})",
         "",
         "",
         false,
         false,
         {"/check" + p}},
        {"exit list finds the address",
         404,
         "",
         R"({"ip": "10.9.8.7"})",
         "ExitAddress 10.9.8.7 2024-01-01 00:00:00\n",
         R"({"relays": []})",
         false,
         true,
         {"/check" + p, "/ip" + p, "/exit-addresses" + d}},
        {"exit list misses, relay search finds",
         200,
         "maintenance",
         R"({"ip": "10.9.8.7"})",
         "ExitAddress 10.9.8.70 x\n",
         R"({"relays": [{"nickname": "r"}]})",
         false,
         true,
         {"/check" + p, "/ip" + p, "/exit-addresses" + d, "/details" + d}},
        {"unreachable page, skipped exit list, relay found",
         500,
         "",
         R"({"ip": "10.9.8.7"})",
         "ExitAddress 10.9.8.7 x\n",
         R"({"relays": [{}]})",
         true,
         true,
         {"/check" + p, "/ip" + p, "/details" + d}},
        {"nothing confirms",
         404,
         "",
         R"({"ip": "10.9.8.7"})",
         "",
         R"({"relays": []})",
         false,
         false,
         {"/check" + p, "/ip" + p, "/exit-addresses" + d, "/details" + d}},
        {"no exit address",
         404,
         "",
         R"({"ip": ""})",
         "",
         R"({"relays": [{}]})",
         false,
         false,
         {"/check" + p, "/ip" + p}},
        {"echo not json",
         404,
         "",
         "not json",
         "",
         R"({"relays": [{}]})",
         false,
         false,
         {"/check" + p, "/ip" + p}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the replies of the previous row. Without it a route this row leaves out would
        // still answer with the old body.
        services_->send(R"({"reset": true})");
        ASSERT_TRUE(services_->waitFor("\"configured\""));
        configure("/check", c.checkStatus, c.check);
        // An empty text means the route is not scripted at all, which differs from a 200 reply
        // with an empty body.
        if (!c.ip.empty()) configure("/ip", 200, c.ip);
        if (!c.exitList.empty()) configure("/exit-addresses", 200, c.exitList);
        if (!c.relays.empty()) configure("/details", 200, c.relays);
        requests();
        EXPECT_EQ(verifyTorProxy(proxy(), c.skipExitList), c.expected);
        EXPECT_EQ(requests(), c.requests);
    }
}

TEST_F(TorVerify, EscapesTheRelaySearchQuery) {
    services_->send(R"({"reset": true})");
    ASSERT_TRUE(services_->waitFor("\"configured\""));
    // The check page is left unscripted, so the chain moves on to this address, which holds
    // characters that have a meaning in a URL. Unescaped, the "&" would start a second parameter
    // "x=y" and the search would be cut short.
    configure("/ip", 200, R"({"ip": "fe80::1 &x=y"})");
    requests();
    EXPECT_FALSE(verifyTorProxy(proxy(), true));
    EXPECT_EQ(requests(), (std::vector<std::string>{"/check 127.0.0.3", "/ip 127.0.0.3",
                                                    "/details 127.0.0.1"}));
    auto lines = services_->lines();
    // Searches from the end, since earlier tests may have logged requests to the same path.
    auto it = std::find_if(lines.rbegin(), lines.rend(),
                           [](const std::string& l) { return l.find("/details") != l.npos; });
    ASSERT_NE(it, lines.rend());
    // ":" becomes %3A, the space %20, "&" %26 and "=" %3D, so the service gets the whole address
    // as one value.
    EXPECT_NE(it->find("search=fe80%3A%3A1%20%26x%3Dy"), std::string::npos) << *it;
}

TEST(TorProbe, ClosedLocalPortRaisesNamingTheAddress) {
    int port = getAvailablePort();
    // Both loopback names are probed before any check runs, and the message repeats the host as it
    // was written, not a resolved address.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto proxy = parseProxyString("socks5://" + host + ":" + std::to_string(port));
        ASSERT_TRUE(proxy);
        try {
            verifyTorProxy(*proxy);
            ADD_FAILURE() << "no error for " << host;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Proxy port is not listening: " + host + ":" +
                                                 std::to_string(port) +
                                                 ". Did you start Tor Browser / tor daemon?");
        }
    }
}

TEST(TorProbe, OtherHostsAreNotProbed) {
    // 127.0.0.2 is not one of the probed names: no error, the checks simply find nothing.
    ::setenv("TOR_CHECK_URL", "http://127.0.0.1:1/check", 1);
    ::setenv("TOR_IP_ECHO_URL", "http://127.0.0.1:1/ip", 1);
    auto proxy = parseProxyString("socks5://127.0.0.2:" + std::to_string(getAvailablePort()));
    ASSERT_TRUE(proxy);
    // The inner expectation runs inside the outer one: the call must neither throw nor report Tor.
    // Passing true skips the exit list, so that its address need not be set here.
    EXPECT_NO_THROW(EXPECT_FALSE(verifyTorProxy(*proxy, true)));
    ::unsetenv("TOR_CHECK_URL");
    ::unsetenv("TOR_IP_ECHO_URL");
    test::setClosedServiceEnv();
}

TEST(TorProbe, PortOpenAndClosed) {
    test::LoopbackListener l;
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(isPortOpen("127.0.0.1", l.port));
    EXPECT_TRUE(isPortOpen("localhost", l.port));
    EXPECT_FALSE(isPortOpen("127.0.0.1", getAvailablePort()));
}

TEST(TorDetect, FirstListeningPortInOrder) {
    test::LoopbackListener a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    int none = getAvailablePort();
    // The closed port is passed over and the next open one wins. b is listed before a although it
    // was opened later, so the result follows the list and not the age of the listeners.
    EXPECT_EQ(detectTorProxy({none, b.port, a.port}),
              "socks5://127.0.0.1:" + std::to_string(b.port));
    EXPECT_EQ(detectTorProxy({none}), std::nullopt);
}

TEST(TorDetect, BrowserPortBeforeServicePort) {
    // These are fixed port numbers, so a Tor running on the machine makes the bind fail; the test
    // is then skipped, as it could not tell whose port was found.
    test::LoopbackListener browser(TOR_BROWSER_PORT), service(TOR_SERVICE_PORT);
    if (!browser.ok() || !service.ok()) GTEST_SKIP() << "ports 9150/9050 are busy";
    EXPECT_EQ(detectTorProxy(), "socks5://127.0.0.1:9150");
    auto [config, url] = setupTorProxy(false);
    ASSERT_TRUE(config);
    EXPECT_EQ(url, "socks5://127.0.0.1:9150");
    EXPECT_EQ(config->port, 9150);
    // The default proxy is shared by the whole process, so it is cleared before other tests make
    // connections.
    clearDefaultProxy();
}

} // namespace
} // namespace pwk
