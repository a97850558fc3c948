/*
 * Parses a list of host and port redirections and answers which target, if any, replaces a given
 * connection. fromEnvironment() passes two variables to fromValues(), which calls parse() when the
 * second one names a loopback URL and otherwise returns an empty map. parse() keeps the
 * well-formed entries that point at a loopback address. lookup() and curlConnectTo() then read the
 * same entries, one for a single connection and the other as text for libcurl.
 */
#include "bases/Net/TestConnectMap.h"

#include <arpa/inet.h>

#include <charconv>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Net.TestConnectMap"); }

std::optional<int> parsePort(std::string_view s) {
    int port = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    // The whole text must be digits of a valid port: "443x", an empty string and "70000" are all
    // refused.
    if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// "host:port" split at the last ":", the host not empty.
std::optional<std::pair<std::string, int>> splitHostPort(std::string_view s) {
    // Splitting at the last colon keeps an IPv6 host whole: "[::1]:4431" gives "[::1]" and 4431.
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto port = parsePort(s.substr(colon + 1));
    if (!port) return std::nullopt;
    return std::pair{std::string(s.substr(0, colon)), *port};
}

bool isLoopbackAddress(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    std::string h = host;
    // inet_pton() does not take the brackets that URLs put around IPv6 addresses.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace

bool namesLoopbackUrl(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string v = asciiLower(trimView(*value));
    std::string_view rest;
    if (v.starts_with("http://"))
        rest = std::string_view(v).substr(7);
    else if (v.starts_with("https://"))
        rest = std::string_view(v).substr(8);
    else
        return false;
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) return false; // no user part in a test URL
    std::string host;
    // Inside brackets colons belong to the address, so a port is looked for after the closing
    // bracket.
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(rest.substr(0, close + 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !parsePort(rest.substr(1)))) return false;
    } else {
        auto colon = rest.find(':');
        host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos && !parsePort(rest.substr(colon + 1))) return false;
    }
    return host == "localhost" || isLoopbackAddress(host);
}

TestConnectMap TestConnectMap::parse(std::string_view text) {
    TestConnectMap map;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = trimView(text.substr(0, comma));
        // Advanced before the checks below, so that each "continue" still moves on to the next
        // entry.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        std::optional<std::pair<std::string, int>> from, to;
        if (eq != std::string_view::npos) {
            from = splitHostPort(trimView(item.substr(0, eq)));
            to = splitHostPort(trimView(item.substr(eq + 1)));
        }
        if (!from || !to || !isLoopbackAddress(to->first)) {
            logger().debug("Ignoring connect map entry: {}", item);
            continue;
        }
        // The source name is stored in lower case because lookup() lowers its argument and then
        // compares exactly.
        map.entries_.push_back({asciiLower(from->first), from->second, {to->first, to->second}});
    }
    return map;
}

TestConnectMap TestConnectMap::fromValues(const std::optional<std::string>& mapText,
                                          const std::optional<std::string>& fileshareTest) {
    if (!mapText || mapText->empty() || !namesLoopbackUrl(fileshareTest)) return {};
    return parse(*mapText);
}

TestConnectMap TestConnectMap::fromEnvironment() {
    return fromValues(getEnvRaw("PWK_TEST_CONNECT_MAP"), getEnvRaw("FILESHARE_TEST"));
}

// Entries are tried in the order they were written, so the first of two with the same host and
// port wins.
std::optional<ConnectTarget> TestConnectMap::lookup(const std::string& host, int port) const {
    std::string h = asciiLower(host);
    for (const auto& e : entries_)
        if (e.host == h && e.port == port) return e.target;
    return std::nullopt;
}

std::vector<std::string> TestConnectMap::curlConnectTo() const {
    std::vector<std::string> out;
    for (const auto& e : entries_)
        out.push_back(e.host + ":" + std::to_string(e.port) + ":" + e.target.host + ":" +
                      std::to_string(e.target.port));
    return out;
}

} // namespace pwk
