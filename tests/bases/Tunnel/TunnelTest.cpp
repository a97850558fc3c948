#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "bases/Bore/BoreClient.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Tunnel/TunnelRunner.h"
#include "bases/Tunnel/TunnelToken.h"
#include "fixtures/CaptureLog.h"
#include "fixtures/TunnelRig.h"
#include "support/ClosedServicePort.h"
#include "support/LoopbackListener.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;
using testing::portOf;
using testing::rigOptions;
using testing::TunnelRig;
using testing::TunnelRigOptions;

// The tunnel host and CA of the stand-ins; set before anything reads them.
class TunnelEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("BUILTIN_TUNNEL", "tunnel.test", 1);
        ::unsetenv("TUNNEL_TOKEN_SERVER_URL");
        ::unsetenv("PWK_TUNNEL_SOCKS5");
        testing::testCa();
        // The event keys are registered here, once, before TunnelEvents subscribes to them or a
        // runner fires them.
        for (const Event* e :
             {&PWKEvent::tunnelStarting, &PWKEvent::tunnelCreated, &PWKEvent::tunnelFailed})
            EventService::getInstance().registerEvent(e->key());
    }
};
// The initialiser runs before main() starts the tests, which is what registers the environment.
// GoogleTest takes ownership and deletes it; the variable only gives the call a place at namespace
// scope.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new TunnelEnvironment);

