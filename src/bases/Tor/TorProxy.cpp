/*
 * Decides whether a proxy leads into the Tor network, and finds a Tor proxy listening on this
 * machine. Verification is a ladder: the check page is asked through the proxy and settles the
 * matter when its wording is clear; otherwise the address seen from outside is fetched through the
 * proxy and looked up in the exit list and then in the relay search. A step that gets no usable
 * answer raises no error of its own. Setup runs detection, parsing and optional verification in
 * that order and changes the process proxy last, so a failed setup leaves the current proxy
 * settings as they were.
 */
#include "bases/Tor/TorProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Net/ProxyConfig.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Tor"); }

// The steps run one after another, so these limits add up to 67 s (30 + 10 + 15 + 12), or 52 s
// when the exit list is skipped.
constexpr std::chrono::seconds CHECK_PAGE_TIMEOUT{30};
constexpr std::chrono::seconds IP_ECHO_TIMEOUT{10};
constexpr std::chrono::seconds EXIT_LIST_TIMEOUT{15};
constexpr std::chrono::seconds RELAY_SEARCH_TIMEOUT{12};

// `first`, then later `second`, anywhere in the text (letter case already folded).
bool inOrder(const std::string& text, std::string_view first, std::string_view second) {
    auto at = text.find(first);
    // Looking after the first match of `first` is enough, because a `second` that follows a later
    // match also follows the first one.
    return at != std::string::npos && text.find(second, at + first.size()) != std::string::npos;
}

// The body of a successful GET, or absent; a failure is only logged. With `proxy` the request
// goes through it (loopback names included), else the process proxy settings apply.
std::optional<std::string> fetch(const std::string& url, std::chrono::seconds timeout,
                                 const std::optional<ProxyConfig>& proxy) {
    HttpSession session;
    if (proxy) session.setProxy(*proxy);
    HttpRequest req;
    req.url = url;
    req.timeout = timeout;
    req.followRedirects = true;
    std::string body;
    // Ends a long check when the user presses Ctrl+C while bytes arrive.
    req.onData = [&body](const char* data, std::size_t size) {
        // Returning false breaks off the transfer; the interrupt check after perform() then turns
        // that into UserInterrupt.
        if (Interrupt::requested()) return false;
        body.append(data, size);
        return true;
    };
    HttpResult r = session.perform(req);
    // Must come before the result is examined: a transfer broken off by Ctrl+C would otherwise be
    // logged as an ordinary failure, and the caller would go on to its next check.
    Interrupt::throwIfRequested();
    if (!r) {
        logger().debug("Request to {} failed: {}", url, r.message);
        return std::nullopt;
    }
    if (!r.success()) {
        logger().debug("Request to {} answered status {}", url, r.response.status);
        return std::nullopt;
    }
    return body;
}

std::optional<Value> fetchJson(const std::string& url, std::chrono::seconds timeout,
                               const std::optional<ProxyConfig>& proxy) {
    auto body = fetch(url, timeout, proxy);
    if (!body) return std::nullopt;
    auto value = tryParseJson(*body);
    if (!value) logger().debug("Reply of {} is not JSON", url);
    return value;
}

std::string withQuery(const std::string& url, const std::string& query) {
    // A service URL from the environment may already carry a query: "x" becomes "x?format=json",
    // while "x?a=1" becomes "x?a=1&format=json".
    return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// '\n' is not listed because exitListContains() has already split the text at it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

} // namespace

std::string torCheckUrl() { return getEnv("TOR_CHECK_URL", DEFAULT_TOR_CHECK_URL); }
std::string torIpEchoUrl() { return getEnv("TOR_IP_ECHO_URL", DEFAULT_TOR_IP_ECHO_URL); }
std::string torExitListUrl() { return getEnv("TOR_EXIT_LIST_URL", DEFAULT_TOR_EXIT_LIST_URL); }
std::string torRelaySearchUrl() {
    return getEnv("TOR_RELAY_SEARCH_URL", DEFAULT_TOR_RELAY_SEARCH_URL);
}

// Tries each resolved address in turn with a non-blocking connect. All addresses share one
// deadline, so with 800 ms a first address that takes 300 ms leaves 500 ms for the rest. The
// deadline is set after name resolution, whose time is therefore not counted.
bool isPortOpen(const std::string& host, int port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return false;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol);
        if (fd < 0) continue;
        bool open = false;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            open = true;
        } else if (errno == EINPROGRESS) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{fd, POLLOUT, 0};
            // The remaining time must be positive, since poll() takes a negative time-out as "wait
            // without limit".
            if (left.count() > 0 && ::poll(&pfd, 1, static_cast<int>(left.count())) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                // poll() also reports a refused connection as ready, so SO_ERROR decides whether
                // the connect really succeeded.
                open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
        ::close(fd);
        if (open) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return false;
}

// Lower-casing comes first because the phrases are matched in lower case. "use tor" does not occur
// inside "using tor", so the negative sentence cannot pass the first test by itself. A page with
// neither wording, such as an error page, is INCONCLUSIVE and makes verifyTorProxy() go on to the
// address lookup.
TorPageVerdict classifyCheckPage(const std::string& page) {
    std::string text = asciiLower(page);
    if (inOrder(text, "congratulations", "use tor")) return TorPageVerdict::TOR;
    if (inOrder(text, "sorry", "not using tor")) return TorPageVerdict::NOT_TOR;
    return TorPageVerdict::INCONCLUSIVE;
}

