#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "addons/API/ServiceStandin.h"
#include "bases/Net/HttpSession.h"
#include "bases/Tunnel/TunnelToken.h"
#include "bases/Tunnel/Types.h"
#include "bases/Utils/Json.h"
#include "support/ScopedEnv.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

HttpResult get(const std::string& url) {
    HttpSession session;
    session.setNoProxy(true);
    HttpRequest req;
    req.url = url;
    req.timeout = 30s;
    return session.perform(req);
}

// A failed ASSERT leaves only this helper, and the calling test goes on with the failure recorded.
void post(const std::string& url, const std::string& json) {
    HttpSession session;
    session.setNoProxy(true);
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = json;
    ASSERT_TRUE(session.perform(req).success()) << url << " " << json;
}

// The tunnel list of the service stand-in: empty by default, scripted lists and errors, held
// replies, and a record of the sizes asked for.
TEST(ServiceTunnelStandin, TunnelListRepliesAndRecords) {
    test::ServiceStandin service;
    const std::string base = service.base();
    auto body = [&](const std::string& query) {
        auto r = get(base + "/api/tunnels" + query);
        EXPECT_EQ(r.response.status, 200);
        return r.response.body;
    };
    EXPECT_EQ(body("?size=12"), "[]");
    post(base + "/__control/script",
         R"({"path": "/api/tunnels", "times": 1, "json": [{"domain": "a.test", "x": 1}]})");
    EXPECT_EQ(body("?size=0"), R"([{"domain": "a.test", "x": 1}])");
    post(base + "/__control/script",
         R"({"path": "/api/tunnels", "times": 1, "json": {"message": "No tunnels"}})");
    EXPECT_EQ(body("?size=5"), R"({"message": "No tunnels"})");
    // The scripted replies were for one use each, so the default list is back. This request has no
    // size and is recorded as null below.
    EXPECT_EQ(body(""), "[]");

    post(base + "/__control/script", R"({"path": "/api/tunnels", "times": 1, "hold": true})");
    // Runs on its own thread, because the reply is held until this test releases it.
    auto held = std::async(std::launch::async, [&] { return get(base + "/api/tunnels?size=7"); });
    // Counted on arrival, answered only on release.
    ASSERT_TRUE(test::waitFor([&] { return service.count("/api/tunnels") == 5; }));
    EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
    post(base + "/__control/release", R"({"path": "/api/tunnels"})");
    EXPECT_EQ(held.get().response.status, 200);

    auto record = get(base + "/__control/tunnels");
    EXPECT_EQ(toJson(parseJson(record.response.body), JSON_SPACED_ASCII),
              R"({"sizes": ["12", "0", "5", null, "7"], "count": 5})");
    EXPECT_EQ(service.count("/api/tunnels"), 5);
}

// The stand-in as token server: refused twice, then a token, counted per Host header (the
// second host reached through the connect map).
TEST(ServiceTunnelStandin, TokenRequestsAreRetriedAndCountedPerHost) {
    test::ServiceStandin service;
    const std::string base = service.base();
    const std::string port = std::to_string(service.process().port());
    post(base + "/__control/script", R"({"path": "/api/tunnel/token", "times": 2, "status": 429})");
    {
        test::ScopedEnv env("TUNNEL_TOKEN_SERVER_URL", base);
        // A steady clock, so that a change of the system time cannot alter the measured wait.
        auto started = std::chrono::steady_clock::now();
        auto token = fetchTunnelToken();
        EXPECT_EQ(token, "standin-token-1");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 6s); // waits of 2 s and 4 s
    }
    {
        test::ScopedEnv env({{"TUNNEL_TOKEN_SERVER_URL", "http://d.test:" + port},
                             {"FILESHARE_TEST", base},
                             {"PWK_TEST_CONNECT_MAP", "d.test:" + port + "=127.0.0.1:" + port}});
        // The token number goes on across hosts, while the request counts are kept apart.
        EXPECT_EQ(fetchTunnelToken(), "standin-token-2");
    }
    post(base + "/__control/script", R"({"path": "/api/tunnel/token", "times": 1, "delay": 11})");
    {
        test::ScopedEnv env("TUNNEL_TOKEN_SERVER_URL", base);
        EXPECT_THROW(fetchTunnelToken(), TunnelUnavailableError); // the 10 s limit
    }
    auto record = get(base + "/__control/tokens");
    // Four for the loopback host: two refusals, the first token and the delayed request, which
    // counts although its caller gave up.
    EXPECT_EQ(toJson(parseJson(record.response.body), JSON_SPACED_ASCII),
              R"({"hosts": {"127.0.0.1:)" + port + R"(": 4, "d.test:)" + port + R"(": 1}})");
}

} // namespace
} // namespace pwk
