#pragma once

// Choosing a tunnel host of the service: the tunnel list, latency probes of the hosts' control
// ports, the one-hour memory of the last choice, and the rule for a fixed tunnel domain.
//
//   Value entry = getLowLatencyTunnel(fileSize);        // {"domain", "latency", ...}
//   auto ms = getLatency("0." + domain);                // absent when unreachable
//
// Connections here are direct, never through the configured proxy; loopback test maps apply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "bases/Bore/Types.h"
#include "bases/Kernel/Value.h"

namespace pwk {

inline constexpr double LATENCY_THRESHOLD_MS = 60.0;
inline constexpr std::chrono::seconds LATENCY_TIMEOUT{5};
inline constexpr std::chrono::seconds TUNNEL_LIST_TIMEOUT{10};
inline constexpr std::size_t MAX_PROBE_THREADS = 8;
inline constexpr double DOMAIN_TTL_SECONDS = 3600.0;
inline constexpr const char* TUNNEL_CACHE_FILE = "tunnel_prefetch.json";
inline constexpr std::chrono::seconds DEFAULT_TUNNEL_SELECTION_TIME{6};

// How long one selection may take in all, tunnel list and probes included:
// PWK_TUNNEL_SELECT_TIMEOUT in seconds (default 6, about one probe round).
std::chrono::milliseconds tunnelSelectionTime();

// Measures the connect time to host:port in milliseconds, or absent.
using LatencyProbe = std::function<std::optional<double>(const std::string& host, int port)>;

// A direct TCP connection (name resolution included) within `timeout`; an empty socket when
// `stop` was requested first. Throws bore::ConnectionError or TimeoutError on failure.
bore::OwnedSocket connectDirect(const std::string& host, int port,
                                std::chrono::milliseconds timeout, std::stop_token stop = {});

// The connect time to host:port (its read side shut at once), or absent on a failure or time-out.
std::optional<double> getLatency(const std::string& host, int port = bore::HTTPS_PORT,
                                 std::chrono::milliseconds timeout = LATENCY_TIMEOUT);

// Picks from the service's tunnel list (a list of {"domain", ...}, or {"message"}): entries in
// PWK_SKIP_TUNNELS dropped, every control host probed on min(8, n) threads. The first probe at
// or below the threshold wins; else the lowest latency, the first in list order among equals.
// Each entry gets "latency" (null when unreachable). Probes end by `deadline`: each built-in
// probe's time-out is its share of the time left, so that every host gets one, and a probe not
// started by then is skipped. Throws bore::ConnectionError.
Value selectLowLatencyTunnel(const Value& reply, double latencyThreshold = LATENCY_THRESHOLD_MS,
                             const LatencyProbe& probe = {},
                             std::optional<std::chrono::steady_clock::time_point> deadline = {});
// GETs the tunnel list for `size` (cached 300 s) and selects from it, both by `deadline`
// (absent: tunnelSelectionTime() from now).
Value getLowLatencyTunnel(std::int64_t size, double latencyThreshold = LATENCY_THRESHOLD_MS,
                          const LatencyProbe& probe = {},
                          std::optional<std::chrono::steady_clock::time_point> deadline = {});

// Whether a fixed tunnel domain may be used: the service's domain itself or a name under it.
bool tunnelDomainHonoured(const std::string& value, const std::string& serviceDomain);
// Whether `domain` can stand in a host name (no "/", ":", "@", blanks or control characters).
bool isTunnelHostName(const std::string& domain);

// The remembered domain when its entry is younger than an hour; faults count as no entry.
std::optional<std::string> loadFreshTunnelDomain();
// Remembers `domain` as chosen now (written atomically); faults are only logged.
void saveTunnelDomain(const std::string& domain);

} // namespace pwk
