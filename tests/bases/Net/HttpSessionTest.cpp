#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bases/Net/HttpSession.h"
#include "bases/Net/ProxyConfig.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using testing::FixtureProcess;

HttpRequest makeRequest(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
}
using testing::fixturePath;

// A folder with one file.bin, removed with the object.
struct ServedDir {
    std::string path;
    explicit ServedDir(const std::string& content) {
        std::string templ =
            (std::filesystem::temp_directory_path() / "pwk-net-served-XXXXXX").string();
        path = ::mkdtemp(templ.data());
        std::ofstream(path + "/file.bin", std::ios::binary) << content;
    }
    ~ServedDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

using EnvGuard = test::ScopedEnv;

TEST(HttpSessionTest, GetsBodyRangeAndStreamsToCallback) {
    ServedDir dir("0123456789abcdef");
    FixtureProcess server({"python3", fixturePath("tunnel/file_server.py"), "--dir", dir.path});
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file.bin";
    HttpSession session;

    HttpResult whole = session.perform(makeRequest(url));
    ASSERT_TRUE(whole) << whole.message;
    EXPECT_EQ(whole.response.status, 200);
    EXPECT_EQ(whole.response.body, "0123456789abcdef");
    EXPECT_EQ(whole.response.header("content-length"), "16");

    FixtureProcess echo({"python3", fixturePath("tunnel/flaky_http.py"), "--script", "echo"});
    std::string echoUrl = "http://127.0.0.1:" + std::to_string(echo.port()) + "/x";
    HttpRequest ranged = makeRequest(echoUrl);
    ranged.range = {{4, 7}};
    ranged.headers = {{"X-Extra", "1"}};
    HttpResult part = session.perform(ranged);
    ASSERT_TRUE(part) << part.message;
    EXPECT_NE(part.response.body.find("Range: bytes=4-7\r\n"), std::string::npos);
    EXPECT_NE(part.response.body.find("X-Extra: 1\r\n"), std::string::npos);
    HttpRequest open = makeRequest(echoUrl);
    open.range = {{100, std::nullopt}};
    EXPECT_NE(session.perform(open).response.body.find("Range: bytes=100-\r\n"), std::string::npos);

    std::string streamed;
    HttpRequest streaming = makeRequest(url);
    streaming.onData = [&](const char* d, std::size_t n) {
        streamed.append(d, n);
        return true;
    };
    HttpResult s = session.perform(streaming);
    ASSERT_TRUE(s);
    EXPECT_EQ(streamed, "0123456789abcdef");
    EXPECT_TRUE(s.response.body.empty());
    EXPECT_TRUE(s.bodyDelivered);

    HttpRequest aborting = makeRequest(url);
    aborting.onData = [](const char*, std::size_t) { return false; };
    EXPECT_EQ(session.perform(aborting).error, HttpErrorKind::Aborted);

    // A kept body is bounded: one byte past the limit fails the request, the limit itself
    // does not.
    for (std::size_t limit : {std::size_t{15}, std::size_t{16}}) {
        HttpRequest bounded = makeRequest(url);
        bounded.maxBodySize = limit;
        HttpResult b = session.perform(bounded);
        EXPECT_EQ(b.success(), limit == 16) << limit;
        if (limit == 15) {
            EXPECT_EQ(b.error, HttpErrorKind::Other);
            EXPECT_EQ(b.message, "Reply body larger than 15 bytes");
        }
    }

    HttpResult missing = session.perform(makeRequest(url + ".none"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.response.status, 404);
    EXPECT_FALSE(missing.success());
}

TEST(HttpSessionTest, SaysWhyARequestFailed) {
    HttpSession session;
    int closedPort = getAvailablePort(); // nobody listens there

    auto refused =
        session.perform(makeRequest("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
    EXPECT_EQ(refused.error, HttpErrorKind::Connect);
    EXPECT_FALSE(refused.message.empty());
    EXPECT_EQ(refused.attempts, 1);
    EXPECT_EQ(session.perform(makeRequest("nope://x")).error, HttpErrorKind::InvalidRequest);
    EXPECT_EQ(session.perform(makeRequest("http://name.invalid/")).error, HttpErrorKind::Resolve);
}

TEST(HttpSessionTest, NeverReadsTheProxyEnvironment) {
    ServedDir dir("direct");
    FixtureProcess server({"python3", fixturePath("tunnel/file_server.py"), "--dir", dir.path,
                           "--bind", "127.0.0.2"});
    EnvGuard a("http_proxy", "http://127.0.0.1:9");
    EnvGuard b("HTTP_PROXY", "http://127.0.0.1:9");
    EnvGuard c("ALL_PROXY", "http://127.0.0.1:9");
    HttpSession session;
    auto r = session.perform(
        makeRequest("http://127.0.0.2:" + std::to_string(server.port()) + "/file.bin"));
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(r.response.body, "direct");
}

TEST(HttpSessionTest, ProcessProxySkipsLoopbackNamesOnly) {
    ServedDir dir("x");
    FixtureProcess local({"python3", fixturePath("tunnel/file_server.py"), "--dir", dir.path});
    FixtureProcess other({"python3", fixturePath("tunnel/file_server.py"), "--dir", dir.path,
                          "--bind", "127.0.0.2"});
    // A process proxy that refuses everything.
    EnvGuard noProxy("NO_PROXY", "");
    setupProxyEnvironment(parseProxyString("http://127.0.0.1:9"));
    HttpSession session;
    auto direct = session.perform(
        makeRequest("http://127.0.0.1:" + std::to_string(local.port()) + "/file.bin"));
    auto proxied = session.perform(
        makeRequest("http://127.0.0.2:" + std::to_string(other.port()) + "/file.bin"));
    clearDefaultProxy();
    for (const char* n : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "no_proxy"})
        ::unsetenv(n);
    EXPECT_TRUE(direct) << direct.message;
    EXPECT_EQ(proxied.error, HttpErrorKind::Connect);
}

TEST(HttpSessionTest, ProxyCredentialsGoOnlyWithUserAndPassword) {
    // The echo fixture stands in for the HTTP proxy and answers with the request it got.
    FixtureProcess proxy(
        {"python3", fixturePath("tunnel/flaky_http.py"), "--script", "echo,echo,echo"});
    std::string hostPort = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        std::string proxy;
        std::optional<std::string> authorization;
    };
    const Case cases[] = {
        {"http://bob:@" + hostPort, std::nullopt},
        {"http://" + hostPort, std::nullopt},
        {"http://bob:pw@" + hostPort, "Proxy-Authorization: Basic Ym9iOnB3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        HttpSession session;
        session.setProxy(parseProxyString(c.proxy));
        HttpResult r = session.perform(makeRequest("http://origin.test/x"));
        ASSERT_TRUE(r) << r.message;
        EXPECT_NE(r.response.body.find("GET http://origin.test/x HTTP/1.1"), std::string::npos)
            << r.response.body;
        if (c.authorization)
            EXPECT_NE(r.response.body.find(*c.authorization), std::string::npos) << r.response.body;
        else
            EXPECT_EQ(r.response.body.find("Proxy-Authorization"), std::string::npos)
                << r.response.body;
    }
}

TEST(HttpSessionTest, SocksProxyWithAwkwardPasswordThroughMicrosocks) {
    ServedDir dir("through socks");
    FixtureProcess target({"python3", fixturePath("tunnel/file_server.py"), "--dir", dir.path,
                           "--bind", "127.0.0.2"});
    int socksPort = getAvailablePort();
    FixtureProcess socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort), "-u",
                          "u", "-P", "p@ss:w/rd", "-b", "127.0.0.3"},
                         false, socksPort);
    auto proxy = parseProxyString("socks5://u:p@ss:w/rd@127.0.0.1:" + std::to_string(socksPort));
    ASSERT_TRUE(proxy);
    HttpSession session;
    session.setProxy(proxy);
    auto r = session.perform(
        makeRequest("http://127.0.0.2:" + std::to_string(target.port()) + "/file.bin"));
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.body, "through socks");

    auto wrong = parseProxyString("socks5://u:wrong@127.0.0.1:" + std::to_string(socksPort));
    session.setProxy(wrong);
    auto refused = session.perform(
        makeRequest("http://127.0.0.2:" + std::to_string(target.port()) + "/file.bin"));
    EXPECT_FALSE(refused);
}

} // namespace
} // namespace pwk
