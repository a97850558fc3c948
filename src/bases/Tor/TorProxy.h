#pragma once

// Tor detection and verification: is a proxy a Tor proxy, and is a local Tor running?
//
//   if (verifyTorProxy(*proxy, /*skipExitListCheck=*/true)) { /* relayed transfer only */ }
//   auto [config, url] = setupTorProxy(/*verify=*/true);   // both absent when none found
//
// The outside services are settings (full URLs), so that tests can point them at loopback
// stand-ins: TOR_CHECK_URL, TOR_IP_ECHO_URL, TOR_EXIT_LIST_URL, TOR_RELAY_SEARCH_URL.
// Every call blocks; Ctrl+C ends a running check with UserInterrupt.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bases/Net/Types.h"

namespace pwk {

inline constexpr int TOR_BROWSER_PORT = 9150;
inline constexpr int TOR_SERVICE_PORT = 9050;

inline constexpr const char* DEFAULT_TOR_CHECK_URL = "https://check.torproject.org/";
inline constexpr const char* DEFAULT_TOR_IP_ECHO_URL = "https://api.ipify.org/";
inline constexpr const char* DEFAULT_TOR_EXIT_LIST_URL =
    "https://check.torproject.org/exit-addresses";
inline constexpr const char* DEFAULT_TOR_RELAY_SEARCH_URL =
    "https://onionoo.torproject.org/details";

// The service URLs in use now (environment, else the defaults above).
std::string torCheckUrl();
std::string torIpEchoUrl();
std::string torExitListUrl();
std::string torRelaySearchUrl();

// A TCP connection to host:port succeeds within the time-out; the socket is closed at once.
bool isPortOpen(const std::string& host, int port,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(800));

// Whether the proxy is a Tor proxy. A proxy on "127.0.0.1" or "localhost" whose port does not
// listen raises RuntimeError "Proxy port is not listening: {host}:{port}. Did you start Tor
// Browser / tor daemon?"; every network failure of the checks counts as no answer.
bool verifyTorProxy(const ProxyConfig& proxyConfig, bool skipExitListCheck = false);

// "socks5://127.0.0.1:{port}" for the first port that listens on 127.0.0.1, or absent.
std::optional<std::string> detectTorProxy(const std::vector<int>& checkPorts = {TOR_BROWSER_PORT,
                                                                                TOR_SERVICE_PORT});

// Finds a local Tor proxy, optionally verifies it, and makes it the process proxy. Returns the
// config and its URL, or (absent, absent).
std::pair<std::optional<ProxyConfig>, std::optional<std::string>>
setupTorProxy(bool verify = false);
// The same over the given ports of 127.0.0.1.
std::pair<std::optional<ProxyConfig>, std::optional<std::string>>
setupTorProxy(bool verify, const std::vector<int>& checkPorts);

// The pieces of the verification, for tests.
enum class TorPageVerdict { TOR, NOT_TOR, INCONCLUSIVE };
TorPageVerdict classifyCheckPage(const std::string& page);
// A line "ExitAddress <blanks> <address> <blank>..." naming exactly this address.
bool exitListContains(const std::string& list, const std::string& address);

} // namespace pwk