// Records the tunnel events fired while it lives.
class TunnelEvents {
public:
    // Subscribes one observer per event. Each lambda holds its own copy of the key, since the
    // payload alone does not say which event fired, and a plain pointer to this object.
    TunnelEvents() {
        for (const Event* e :
             {&PWKEvent::tunnelStarting, &PWKEvent::tunnelCreated, &PWKEvent::tunnelFailed}) {
            std::string key = e->key();
            auto obs = makeObserver([this, key](const Payload& p) {
                std::lock_guard lock(mutex_);
                fired_.emplace_back(key, p);
            });
            e->subscribe(obs);
            subscriptions_.emplace_back(e, obs);
        }
    }
    // The observers point into this object, so they must be gone before its members are destroyed.
    ~TunnelEvents() {
        for (auto& [e, obs] : subscriptions_)
            e->unsubscribe(obs);
    }
    // Returns copies in firing order, so the caller can examine them without the lock while
    // further events arrive.
    std::vector<Payload> of(const std::string& key) {
        std::lock_guard lock(mutex_);
        std::vector<Payload> out;
        for (auto& [k, p] : fired_)
            if (k == key) out.push_back(p);
        return out;
    }
    std::size_t total() {
        std::lock_guard lock(mutex_);
        return fired_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Payload>> fired_;
    std::vector<std::pair<const Event*, ObserverPtr>> subscriptions_;
};

// Points the process proxy at the rig's SOCKS5 server for one test.
struct ProcessProxy {
    explicit ProcessProxy(const ProxyConfig& p) { setupProxyEnvironment(p); }
    // Undoes both halves of the set-up: the default proxy in the process and the variables in
    // either spelling, which would otherwise steer the connections of later tests.
    ~ProcessProxy() {
        clearDefaultProxy();
        for (const char* n :
             {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"})
            ::unsetenv(n);
    }
};

TEST(TunnelRunnerTest, LinkAndDomain) {
    struct Case {
        const char* url;
        const char* domain;
        const char* link;
    };
    for (auto c :
         {Case{"https://4242.tunnel.test/", "4242.tunnel.test", "https://4242.tunnel.test/"},
          Case{"https://4242.tunnel.test", "4242.tunnel.test", "https://4242.tunnel.test/"},
          Case{"https://host.test:8443", "host.test:8443", "https://host.test:8443/"},
          Case{"https://host.test:8443/base/", "host.test:8443", "https://host.test:8443/base/"}}) {
        auto [domain, link] = linkAndDomain(c.url);
        EXPECT_EQ(domain, c.domain) << c.url;
        EXPECT_EQ(link, c.link) << c.url;
    }
}

TEST(TunnelRunnerTest, ProxyInfoNeverShowsThePassword) {
    struct Case {
        const char* proxy;
        const char* env;
        std::optional<std::string> info;
    };
    // A SOCKS proxy given to the runner wins over the variable, as the second row shows. An HTTP
    // proxy is not used for the tunnel, so there the variable decides, and without one no proxy is
    // reported. An address with no scheme is shown as socks5h.
    const Case cases[] = {
        {"socks5://alice:pw@127.0.0.1:1080", nullptr, "socks5://alice@127.0.0.1:1080"},
        {"127.0.0.1:9050", "10.0.0.1:1", "socks5h://127.0.0.1:9050"},
        {"http://127.0.0.1:3128", "127.0.0.1:1081",
         "socks5h://127.0.0.1:1081 (from PWK_TUNNEL_SOCKS5)"},
        {"http://127.0.0.1:3128", nullptr, std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        if (c.env)
            ::setenv("PWK_TUNNEL_SOCKS5", c.env, 1);
        else
            ::unsetenv("PWK_TUNNEL_SOCKS5");
        TunnelRunner runner(std::nullopt, parseProxyString(c.proxy));
        EXPECT_EQ(runner.getProxyInfo(), c.info);
        EXPECT_EQ(runner.getTunnelType(), "default");
    }
    ::unsetenv("PWK_TUNNEL_SOCKS5");
}

TEST(TunnelTokenTest, TokenServerCountsAsTunnelHostOnlyUnderTheServiceDomain) {
    // The bare domain does not count, a name below it does, and the match must begin at a dot: a
    // longer name that merely ends in the same letters is refused.
    EXPECT_FALSE(isTokenServerTunnel("https://parcelwick.app"));
    EXPECT_TRUE(isTokenServerTunnel("https://eu.parcelwick.app"));
    EXPECT_FALSE(isTokenServerTunnel("https://evilparcelwick.app"));
    EXPECT_FALSE(isTokenServerTunnel("https://tunnel.test"));
    // With no token server set in the environment, the address is built from the built-in tunnel
    // host.
    EXPECT_EQ(tunnelTokenServerUrl(), "https://tunnel.test");
}

TEST(TunnelTokenTest, RepliesOfTheTokenServer) {
    struct Case {
        const char* script;
        std::optional<std::string> token;
        const char* error; // start of the error text, when it fails
        std::size_t requests;
    };
    // Parts of a script separated by "|" answer one request each, and a lone "429" answers all
    // three attempts. Only 429 is tried again: a 500 or a reply that is not JSON ends after one
    // request. Valid JSON without a token is no error but gives an empty result.
    const Case cases[] = {
        {"429|429|200:{\"token\":\"t1\",\"expires_in\":300}", "t1", nullptr, 3},
        {"429", std::nullopt,
         "Cannot fetch tunnel token: 429 Error for url: https://tunnel.test/api/tunnel/token", 3},
        {"200:{}", std::nullopt, nullptr, 1},
        {"500", std::nullopt, "Cannot fetch tunnel token: 500 Error", 1},
        {"text:not json", std::nullopt, "Cannot fetch tunnel token: Invalid JSON reply", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        TunnelRig rig(rigOptions([&](TunnelRigOptions& o) {
            o.tokenScript = c.script;
            o.contentSize = 1;
        }));
        ProcessProxy proxy(rig.proxy());
        testing::CaptureLog log("bases.Tunnel");
        try {
            auto token = fetchTunnelToken();
            EXPECT_EQ(c.error, nullptr) << "no error raised";
            EXPECT_EQ(token, c.token);
        } catch (const TunnelUnavailableError& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            // rfind() with position 0 matches only at the start, so this tests a prefix and leaves
            // the rest of the message free.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            EXPECT_TRUE(log.contains("Failed to fetch tunnel token from https://tunnel.test: "));
        }
        // Leaves time for an unwanted extra request to arrive and be logged before the count.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(rig.tokenServer->count("\"path\": \"/api/tunnel/token\""), c.requests);
        // No credentials go with the request.
        EXPECT_EQ(rig.tokenServer->count("\"auth\": null"), c.requests);
        if (c.requests == 3) {
            // Waits of 2 s and then 4 s between the attempts.
            std::vector<double> times;
            for (auto& l : rig.tokenServer->lines())
                if (auto p = l.find("\"t\": "); p != std::string::npos)
                    times.push_back(std::atof(l.c_str() + p + 5));
            ASSERT_EQ(times.size(), 3u);
            // The limits are a tenth of a second below the real waits, to allow for the times
            // being taken at the server.
            EXPECT_GE(times[1] - times[0], 1.9);
            EXPECT_GE(times[2] - times[1], 3.9);
        }
    }
}

TEST(TunnelTokenTest, ATunnelHostIssuesItsOwnTokens) {
    TunnelRig rig(rigOptions([](TunnelRigOptions& o) {
        o.tokenScript = "200:{\"token\":\"from-host\"}";
        o.contentSize = 1;
    }));
    ProcessProxy proxy(rig.proxy());
    ::setenv("TUNNEL_TOKEN_SERVER_URL", "https://eu.parcelwick.app", 1);
    // The variable names a server that itself counts as a tunnel host, so it does not stand in for
    // the host passed here, and the token comes from tunnel.test.
    auto token = fetchTunnelToken("tunnel.test");
    ::unsetenv("TUNNEL_TOKEN_SERVER_URL");
    EXPECT_EQ(token, "from-host");
}

TEST(TunnelTokenTest, ATokenServerThatAnswersLateTimesOut) {
    TunnelRig rig(rigOptions([](TunnelRigOptions& o) {
        // The reply comes after 11 seconds, one more than the client's limit of 10.
        o.tokenScript = "late:11";
        o.contentSize = 1;
    }));
    ProcessProxy proxy(rig.proxy());
    EXPECT_THROW(fetchTunnelToken(), TunnelUnavailableError);
}

TEST(TunnelRunnerTest, PublishesReconnectsAndStopsWithItsScope) {
    const int crowd = 50;
    TunnelRig rig(rigOptions([&](TunnelRigOptions& o) { o.crowd = crowd; }));
    ProcessProxy proxy(rig.proxy());
    TunnelEvents events;
    int publicPort = 0;
    // Declared outside the scope, as are the log and the port, because they are needed after the
    // runner's destructor has run.
    std::chrono::steady_clock::time_point leaving;
    testing::CaptureLog runnerLog("bases.Tunnel.TunnelRunner");
    {
        TunnelRunner runner(static_cast<std::int64_t>(rig.content.size()), rig.proxy());
        auto [domain, link] = runner.start(rig.fileServer->port());
        auto hello = rig.boreServer->waitFor("\"hello\"", 5s, 0);
        ASSERT_TRUE(hello);
        // The server picks the port, and the domain is made from it: port 4242 gives
        // "4242.tunnel.test". The hello line therefore tells what start() should have returned.
        publicPort = portOf(*hello);
        EXPECT_EQ(domain, std::to_string(publicPort) + ".tunnel.test");
        EXPECT_EQ(link, "https://" + domain + "/");

        ASSERT_EQ(events.of("/tunnel/start").size(), 1u);
        EXPECT_EQ(events.of("/tunnel/start")[0].get("tunnelType"), Value("default"));
        EXPECT_EQ(events.of("/tunnel/start")[0].get("proxyInfo"),
                  Value("socks5://127.0.0.1:" + std::to_string(rig.socksServer->port())));
        ASSERT_EQ(events.of("/tunnel/create").size(), 1u);
        // The create event must carry the same domain and link that start() returned, since its
        // observers have no other source for them.
        const Payload created = events.of("/tunnel/create")[0];
        EXPECT_EQ(created.get("domain"), Value(domain));
        EXPECT_EQ(created.get("tunnelLink"), Value(link));
        EXPECT_EQ(created.get("tunnelType"), Value("default"));
        EXPECT_TRUE(created.contains("proxyInfo"));

        auto r = rig.visit(publicPort);
        ASSERT_TRUE(r) << r.message;
        EXPECT_TRUE(r.response.body == rig.content);

        // The crowd's replies wait until every one of its visits is through the tunnel: all are
        // served at once, and their bodies, relayed by the single-threaded stand-ins, do not
        // hold up the set-up of the later ones past the tunnel server's wait for them.
        std::atomic<int> complete{0};
        // The visitors run at once: the successes are counted atomically, while the text about
        // failures is shared and needs this lock.
        std::mutex whyMutex;
        std::string why; // how each visit that fell short ended
        std::vector<std::thread> visitors;
        for (int i = 0; i < crowd; ++i)
            visitors.emplace_back([&] {
                auto v = rig.visit(publicPort, "/crowd/file.bin");
                if (v && v.response.status == 200 && v.response.body == rig.content) {
                    ++complete;
                    return;
                }
                std::lock_guard lock(whyMutex);
                why += "\n  status " + std::to_string(v.response.status) + ", " +
                       std::to_string(v.response.body.size()) + " bytes: " + v.message;
                // A short body is most likely an error text and is worth showing; a long one is
                // file content.
                if (v.response.body.size() < 200) why += " " + v.response.body;
            });
        for (auto& t : visitors)
            t.join();
        EXPECT_EQ(complete.load(), crowd) << why;

        // A second start is refused without any event.
        std::size_t before = events.total();
        // The refusal must come before the start event and leave the running tunnel alone, which
        // the unchanged total and the later visits confirm.
        try {
            runner.start(rig.fileServer->port());
            FAIL() << "second start accepted";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Tunnel already started");
        }
        EXPECT_EQ(events.total(), before);

        // A dropped control connection comes back on the same port.
        rig.boreServer->send(R"({"cmd": "drop"})");
        auto again = rig.boreServer->waitFor("\"hello\"", 20s);
        ASSERT_TRUE(again);
        // The client asks for its old port by number when it reconnects, which is what keeps the
        // published link valid.
        EXPECT_NE(again->find("\"requested\": " + std::to_string(publicPort)), std::string::npos);
        EXPECT_EQ(portOf(*again), publicPort);
        auto second = rig.visit(publicPort);
        EXPECT_TRUE(second && second.response.body == rig.content) << second.message;

        // A reconnection that is given another port is refused and retried.
        rig.boreServer->send(R"({"cmd": "changeport"})");
        rig.boreServer->send(R"({"cmd": "drop"})");
        // The port change was sent before the drop so that it meets the very next connection. That
        // one gets another port and is given up; the following hello must show the old port again.
        auto moved = rig.boreServer->waitFor("\"hello\"", 20s);
        ASSERT_TRUE(moved);
        EXPECT_NE(portOf(*moved), publicPort);
        auto back = rig.boreServer->waitFor("\"hello\"", 20s);
        ASSERT_TRUE(back);
        EXPECT_EQ(portOf(*back), publicPort);
        auto third = rig.visit(publicPort);
        EXPECT_TRUE(third && third.response.body == rig.content) << third.message;
        EXPECT_EQ(events.of("/tunnel/create").size(), 1u); // the link never changed
        EXPECT_TRUE(events.of("/tunnel/fail").empty());
        rig.boreServer->waitFor("\"control_closed\"", 100ms); // skip past the earlier closes
        // Taken as the last step in the scope, so the time measured below is that of the runner's
        // destructor.
        leaving = std::chrono::steady_clock::now();
    }
    auto stopTook = std::chrono::steady_clock::now() - leaving;
    RecordProperty(
        "stopMs",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()));
    // The stop wakes the tunnel thread, which ends within the join's time instead of waiting
    // for a heartbeat; a join that ran out says so.
    EXPECT_FALSE(runnerLog.contains("Tunnel thread did not terminate cleanly"));
    // Leaving the scope closed the control connection.
    EXPECT_TRUE(
        rig.boreServer->waitFor("\"control_closed\", \"port\": " + std::to_string(publicPort), 3s));
}

// A runner that waits only 3 seconds for the link, so that the case of the silent server ends
// quickly. The limit is set in the constructor body, after the base is built and before start()
// uses it.
class ShortWaitRunner : public TunnelRunner {
public:
    using TunnelRunner::TunnelRunner;
    explicit ShortWaitRunner(std::optional<ProxyConfig> p) : TunnelRunner(std::nullopt, p) {
        resultTimeout_ = 3s;
    }
};

TEST(TunnelRunnerTest, FailuresRaiseOnceWithOneFailEvent) {
    struct Case {
        const char* name;
        const char* boreCommand;
        std::string tokenScript;
        bool tokenServer;
        const char* error;
    };
    // The rows fail at different stages. The first two get a token and then meet a tunnel server
    // that refuses or stays silent; the last two fail while asking for the token, once by a 500
    // reply and once because no token server is running.
    const Case cases[] = {
        {"first connection fails", R"({"cmd": "refuse", "on": true})",
         "200:{\"token\":\"test-token\"}", true, "Failed to connect to tunnel server"},
        {"server never answers", R"({"cmd": "stall", "on": true})",
         "200:{\"token\":\"test-token\"}", true, "Tunnel server timeout"},
        {"token server fails", nullptr, "500", true, "Cannot fetch tunnel token: 500 Error"},
        {"tunnel host unreachable", nullptr, "", false, "Cannot connect to tunnel server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelRig rig(rigOptions([&](TunnelRigOptions& o) {
            o.tokenScript = c.tokenScript;
            o.withTokenServer = c.tokenServer;
            o.contentSize = 1;
        }));
        if (c.boreCommand) {
            rig.boreServer->send(c.boreCommand);
            // Waits until the command is in force; otherwise start() could connect before the
            // server begins to refuse.
            ASSERT_TRUE(rig.boreServer->waitFor("\"done\""));
        }
        ProcessProxy proxy(rig.proxy());
        TunnelEvents events;
        ShortWaitRunner runner(rig.proxy());
        try {
            runner.start(rig.fileServer->port());
            FAIL() << "start succeeded";
        } catch (const TunnelUnavailableError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            auto failed = events.of("/tunnel/fail");
            // One failure gives one event, with the same text as the exception, so an observer and
            // the caller tell the user the same thing.
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].get("error"), Value(std::string(e.what())));
            EXPECT_EQ(failed[0].get("willRetry"), Value(false));
            EXPECT_EQ(failed[0].get("retryCount"), Value(0));
            EXPECT_EQ(failed[0].get("tunnelType"), Value("default"));
        }
        // The start event fires on failing runs too, so an observer sees start followed by fail
        // and never create.
        EXPECT_EQ(events.of("/tunnel/start").size(), 1u);
        EXPECT_TRUE(events.of("/tunnel/create").empty());
        runner.stop(); // a second clean-up does nothing
    }
}

