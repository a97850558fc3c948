/*
 * Parses a proxy given as text into a ProxyConfig and holds the one proxy that applies to the
 * whole process. parseProxyString checks the text and builds the parts and the full URL;
 * setupProxyEnvironment stores such a result behind a mutex and passes its URL to child programs
 * through environment variables. defaultProxy hands out the stored value, and clearDefaultProxy
 * removes both it and the variables. Log lines that show a whole proxy address go through
 * maskProxyCredentials.
 */
#include "bases/Net/ProxyConfig.h"

#include <cstdlib>
#include <mutex>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Process.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Net.ProxyConfig"); }

// A static inside a function is created at first use, so the mutex and the proxy are ready even
// for code that runs during static initialisation. Hold this mutex whenever processProxy is
// touched.
std::mutex& proxyMutex() {
    static std::mutex m;
    return m;
}
std::optional<ProxyConfig>& processProxy() {
    static std::optional<ProxyConfig> p;
    return p;
}

// ASCII digits only, 1-65535: " 80", "+80" and "8_0" are not ports.
std::optional<int> parsePort(std::string_view text) {
    // Five digits at most keep value at 99999 or below, so it cannot overflow; the range check
    // afterwards turns away 65536 and 0.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

// An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
// "[::1]".
std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

std::string maskProxyCredentials(std::string_view text) {
    auto at = text.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    auto scheme = text.find("://");
    std::size_t start = (scheme != std::string_view::npos && scheme < at) ? scheme + 3 : 0;
    return std::string(text.substr(0, start)) + "***:***" + std::string(text.substr(at));
}

std::string proxyUrlWithoutCredentials(const ProxyConfig& config) {
    // With socks5h the proxy resolves host names; with plain socks5 libcurl would resolve them on
    // this machine.
    std::string scheme = config.type == "socks5" ? "socks5h" : config.protocol;
    return scheme + "://" + hostForUrl(config.host) + ":" + std::to_string(config.port);
}

// Returns nothing for unusable text: silently when it is blank, with a logged error otherwise.
// Text without a scheme is taken as socks5h.
std::optional<ProxyConfig> parseProxyString(std::string_view proxyString) {
    std::string text(trimView(proxyString));
    if (text.empty()) return std::nullopt;

    std::string protocol = "socks5h";
    std::string address = text;
    if (auto sep = text.find("://"); sep != std::string::npos) {
        protocol = asciiLower(text.substr(0, sep));
        address = text.substr(sep + 3);
    }
    if (protocol != "socks5" && protocol != "socks5h" && protocol != "http" &&
        protocol != "https") {
        logger().error("Invalid proxy protocol: {}. Supported: socks5, socks5h, http, https",
                       maskProxyCredentials(protocol));
        return std::nullopt;
    }

    ProxyConfig config;
    config.protocol = protocol;
    std::string hostPort = address;
    // Splitting at the last '@' and then at the first ':' lets a password hold both characters:
    // "user:p@ss:1@host:1080" gives user, p@ss:1 and host:1080. A user name cannot contain ':'.
    if (auto at = address.rfind('@'); at != std::string::npos) {
        std::string credentials = address.substr(0, at);
        hostPort = address.substr(at + 1);
        auto colon = credentials.find(':');
        if (colon == std::string::npos) {
            logger().error("Invalid credentials format (expected user:pass@host:port): {}",
                           maskProxyCredentials(text));
            return std::nullopt;
        }
        config.username = credentials.substr(0, colon);
        config.password = credentials.substr(colon + 1);
    }

    // The last colon starts the port, which leaves the colons of "[::1]:1080" in the host. The
    // brackets are then taken off, so config.host holds the bare address and hostForUrl puts them
    // back where a URL is built.
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) {
        logger().error("Invalid proxy format (expected host:port): {}", maskProxyCredentials(text));
        return std::nullopt;
    }
    std::string host = hostPort.substr(0, colon);
    std::string portStr = hostPort.substr(colon + 1);
    auto port = parsePort(portStr);
    if (!port) {
        logger().error("Invalid proxy port: {}", portStr);
        return std::nullopt;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) {
        logger().error("Invalid proxy format (expected host:port): {}", maskProxyCredentials(text));
        return std::nullopt;
    }
    config.host = host;
    config.port = *port;

    // Encoding keeps an '@' or ':' inside the credentials from being read as a separator in
    // config.url, while username and password keep the text as given.
    std::string userinfo;
    if (config.username && config.password && !config.username->empty() &&
        !config.password->empty())
        userinfo = percentEncode(*config.username) + ":" + percentEncode(*config.password) + "@";

    if (protocol == "socks5" || protocol == "socks5h") {
        config.type = "socks5";
        config.url = "socks5h://" + userinfo + hostForUrl(host) + ":" + portStr;
    } else {
        config.type = "http";
        config.url = protocol + "://" + userinfo + hostForUrl(host) + ":" + portStr;
    }
    return config;
}

constexpr const char* PROXY_URL_VARIABLES[] = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
                                               "https_proxy"};
constexpr const char* NO_PROXY_VARIABLES[] = {"NO_PROXY", "no_proxy"};

// No value means no change: a proxy set earlier stays until clearDefaultProxy.
void setupProxyEnvironment(const std::optional<ProxyConfig>& proxyConfig) {
    if (!proxyConfig) return;
    {
        std::lock_guard lock(proxyMutex());
        processProxy() = proxyConfig;
    }
    // The HTTP client never reads these; they are for programs this process starts.
    for (const char* name : PROXY_URL_VARIABLES)
        setChildEnvironment(name, proxyConfig->url);
    for (const char* name : NO_PROXY_VARIABLES)
        setChildEnvironment(name, NO_PROXY_HOSTS);
    logger().info("Proxy configured for HTTP requests: {}", maskProxyCredentials(proxyConfig->url));
}

// Returns a copy made under the lock, so the caller can use it without holding the mutex while
// another thread replaces the proxy.
std::optional<ProxyConfig> defaultProxy() {
    std::lock_guard lock(proxyMutex());
    return processProxy();
}

void clearDefaultProxy() {
    std::lock_guard lock(proxyMutex());
    processProxy().reset();
    for (const char* name : PROXY_URL_VARIABLES)
        unsetChildEnvironment(name);
    for (const char* name : NO_PROXY_VARIABLES)
        unsetChildEnvironment(name);
}

} // namespace pwk
