#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "addons/API/ServiceStandin.h"
#include "addons/Features/EnhancedTunnelRunner.h"
#include "addons/Features/TunnelPrefetch.h"
#include "addons/Features/TunnelSelection.h"
#include "bases/Bore/BoreClient.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Tunnel/Types.h"
#include "bases/Utils/Clock.h"
#include "bases/Utils/Json.h"
#include "support/LoopbackListener.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

// The region is an extra key that lets a test check that the chosen entry keeps what the service
// sent along with the domain.
Value tunnelList(const std::vector<std::string>& domains) {
    List list;
    for (const auto& d : domains)
        list.push_back(Value(Dict{{"domain", Value(d)}, {"region", Value("x")}}));
    return Value(list);
}

// A loopback port that accepts every connection and closes it at once: a control host that is
// there, for pre-connections.
class AcceptingPort {
public:
    AcceptingPort() {
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{listener_.fd, POLLIN, 0};
                // The wait is cut off after 50 ms so that the loop sees a stop request. A blocking
                // accept with no client would leave the thread's destructor waiting in its join.
                if (::poll(&p, 1, 50) > 0) {
                    int fd = ::accept(listener_.fd, nullptr, nullptr);
                    if (fd >= 0) ::close(fd);
                }
            }
        });
    }
    int port() const { return listener_.port; }

private:
    // Declared before the thread on purpose: members are destroyed in reverse order, so the thread
    // is stopped and joined while the descriptor it polls still exists.
    test::LoopbackListener listener_;
    std::jthread thread_;
};

// A probe answering from a table of control hosts (absent: unreachable).
LatencyProbe tableProbe(std::map<std::string, std::optional<double>> table) {
    // The table is captured by value, so the probe stays valid after this function returns. Calls
    // only read that copy, which lets several probe threads share it.
    return [table](const std::string& host, int port) -> std::optional<double> {
        EXPECT_EQ(port, 443);
        auto it = table.find(host);
        // A host missing from the table and a host listed with no value both come out as
        // unreachable.
        return it == table.end() ? std::nullopt : it->second;
    };
}