TEST(TunnelRunnerTest, CtrlCEndsTheWaitForTheLink) {
    TunnelRig rig(rigOptions([](TunnelRigOptions& o) { o.contentSize = 1; }));
    rig.boreServer->send(R"({"cmd": "stall", "on": true})");
    // The stall must be active first, or the link could arrive before the interrupt.
    ASSERT_TRUE(rig.boreServer->waitFor("\"done\""));
    ProcessProxy proxy(rig.proxy());
    TunnelRunner runner(std::nullopt, rig.proxy());
    std::thread presser([] {
        // Gives start() time to fetch its token and reach the wait for the link.
        std::this_thread::sleep_for(3s);
        Interrupt::request();
    });
    // The stalled server never gives the link: only the Ctrl+C ends the wait.
    EXPECT_THROW(runner.start(rig.fileServer->port()), UserInterrupt);
    // Joined before the reset, so the request cannot be set again after it has been cleared.
    presser.join();
    // The flag is shared by the process, and left set it would end the waits of later tests.
    Interrupt::reset();
}

TEST(TunnelRunnerTest, WorksThroughASocksProxyThatRequiresALogin) {
    // The password holds "@", ":" and "/", which also separate the parts of a proxy URL, so it
    // must reach the SOCKS server whole.
    TunnelRig rig(rigOptions([](TunnelRigOptions& o) { o.socksAuth = "user:p@ss:w/rd"; }));
    ProcessProxy proxy(rig.proxy());
    TunnelEvents events;
    TunnelRunner runner(std::nullopt, rig.proxy());
    auto [domain, link] = runner.start(rig.fileServer->port());
    EXPECT_EQ(events.of("/tunnel/start")[0].get("proxyInfo"),
              Value("socks5://user@127.0.0.1:" + std::to_string(rig.socksServer->port())));
    // atoi() stops at the first dot, so "4242.tunnel.test" gives port 4242.
    int port = std::atoi(domain.c_str());
    auto r = rig.visit(port);
    EXPECT_TRUE(r && r.response.body == rig.content) << r.message;
    // More than one connection logs in, so the login is not just made for the first of them.
    EXPECT_GE(rig.socksServer->count("\"login\", \"ok\": true"), 2u);
}