bool exitListContains(const std::string& list, const std::string& address) {
    if (address.empty()) return false;
    static constexpr std::string_view KEY = "ExitAddress";
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find('\n', start);
        bool terminated = end != std::string::npos;
        std::string_view line(list.data() + start, (terminated ? end : list.size()) - start);
        // Advanced before any `continue`, so each pass consumes a line and the loop ends.
        start = terminated ? end + 1 : list.size();
        if (line.substr(0, KEY.size()) != KEY) continue;
        std::size_t i = KEY.size();
        std::size_t blanks = i;
        while (i < line.size() && isBlank(line[i]))
            ++i;
        // Without a blank the key is just the start of a longer word, as in "ExitAddresses".
        if (i == blanks) continue;
        // Compared as a token: the address must be followed by a blank or the line end.
        if (line.substr(i, address.size()) != address) continue;
        std::size_t after = i + address.size();
        // Looking for "ab" on the line "ExitAddress abc", i is 12 and `after` is 14, where 'c' is
        // no blank, so the line does not match. An address ending exactly at the end of the text
        // counts only if a newline follows, because a list cut off in transfer could end in the
        // middle of a longer address.
        if (after < line.size() ? isBlank(line[after]) : terminated) return true;
    }
    return false;
}

bool verifyTorProxy(const ProxyConfig& proxyConfig, bool skipExitListCheck) {
    const std::string& host = proxyConfig.host;
    if ((host == "127.0.0.1" || host == "localhost") && !isPortOpen(host, proxyConfig.port)) {
        throw RuntimeError("Proxy port is not listening: " + host + ":" +
                           std::to_string(proxyConfig.port) +
                           ". Did you start Tor Browser / tor daemon?");
    }

    // Sent through the proxy under test, so the page judges that proxy's exit and not this
    // machine's own connection. An absent page is treated like an inconclusive one.
    if (auto page = fetch(torCheckUrl(), CHECK_PAGE_TIMEOUT, proxyConfig)) {
        switch (classifyCheckPage(*page)) {
        case TorPageVerdict::TOR:
            return true;
        case TorPageVerdict::NOT_TOR:
            return false;
        case TorPageVerdict::INCONCLUSIVE:
            break;
        }
    }

    // Also sent through the proxy, to learn the address the outside sees. Without that address
    // nothing can be looked up, so a missing, non-text or empty "ip" gives false.
    auto echo = fetchJson(withQuery(torIpEchoUrl(), "format=json"), IP_ECHO_TIMEOUT, proxyConfig);
    const Value* ipValue = echo && echo->isDict() ? echo->asDict().find("ip") : nullptr;
    if (!ipValue || !ipValue->isString() || ipValue->asString().empty()) return false;
    const std::string ip = ipValue->asString();

    if (!skipExitListCheck) {
        // The two lookups merely read public lists, so they go by the process proxy settings and
        // not through the proxy under test. A failed download falls through to the relay search.
        auto list = fetch(torExitListUrl(), EXIT_LIST_TIMEOUT, std::nullopt);
        if (list && exitListContains(*list, ip)) return true;
    }

    // Runs even with skipExitListCheck. One entry in "relays" is enough; an empty or missing list
    // means not Tor.
    auto relays = fetchJson(withQuery(torRelaySearchUrl(), "search=" + percentEncode(ip)),
                            RELAY_SEARCH_TIMEOUT, std::nullopt);
    if (relays && relays->isDict()) {
        const Value* list = relays->asDict().find("relays");
        if (list && list->isList() && !list->asList().empty()) return true;
    }
    return false;
}

// The order of the ports is the order of preference, and each silent port can cost the default 800
// ms. An open port shows that something listens there, not that it is Tor; verifyTorProxy()
// answers that.
std::optional<std::string> detectTorProxy(const std::vector<int>& checkPorts) {
    for (int port : checkPorts)
        if (isPortOpen("127.0.0.1", port)) return "socks5://127.0.0.1:" + std::to_string(port);
    return std::nullopt;
}

std::pair<std::optional<ProxyConfig>, std::optional<std::string>> setupTorProxy(bool verify) {
    // TOR_BROWSER_PORT comes first, so it wins when both ports listen.
    return setupTorProxy(verify, {TOR_BROWSER_PORT, TOR_SERVICE_PORT});
}

std::pair<std::optional<ProxyConfig>, std::optional<std::string>>
setupTorProxy(bool verify, const std::vector<int>& checkPorts) {
    auto url = detectTorProxy(checkPorts);
    if (!url) return {std::nullopt, std::nullopt};
    auto config = parseProxyString(*url);
    if (!config) {
        logger().warning("Failed to parse Tor proxy string: {}", *url);
        return {std::nullopt, std::nullopt};
    }
    if (verify) {
        try {
            // Passes true to leave out the exit list, so an inconclusive check page is followed by
            // the address echo and the relay search alone.
            if (!verifyTorProxy(*config, true)) {
                logger().warning("Tor verification failed for proxy: {}", *url);
                return {std::nullopt, std::nullopt};
            }
        } catch (const RuntimeError& e) {
            logger().warning("Tor verification error: {}", e.what());
            return {std::nullopt, std::nullopt};
        }
    }
    // Reached only once every enabled check has passed, so verification itself still ran under the
    // earlier process proxy settings.
    setupProxyEnvironment(config);
    return {config, url};
}

} // namespace pwk
