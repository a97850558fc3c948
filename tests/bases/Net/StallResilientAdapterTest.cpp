#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>

#include "bases/Net/HttpSession.h"
#include "bases/Net/StallResilientAdapter.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"

namespace pwk {
namespace {

using testing::FixtureProcess;

HttpRequest getRequest(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
}
using testing::fixturePath;

// Sets transport variables for one test and reloads the settings around it.
class TransportEnv {
public:
    TransportEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto& [k, v] : vars) {
            names_.push_back(k);
            ::setenv(k, v, 1);
        }
        loadTransportSettings();
    }
    ~TransportEnv() {
        for (auto& n : names_)
            ::unsetenv(n.c_str());
        loadTransportSettings();
    }

private:
    std::vector<std::string> names_;
};

TEST(StallResilientAdapterTest, StallTimeouts) {
    TransportEnv env({});
    EXPECT_EQ(StallResilientAdapter::calculateStallTimeoutMs(262144), 120000);
    EXPECT_EQ(StallResilientAdapter::calculateStallTimeoutMs(120LL * 1048576), 120000);
    EXPECT_EQ(StallResilientAdapter::calculateStallTimeoutMs(256LL * 1048576), 256000);
    EXPECT_EQ(StallResilientAdapter().stallTimeoutMs(), 120000);
    EXPECT_EQ(StallResilientAdapter(std::nullopt, 256LL * 1048576).stallTimeoutMs(), 256000);
    // An explicit time-out beats the chunk size.
    EXPECT_EQ(StallResilientAdapter(5000, 256LL * 1048576).stallTimeoutMs(), 5000);
}

TEST(StallResilientAdapterTest, ZeroOrNegativeSpeedThresholdGivesTheMinimum) {
    for (const char* threshold : {"0", "-1", "0.0"}) {
        TransportEnv env({{"HTTP_DEFAULT_STALL_SPEED_THRESHOLD_MBPS", threshold}});
        EXPECT_EQ(StallResilientAdapter::calculateStallTimeoutMs(256LL * 1048576), 120000)
            << threshold;
    }
    TransportEnv env({{"HTTP_DEFAULT_MIN_STALL_TIMEOUT_SECONDS", "10"},
                      {"HTTP_DEFAULT_STALL_SPEED_THRESHOLD_MBPS", "2"}});
    EXPECT_EQ(StallResilientAdapter::calculateStallTimeoutMs(1048576), 10000);
    EXPECT_EQ(StallResilientAdapter::calculateStallTimeoutMs(100LL * 1048576), 50000);
}

TEST(StallResilientAdapterTest, RetryPolicyAndTlsPinDependOnTheSwitch) {
    {
        TransportEnv env({});
        StallResilientAdapter adapter(std::nullopt, std::nullopt, std::set<std::string>{"GET"});
        RetryPolicy expected{2, 1, 1, 0.5, {"GET"}};
        EXPECT_EQ(adapter.retryPolicy(), expected);
        EXPECT_TRUE(adapter.socketOptions().pinTls12);
        RetryPolicy defaults = StallResilientAdapter().retryPolicy();
        EXPECT_EQ(defaults.allowedMethods, (std::set<std::string>{"GET", "PUT", "POST"}));
        EXPECT_EQ(defaults.backoffSeconds(1), 0.0);
        EXPECT_EQ(defaults.backoffSeconds(2), 1.0);
    }
    {
        TransportEnv env({{"HTTP_ENABLE_TLS12_WORKAROUND", "off"}});
        StallResilientAdapter adapter;
        EXPECT_EQ(adapter.retryPolicy().total, 0);
        EXPECT_EQ(adapter.retryPolicy().connect, 0);
        EXPECT_EQ(adapter.retryPolicy().read, 0);
        EXPECT_FALSE(adapter.socketOptions().pinTls12);
    }
}

TEST(StallResilientAdapterTest, ConnectionsCarryKeepAliveAndUserTimeout) {
    TransportEnv env({});
    FixtureProcess server({"python3", fixturePath("tunnel/flaky_http.py"), "--script", "keep"});
    HttpSession session;
    session.mount(StallResilientAdapter(45000));
    auto r =
        session.perform(getRequest("http://127.0.0.1:" + std::to_string(server.port()) + "/f"));
    ASSERT_TRUE(r) << r.message;
    int fd = session.lastSocket();
    ASSERT_GE(fd, 0);
    auto opt = [fd](int level, int name) {
        int v = -1;
        socklen_t l = sizeof v;
        ::getsockopt(fd, level, name, &v, &l);
        return v;
    };
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 45000);
}

TEST(StallResilientAdapterTest, RetriesAsThePolicySays) {
    struct Case {
        const char* script;
        const char* tlsSwitch;
        bool streaming;
        bool ok;
        int attempts;
    };
    const Case cases[] = {
        {"close,ok", "on", false, true, 2},        // one read retry
        {"close,close,ok", "on", false, false, 2}, // only one read retry
        {"close,ok", "off", false, false, 1},      // no retries when switched off
        {"partial,ok", "on", true, false, 1},      // body already reached the caller
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.tlsSwitch);
        TransportEnv env({{"HTTP_ENABLE_TLS12_WORKAROUND", c.tlsSwitch}});
        FixtureProcess server(
            {"python3", fixturePath("tunnel/flaky_http.py"), "--script", c.script});
        HttpSession session;
        session.mount(
            StallResilientAdapter(std::nullopt, std::nullopt, std::set<std::string>{"GET"}));
        HttpRequest req = getRequest("http://127.0.0.1:" + std::to_string(server.port()) + "/");
        std::string got;
        if (c.streaming)
            req.onData = [&](const char* d, std::size_t n) {
                got.append(d, n);
                return true;
            };
        auto r = session.perform(req);
        EXPECT_EQ(r.ok(), c.ok) << r.message;
        EXPECT_EQ(r.attempts, c.attempts);
        if (c.ok) {
            EXPECT_EQ(r.response.body, "ok");
        }
        if (c.streaming) {
            EXPECT_EQ(got, "abc");
        }
    }
}

TEST(StallResilientAdapterTest, TlsIsPinnedToVersion12) {
    const auto& ca = testing::testCa();
    struct Case {
        const char* serverVersion;
        const char* tlsSwitch;
        bool connects;
    };
    const Case cases[] = {
        {"-tls1_3", "on", false},
        {"-tls1_3", "off", true},
        {"-tls1_2", "on", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serverVersion) + " " + c.tlsSwitch);
        TransportEnv env({{"HTTP_ENABLE_TLS12_WORKAROUND", c.tlsSwitch}});
        int port = getAvailablePort();
        FixtureProcess server({"openssl", "s_server", "-quiet", "-www", "-accept",
                               "127.0.0.1:" + std::to_string(port), "-cert", ca.path("leaf.pem"),
                               "-key", ca.path("leaf.key"), c.serverVersion},
                              false, port);
        HttpSession session;
        session.mount(StallResilientAdapter());
        session.setVerifyTls(false); // the leaf names tunnel.test, not 127.0.0.1
        auto r = session.perform(getRequest("https://127.0.0.1:" + std::to_string(port) + "/"));
        EXPECT_EQ(r.ok(), c.connects) << r.message;
        if (!c.connects) {
            EXPECT_EQ(r.error, HttpErrorKind::Tls);
        }
    }
}

} // namespace
} // namespace pwk