// The tunnel's named connections reach the stand-ins through the connect map when no proxy is
// in the way, and through the proxy (the map unused) when one is.
TEST(TunnelRunnerTest, ConnectMapReachesTheStandInsOnlyWithoutAProxy) {
    TunnelRig rig;
    // Entries have the form name:port=address:port, separated by commas. The control host and the
    // token host need one each, as they are different names on the same port.
    std::string map = "0.tunnel.test:443=127.0.0.1:" + std::to_string(rig.boreServer->port()) +
                      ",tunnel.test:443=127.0.0.1:" + std::to_string(rig.tokenServer->port());
    {
        test::ScopedEnv env(
            {{"PWK_TEST_CONNECT_MAP", map},
             {"FILESHARE_TEST", "http://127.0.0.1:" + std::to_string(test::closedServicePort())}});
        TunnelRunner runner(std::nullopt, std::nullopt);
        auto [domain, link] = runner.start(rig.fileServer->port());
        auto r = rig.visit(std::atoi(domain.c_str()));
        EXPECT_TRUE(r && r.response.body == rig.content) << r.message;
        EXPECT_EQ(rig.tokenServer->count("\"path\": \"/api/tunnel/token\""), 1u);
        EXPECT_EQ(rig.socksServer->count("\"host\""), 0u);
    }
    // With a proxy the names go to it, and mapped targets see nothing.
    test::LoopbackListener bore, token;
    test::ScopedEnv env("PWK_TEST_CONNECT_MAP",
                        "0.tunnel.test:443=127.0.0.1:" + std::to_string(bore.port) +
                            ",tunnel.test:443=127.0.0.1:" + std::to_string(token.port));
    ProcessProxy proxy(rig.proxy());
    TunnelRunner runner(std::nullopt, rig.proxy());
    auto [domain, link] = runner.start(rig.fileServer->port());
    auto r = rig.visit(std::atoi(domain.c_str()));
    EXPECT_TRUE(r && r.response.body == rig.content) << r.message;
    EXPECT_FALSE(bore.connectionWaiting());
    EXPECT_FALSE(token.connectionWaiting());
    EXPECT_GE(rig.socksServer->count("\"host\": \"0.tunnel.test\""), 2u); // control and data
    EXPECT_GE(rig.socksServer->count("\"host\": \"tunnel.test\""), 1u);
}