TEST(TunnelSelection, PicksTheFirstAtTheThresholdElseTheLowest) {
    // Clears any skip list in the surrounding environment, which could otherwise remove domains
    // from the cases.
    test::ScopedEnv noSkip("PWK_SKIP_TUNNELS", std::nullopt);
    struct Case {
        const char* name;
        std::vector<std::string> domains;
        std::map<std::string, std::optional<double>> latencies;
        std::string chosen;
    };
    // The threshold is 60 ms. With 90, 70, none and 80 nothing reaches it, so the lowest, 70,
    // wins; a latency of exactly 60.0 is accepted. In the last case the malformed name is given 1
    // ms, so it would win if it were ever probed.
    const std::vector<Case> cases{
        {"lowest of 90, 70, unreachable, 80",
         {"a.test", "b.test", "c.test", "d.test"},
         {{"0.a.test", 90.0}, {"0.b.test", 70.0}, {"0.c.test", std::nullopt}, {"0.d.test", 80.0}},
         "b.test"},
        {"exactly the threshold",
         {"a.test", "b.test"},
         {{"0.a.test", 75.0}, {"0.b.test", 60.0}},
         "b.test"},
        {"equal latencies: the first listed",
         {"a.test", "b.test", "c.test"},
         {{"0.a.test", 99.0}, {"0.b.test", 61.5}, {"0.c.test", 61.5}},
         "b.test"},
        {"a domain that is no host name is never probed",
         {"a.test/x", "b.test"},
         {{"0.a.test/x", 1.0}, {"0.b.test", 100.0}},
         "b.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value chosen = selectLowLatencyTunnel(tunnelList(c.domains), 60, tableProbe(c.latencies));
        EXPECT_EQ(chosen.asDict().get("domain").toString(), c.chosen);
        EXPECT_EQ(chosen.asDict().get("region").toString(), "x") << "unknown keys travel along";
        // Probes go to the domain with "0." in front, so the table is looked up the same way. The
        // measured value must come back in the entry under "latency".
        auto expected = c.latencies.at("0." + c.chosen);
        EXPECT_DOUBLE_EQ(chosen.asDict().get("latency").asDouble(), *expected);
    }
}

TEST(TunnelSelection, AHostWithinTheThresholdWinsBeforeSlowerBetterOnes) {
    // The 60 ms host answers first; the others report 5 ms only after it has answered, so only
    // an early winner gives the 60 ms host.
    std::atomic<bool> fastAnswered{false};
    // This probe needs the hosts to be probed in parallel. slow1.test is listed first and waits
    // for fast.test to answer, so probing one after another would never finish.
    LatencyProbe probe = [&](const std::string& host, int) -> std::optional<double> {
        if (host == "0.fast.test") {
            fastAnswered = true;
            return 60.0;
        }
        while (!fastAnswered)
            std::this_thread::sleep_for(1ms);
        // Leaves the selection 300 ms to settle on the 60 ms host. Waiting for all the answers and
        // taking the lowest would give one of the 5 ms hosts instead.
        std::this_thread::sleep_for(300ms);
        return 5.0;
    };
    Value chosen =
        selectLowLatencyTunnel(tunnelList({"slow1.test", "fast.test", "slow2.test"}), 60, probe);
    EXPECT_EQ(chosen.asDict().get("domain").toString(), "fast.test");
}

TEST(TunnelSelection, RunsAtMostEightProbesAtOnceAndSkipsUnstartedOnesAfterAWinner) {
    std::atomic<int> running{0}, peak{0}, calls{0};
    LatencyProbe probe = [&](const std::string& host, int) -> std::optional<double> {
        int now = ++running;
        int seen = peak.load();
        // Raises the recorded peak without a lock. When the exchange fails, seen is reloaded with
        // the current peak, so the loop ends once this thread has stored its count or another has
        // stored one at least as high.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        ++calls;
        // Holds each probe open long enough for the others to overlap with it; without the pause
        // the peak would say little about the limit.
        std::this_thread::sleep_for(50ms);
        --running;
        // Only the first host is within the 60 ms threshold, so a winner is known after the first
        // round of probes.
        return host == "0.h0.test" ? 10.0 : 100.0;
    };
    std::vector<std::string> domains;
    for (int i = 0; i < 20; ++i)
        domains.push_back("h" + std::to_string(i) + ".test");
    Value chosen = selectLowLatencyTunnel(tunnelList(domains), 60, probe);
    EXPECT_EQ(chosen.asDict().get("domain").toString(), "h0.test");
    EXPECT_LE(peak.load(), 8);
    // The bound is below 20 and not exactly 8, because a freed worker may start another probe
    // before the winner is noticed.
    EXPECT_LT(calls.load(), 20) << "probes not started before the winner must be skipped";
}

TEST(TunnelSelection, ProbesNotStartedByTheDeadlineAreSkipped) {
    // Forty hosts that each take 300 ms: eight at a time, only the rounds that start within
    // the second are probed, and the selection ends with what it measured.
    std::atomic<int> calls{0};
    LatencyProbe probe = [&](const std::string&, int) -> std::optional<double> {
        ++calls;
        std::this_thread::sleep_for(300ms);
        return std::nullopt;
    };
    std::vector<std::string> domains;
    for (int i = 0; i < 40; ++i)
        domains.push_back("h" + std::to_string(i) + ".test");
    // No probe ever reports a latency, so running out of time ends in the same error type as
    // finding no reachable host.
    EXPECT_THROW(selectLowLatencyTunnel(tunnelList(domains), 60, probe,
                                        std::chrono::steady_clock::now() + 1s),
                 bore::ConnectionError);
    EXPECT_GE(calls.load(), 8);
    // Rounds can start at about 0, 300, 600 and 900 ms, which makes four rounds of eight, or 32
    // calls, before the deadline at one second.
    EXPECT_LT(calls.load(), 40) << "every host was probed although the time was up";
}

TEST(TunnelSelection, FailuresRaiseConnectionErrorsWithTheirTexts) {
    struct Case {
        const char* name;
        Value reply;
        std::optional<std::string> skip;
        std::string text;
    };
    // A refusal is a dictionary with a message instead of a list, and that message becomes the
    // error text. The skip value " a.test , ,b.test," must match both domains despite its spaces
    // and empty items, while "a.tes" must not match a.test by prefix.
    const std::vector<Case> cases{
        {"refusal", Value(Dict{{"message", Value("No tunnels for you")}}), std::nullopt,
         "No tunnels for you"},
        {"empty list", tunnelList({}), std::nullopt,
         "Unable to get avaliable tunnels, due to server configuration or no tunnels available "
         "at this time."},
        {"all skipped, blanks and empties ignored", tunnelList({"a.test", "b.test"}),
         " a.test , ,b.test,", "All available tunnels were excluded by PWK_SKIP_TUNNELS."},
        {"none reachable", tunnelList({"a.test", "b.test"}), std::nullopt,
         "Cannot connect to any Parcelwick server."},
        {"a near name is no skip: still none reachable", tunnelList({"a.test"}), "a.tes",
         "Cannot connect to any Parcelwick server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv skip("PWK_SKIP_TUNNELS", c.skip);
        try {
            // The table is empty, so every host that does get probed is unreachable.
            selectLowLatencyTunnel(c.reply, 60, tableProbe({}));
            ADD_FAILURE() << "no error";
        } catch (const bore::ConnectionError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    test::ScopedEnv skip("PWK_SKIP_TUNNELS", "a.test");
    // At 1 ms a.test would win at once if it were probed. Skipping it leaves b.test, which is
    // taken although its 90 ms is over the threshold.
    Value chosen = selectLowLatencyTunnel(tunnelList({"a.test", "b.test"}), 60,
                                          tableProbe({{"0.a.test", 1.0}, {"0.b.test", 90.0}}));
    EXPECT_EQ(chosen.asDict().get("domain").toString(), "b.test");
}

TEST(TunnelSelection, LatencyProbeMeasuresLoopbackAndReportsAClosedPort) {
    test::LoopbackListener open;
    auto ms = getLatency("127.0.0.1", open.port, 5s);
    ASSERT_TRUE(ms);
    EXPECT_GE(*ms, 0.0);
    int closed;
    {
        // Borrows a port number and gives it up at the end of the scope, so the connection below
        // meets a port where nothing listens.
        test::LoopbackListener gone;
        closed = gone.port;
    }
    EXPECT_FALSE(getLatency("127.0.0.1", closed, 5s));
}

TEST(TunnelSelection, FixedDomainOnlyTheServiceDomainOrBelowIt) {
    struct Case {
        std::string value;
        bool honoured;
    };
    // A match needs the service domain itself or a non-empty label and a dot before it. So
    // eviltunnel.test fails although it ends in the same letters, .tunnel.test fails because its
    // label is empty, and tunnel.test.evil fails because the domain is not at the end.
    const std::vector<Case> cases{{"tunnel.test", true},
                                  {"a.tunnel.test", true},
                                  {"x.a.tunnel.test", true},
                                  {"eviltunnel.test", false},
                                  {"", false},
                                  {"tunnel.test.evil", false},
                                  {".tunnel.test", false},
                                  {"other.test", false}};
    for (const auto& c : cases)
        EXPECT_EQ(tunnelDomainHonoured(c.value, "tunnel.test"), c.honoured) << c.value;
}

// A base runner whose client is a marker: the built-in road taken.
class MarkerRunner : public TunnelRunner {
public:
    MarkerRunner() : TunnelRunner(std::nullopt) {}
    // Returns null, so a null client together with a raised count shows that the call was passed
    // on to the base runner.
    std::shared_ptr<TunnelClient> createClient(int, const Dict&) override {
        ++builtinClients;
        return nullptr;
    }
    // Static because each runner object is handed over to the runner under test, which leaves the
    // test no pointer to ask. It must be reset before each use.
    inline static int builtinClients = 0;
};

TEST(EnhancedTunnelRunner, DomainRuleDecidesBetweenFixedDomainAndPrefetch) {
    test::ServiceStandin service;
    service.script(
        {{"path", "/api/tunnel/token"}, {"json", Value(Dict{{"token", Value("fixed-token")}})}});
    test::ScopedEnv env({{"FILESHARE_TEST", service.base()},
                         {"TUNNEL_TOKEN_SERVER_URL", service.base()},
                         {"ONLY_BUILTIN_TUNNEL", std::nullopt}});
    struct Case {
        std::optional<std::string> fixed;
        std::string domain; // the client's
        bool consumed;
    };
    // A fixed domain outside the service domain, or an empty one, is treated like an unset one:
    // the client then uses the prefetched pre.test.
    const std::vector<Case> cases{{"tunnel.test", "tunnel.test", false},
                                  {"a.tunnel.test", "a.tunnel.test", false},
                                  {"eviltunnel.test", "pre.test", true},
                                  {"", "pre.test", true},
                                  {std::nullopt, "pre.test", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixed.value_or("(unset)"));
        test::ScopedEnv fixed("PWK_TUNNEL_DOMAIN", c.fixed);
        int consumed = 0;
        test::LoopbackListener control;
        EnhancedTunnelRunner runner(
            0, std::nullopt, std::make_unique<MarkerRunner>(),
            [&]() -> std::optional<TunnelPrefetchResult> {
                ++consumed;
                // A socket connected ahead of time, as the prefetch leaves it.
                return TunnelPrefetchResult{Value(Dict{{"domain", Value("pre.test")}}), "tok",
                                            connectDirect("127.0.0.1", control.port, 5s)};
            },
            "tunnel.test");
        MarkerRunner::builtinClients = 0;
        // The cast gives null for any other kind of client, so the assertion stops the test before
        // the pointer is used.
        auto client = std::dynamic_pointer_cast<BoreClient>(runner.createClient(4321));
        ASSERT_TRUE(client);
        EXPECT_EQ(client->remoteHost(), c.domain);
        EXPECT_EQ(runner.domain(), c.domain);
        // With an honoured fixed domain the prefetch callback must not even be called, since
        // calling it would use up a result meant for another host.
        EXPECT_EQ(consumed, c.consumed ? 1 : 0);
        EXPECT_EQ(runner.usedPreConnectedSocket(), c.consumed);
        EXPECT_EQ(MarkerRunner::builtinClients, 0);
    }
    // The built-in road: ONLY_BUILTIN_TUNNEL, and any failure (no tunnel list here).
    {
        test::ScopedEnv builtin("ONLY_BUILTIN_TUNNEL", "True");
        int consumed = 0;
        EnhancedTunnelRunner runner(0, std::nullopt, std::make_unique<MarkerRunner>(), [&] {
            ++consumed;
            return std::optional<TunnelPrefetchResult>{};
        });
        MarkerRunner::builtinClients = 0;
        EXPECT_FALSE(runner.createClient(4321));
        EXPECT_EQ(MarkerRunner::builtinClients, 1);
        // The built-in setting is decided before the prefetch is touched.
        EXPECT_EQ(consumed, 0);
    }
    {
        EnhancedTunnelRunner runner(0, std::nullopt, std::make_unique<MarkerRunner>(),
                                    [] { return std::optional<TunnelPrefetchResult>{}; });
        MarkerRunner::builtinClients = 0;
        EXPECT_FALSE(runner.createClient(4321)); // the stand-in lists no tunnels
        EXPECT_EQ(MarkerRunner::builtinClients, 1);
        EXPECT_EQ(runner.domain(), "");
        // The count covers the whole test, so 1 also proves that none of the earlier runners asked
        // for the list. Only this one does, because its prefetch came back empty.
        EXPECT_EQ(service.count("/api/tunnels"), 1);
    }
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

std::filesystem::path tunnelCacheFile() {
    return StorageLocator::getInstance().findConfig(TUNNEL_CACHE_FILE, std::nullopt, "cache") /
           TUNNEL_CACHE_FILE;
}

void writeCache(const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the next fetch
    // reads the complete text.
    std::ofstream(tunnelCacheFile(), std::ios::trunc) << text;
}

Dict readCache() {
    std::ifstream in(tunnelCacheFile());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseJson(text).asDict();
}

// The prefetch against the service stand-in: control hosts mapped to loopback ports (a
// listener that takes the pre-connection, or a closed port), the probe from a table.
TEST(TunnelPrefetch, RemembersTheDomainForAnHourAndFallsBackToTheFullFlow) {
    test::ServiceStandin service;
    AcceptingPort control;
    int closed;
    {
        test::LoopbackListener gone;
        closed = gone.port;
    }
    // The map sends connections for a control host on port 443 to a loopback port: 0.one.test
    // reaches the accepting listener, 0.gone.test the port nobody listens on.
    test::ScopedEnv env(
        {{"FILESHARE_TEST", service.base()},
         {"TUNNEL_TOKEN_SERVER_URL", service.base()},
         {"PWK_SKIP_TUNNELS", std::nullopt},
         {"PWK_TEST_CONNECT_MAP", "0.one.test:443=127.0.0.1:" + std::to_string(control.port()) +
                                      ",0.gone.test:443=127.0.0.1:" + std::to_string(closed)}});
    service.script(
        {{"path", "/api/tunnels"}, {"json", parseJson(R"([{"domain": "one.test", "note": 1}])")}});
    LatencyProbe probe = tableProbe({{"0.one.test", 5.0}});
    int size = 100; // a new size each time: the list itself is cached per size
    // Both counters run on over the whole test, so later checks compare against a value taken just
    // before.
    auto tokens = [&] { return service.count("/api/tunnel/token"); };
    auto lists = [&] { return service.count("/api/tunnels"); };

    // No entry: the full flow, remembered.
    double before = wallClockSeconds();
    TunnelPrefetchResult first = fetchTunnelAndToken(size++, std::nullopt, {}, probe);
    EXPECT_EQ(first.domain(), "one.test");
    EXPECT_EQ(first.config.asDict().get("note").asInt(), 1);
    EXPECT_TRUE(first.socket);
    EXPECT_TRUE(first.token && first.token->rfind("standin-token-", 0) == 0);
    EXPECT_EQ(lists(), 1);
    Dict saved = readCache();
    EXPECT_EQ(saved.get("domain").toString(), "one.test");
    double firstAt = saved.get("domainSelectedAt").asDouble();
    EXPECT_GE(firstAt, before);

    // A fresh entry: no list, only {"domain"}, and the entry rewritten later.
    std::this_thread::sleep_for(20ms);
    // The entry remembers the domain but not the rest of the service's answer, so the "note" key
    // from the first fetch is missing here.
    TunnelPrefetchResult hit = fetchTunnelAndToken(size++, std::nullopt, {}, probe);
    EXPECT_EQ(toJson(hit.config, JSON_COMPACT_ASCII), R"({"domain":"one.test"})");
    EXPECT_TRUE(hit.socket);
    EXPECT_EQ(lists(), 1);
    // A hit renews the time, so the hour runs from the last use. The pause before the fetch makes
    // the new time strictly greater.
    EXPECT_GT(readCache().get("domainSelectedAt").asDouble(), firstAt);

    struct Stale {
        const char* name;
        std::string entry;
        std::int64_t extraTokens; // a token fetched for the cached host and discarded
    };
    // Every entry here must lead back to the full flow. 3601 s is one second past the hour, and
    // 1e12 lies far in the future, so that entry is not turned down for being an hour old. The
    // last entry passes the age check and fails only when its control host is connected to.
    const std::vector<Stale> cases{
        {"3601 s old",
         R"({"domain": "one.test", "domainSelectedAt": )" +
             std::to_string(wallClockSeconds() - 3601) + "}",
         0},
        {"no time", R"({"domain": "one.test"})", 0},
        {"not JSON", "{", 0},
        {"a domain that is no host name", R"({"domain": "a/b", "domainSelectedAt": 1e12})", 0},
        {"fresh but unreachable",
         R"({"domain": "gone.test", "domainSelectedAt": )" + std::to_string(wallClockSeconds()) +
             "}",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeCache(c.entry);
        auto listsBefore = lists();
        auto tokensBefore = tokens();
        TunnelPrefetchResult r = fetchTunnelAndToken(size++, std::nullopt, {}, probe);
        EXPECT_EQ(r.domain(), "one.test");
        EXPECT_TRUE(r.socket);
        EXPECT_EQ(lists(), listsBefore + 1);
        // The full flow takes one token. The unreachable host adds the one fetched for it in vain,
        // so that case expects 1 + 1 = 2 and the others 1.
        EXPECT_EQ(tokens(), tokensBefore + 1 + c.extraTokens);
        EXPECT_EQ(readCache().get("domain").toString(), "one.test");
    }

    // A failed token fails the prefetch, on a cache hit and in the full flow.
    service.script({{"path", "/api/tunnel/token"}, {"status", 500}});
    // The last loop pass left a fresh entry for one.test, so this call fails on the cached road.
    EXPECT_THROW(fetchTunnelAndToken(size++, std::nullopt, {}, probe), TunnelUnavailableError);
    ::unlink(tunnelCacheFile().c_str());
    // With the cache file removed, the same failure is now met in the full flow.
    EXPECT_THROW(fetchTunnelAndToken(size++, std::nullopt, {}, probe), TunnelUnavailableError);
}

} // namespace
} // namespace pwk
