#include <gtest/gtest.h>

#include <cstdlib>

#include "bases/Net/ProxyConfig.h"
#include "bases/Utils/Process.h"
#include "fixtures/CaptureLog.h"

namespace pwk {
namespace {

using testing::CaptureLog;

struct ProxyCase {
    const char* text;
    bool valid;
    const char* type;
    const char* protocol;
    const char* url;
    const char* host;
    int port;
    std::optional<std::string> username;
    std::optional<std::string> password;
    const char* error; // the logged error, for invalid text
};

TEST(ProxyConfigTest, ParsesAndRefusesAsDocumented) {
    const ProxyCase cases[] = {
        {"127.0.0.1:9050", true, "socks5", "socks5h", "socks5h://127.0.0.1:9050", "127.0.0.1", 9050,
         std::nullopt, std::nullopt, nullptr},
        {"  127.0.0.1:9050  ", true, "socks5", "socks5h", "socks5h://127.0.0.1:9050", "127.0.0.1",
         9050, std::nullopt, std::nullopt, nullptr},
        {"SOCKS5://alice:secret@proxy.local:1080", true, "socks5", "socks5",
         "socks5h://alice:secret@proxy.local:1080", "proxy.local", 1080, "alice", "secret",
         nullptr},
        {"http://bob:@proxy.local:3128", true, "http", "http", "http://proxy.local:3128",
         "proxy.local", 3128, "bob", "", nullptr},
        {"https://proxy.local:8443", true, "http", "https", "https://proxy.local:8443",
         "proxy.local", 8443, std::nullopt, std::nullopt, nullptr},
        {"socks5h://[::1]:1080", true, "socks5", "socks5h", "socks5h://[::1]:1080", "::1", 1080,
         std::nullopt, std::nullopt, nullptr},
        // Characters that would break the URL are percent-encoded; the fields keep the text.
        {"socks5://u:p@ss:w/rd@127.0.0.1:1080", true, "socks5", "socks5",
         "socks5h://u:p%40ss%3Aw%2Frd@127.0.0.1:1080", "127.0.0.1", 1080, "u", "p@ss:w/rd",
         nullptr},
        {"http://userpass@proxy.local:3128", false, "", "", "", "", 0, std::nullopt, std::nullopt,
         "Invalid credentials format (expected user:pass@host:port): "
         "http://***:***@proxy.local:3128"},
        {"http://proxy.local", false, "", "", "", "", 0, std::nullopt, std::nullopt,
         "Invalid proxy format (expected host:port): http://proxy.local"},
        {"ftp://proxy.local:21", false, "", "", "", "", 0, std::nullopt, std::nullopt,
         "Invalid proxy protocol: ftp. Supported: socks5, socks5h, http, https"},
        {"proxy.local:80a", false, "", "", "", "", 0, std::nullopt, std::nullopt,
         "Invalid proxy port: 80a"},
        {"proxy.local:+80", false, "", "", "", "", 0, std::nullopt, std::nullopt,
         "Invalid proxy port: +80"},
        {"proxy.local: 80", false, "", "", "", "", 0, std::nullopt, std::nullopt,
         "Invalid proxy port:  80"},
        {"proxy.local:70000", false, "", "", "", "", 0, std::nullopt, std::nullopt,
         "Invalid proxy port: 70000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CaptureLog log("bases.Net");
        auto config = parseProxyString(c.text);
        ASSERT_EQ(config.has_value(), c.valid);
        if (!c.valid) {
            auto messages = log.messages();
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], c.error);
            continue;
        }
        EXPECT_EQ(config->type, c.type);
        EXPECT_EQ(config->protocol, c.protocol);
        EXPECT_EQ(config->url, c.url);
        EXPECT_EQ(config->host, c.host);
        EXPECT_EQ(config->port, c.port);
        EXPECT_EQ(config->username, c.username);
        EXPECT_EQ(config->password, c.password);
    }
}

TEST(ProxyConfigTest, EmptyTextIsAbsentSilently) {
    CaptureLog log("bases.Net");
    EXPECT_FALSE(parseProxyString(""));
    EXPECT_FALSE(parseProxyString("   "));
    EXPECT_TRUE(log.messages().empty());
}

TEST(ProxyConfigTest, NoLogLineShowsCredentials) {
    CaptureLog log("bases.Net");
    parseProxyString("http://hunter2user@proxy.local:1");
    parseProxyString("http://hunter2user:hunter2pw@proxy.local");
    auto config = parseProxyString("socks5://hunter2user:hunter2pw@127.0.0.1:1080");
    ASSERT_TRUE(config);
    setupProxyEnvironment(config);
    clearDefaultProxy();
    auto messages = log.messages();
    ASSERT_GE(messages.size(), 3u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
    }
    EXPECT_TRUE(
        log.contains("Proxy configured for HTTP requests: socks5h://***:***@127.0.0.1:1080"));
}

// The proxy variables as a child process sees them.
std::string childProxyVariables() {
    ProcessOptions o;
    o.argv = {"sh", "-c",
              "echo \"${HTTP_PROXY-}|${HTTPS_PROXY-}|${http_proxy-}|${https_proxy-}|"
              "${NO_PROXY-}|${no_proxy-}\""};
    o.stdoutMode = StdioMode::PIPE;
    ChildProcess child(std::move(o));
    return child.readLine(std::chrono::seconds(10)).value_or("no output");
}

TEST(ProxyConfigTest, SetupHandsTheProxyToChildProcessesAndTheClient) {
    const char* names[] = {"HTTP_PROXY",  "HTTPS_PROXY", "http_proxy",
                           "https_proxy", "NO_PROXY",    "no_proxy"};
    for (const char* name : names)
        ::unsetenv(name);
    auto config = parseProxyString("http://127.0.0.1:3128");
    ASSERT_TRUE(config);
    setupProxyEnvironment(std::nullopt);
    EXPECT_FALSE(defaultProxy());
    EXPECT_EQ(childProxyVariables(), "|||||");

    setupProxyEnvironment(config);
    EXPECT_EQ(childProxyVariables(),
              "http://127.0.0.1:3128|http://127.0.0.1:3128|http://127.0.0.1:3128|"
              "http://127.0.0.1:3128|localhost,127.0.0.1,::1|localhost,127.0.0.1,::1");
    // Threads of this process may be reading the environment: it is never written.
    for (const char* name : names)
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    ASSERT_TRUE(defaultProxy());
    EXPECT_EQ(*defaultProxy(), *config);

    clearDefaultProxy();
    EXPECT_FALSE(defaultProxy());
    EXPECT_EQ(childProxyVariables(), "|||||");
}

} // namespace
} // namespace pwk