// A pre-connection follows the map only in a test run (FILESHARE_TEST on loopback).
TEST(TunnelRunnerTest, PreConnectionFollowsTheMapOnlyInATestRun) {
    struct Case {
        std::optional<std::string> fileshareTest;
        bool mapped;
    };
    // The variable must be a URL with a loopback host: "True" is no URL and the last row names a
    // remote host, so both leave the map unused, like an unset variable.
    const Case cases[] = {{"http://127.0.0.1:1", true},
                          {"http://localhost:8000", true},
                          {std::nullopt, false},
                          {"True", false},
                          {"https://service.example.test", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileshareTest.value_or("(unset)"));
        test::LoopbackListener target;
        // Unmapped, the connection goes to the closed port and is refused.
        std::string from = "localhost:" + std::to_string(test::closedServicePort());
        test::ScopedEnv env(
            {{"PWK_TEST_CONNECT_MAP", from + "=127.0.0.1:" + std::to_string(target.port)},
             {"FILESHARE_TEST", c.fileshareTest}});
        auto sock = BoreClient::openTcpConnectionBlocking("localhost", test::closedServicePort(),
                                                          std::nullopt, 5s);
        // Both sides are checked: whether the caller got a socket, and whether the mapped listener
        // really was the one it reached.
        EXPECT_EQ(static_cast<bool>(sock), c.mapped);
        EXPECT_EQ(target.connectionWaiting(), c.mapped);
    }
}

} // namespace
} // namespace pwk
