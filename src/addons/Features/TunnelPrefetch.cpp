/*
 * Prepares a tunnel before it is needed, by one of two paths. A remembered domain is tried first
 * and kept only if its host accepts a connection; otherwise a host is chosen from the service's
 * list. Both paths use runParallelSteps() for the socket, the token and the TLS context, and save
 * the domain at the end, which also renews a remembered one. The stop token is checked between the
 * steps, and a stopped run ends in an exception rather than a partial result.
 */
#include "addons/Features/TunnelPrefetch.h"

#include <future>

#include "bases/Bore/BoreClient.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Tunnel/TunnelToken.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("addons.Features.TunnelPrefetch"); }

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw RuntimeError("Tunnel prefetch stopped");
}

struct ParallelSteps {
    bore::OwnedSocket socket;
    std::future<std::optional<std::string>> token;
};

// The pre-connect, the TLS warm-up and the token for `domain`, side by side; waits for the
// connect and the warm-up, and hands back the token's future.
ParallelSteps runParallelSteps(const std::string& domain,
                               const std::optional<ProxyConfig>& proxyConfig,
                               const std::stop_token& stop) {
    logger().debug("Prefetch: token + SSL context + TCP pre-connect starting in parallel");
    ParallelSteps steps;
    // The futures come from std::async with launch::async, so their destructors block until the
    // task ends. If the connect below throws, leaving this function still waits for the token
    // fetch and the warm-up.
    steps.token = std::async(std::launch::async, [domain] { return fetchTunnelToken(domain); });
    auto warm = std::async(std::launch::async, [] { BoreClient::warmSSLContext(); });
    steps.socket = preConnect(domain, proxyConfig, stop);
    // wait() does not rethrow, so a failed token fetch stays in the future until the caller's
    // get(). The function takes as long as the slowest of its three tasks.
    steps.token.wait();
    try {
        warm.get();
    } catch (const std::exception& e) {
        logger().debug("Prefetch: SSL context warm-up failed: {}", e.what());
    }
    return steps;
}

} // namespace

std::string TunnelPrefetchResult::domain() const {
    return config.isDict() ? config.asDict().get("domain").toString() : std::string();
}

bore::OwnedSocket preConnect(const std::string& domain,
                             const std::optional<ProxyConfig>& proxyConfig, std::stop_token stop) {
    std::string host = "0." + domain;
    // On the proxy route `stop` is not passed on and exceptions reach the caller; only a failed
    // direct connect becomes an empty socket.
    if (bore::chooseRoute(proxyConfig))
        return BoreClient::openTcpConnectionBlocking(host, bore::HTTPS_PORT, proxyConfig);
    try {
        return connectDirect(host, bore::HTTPS_PORT, bore::NETWORK_TIMEOUT, stop);
    } catch (const std::exception& e) {
        logger().debug("Pre-connection to {}:{} failed: {}", host, bore::HTTPS_PORT, e.what());
        return {};
    }
}

TunnelPrefetchResult fetchTunnelAndToken(std::optional<std::int64_t> fileSize,
                                         const std::optional<ProxyConfig>& proxyConfig,
                                         std::stop_token stop, const LatencyProbe& probe) {
    // The selection's time counts from here: the share waits for this result.
    const auto deadline = std::chrono::steady_clock::now() + tunnelSelectionTime();
    if (auto cached = loadFreshTunnelDomain()) {
        logger().debug("Prefetch: domain cache hit ({}), fetching fresh token", *cached);
        ParallelSteps steps = runParallelSteps(*cached, proxyConfig, stop);
        throwIfStopped(stop);
        if (steps.socket) {
            // get() throws if the token fetch failed, which ends the prefetch before the domain is
            // saved; only a missing socket leads to the full flow.
            TunnelPrefetchResult result{Value(Dict{{"domain", Value(*cached)}}), steps.token.get(),
                                        std::move(steps.socket)};
            saveTunnelDomain(*cached);
            logger().debug("Tunnel config prefetch complete");
            return result;
        }
        logger().debug("Prefetch: cached domain unreachable, falling back to full flow");
        try {
            steps.token.get(); // discarded: the cached host cannot be used
        } catch (const std::exception&) {
        }
    }
    throwIfStopped(stop);
    // The time spent on the remembered host has already been taken from `deadline`: of 6 s, a
    // cached attempt that took 2 s leaves 4 s for the list and the probes.
    Value entry = getLowLatencyTunnel(fileSize.value_or(0), LATENCY_THRESHOLD_MS, probe, deadline);
    logger().debug("Prefetch: getLowLatencyTunnel done");
    std::string domain = entry.isDict() ? entry.asDict().get("domain").toString() : std::string();
    if (!isTunnelHostName(domain))
        throw bore::ConnectionError("The service named an invalid tunnel domain");
    throwIfStopped(stop);
    ParallelSteps steps = runParallelSteps(domain, proxyConfig, stop);
    throwIfStopped(stop);
    TunnelPrefetchResult result{entry, steps.token.get(), std::move(steps.socket)};
    saveTunnelDomain(domain);
    logger().debug("Tunnel config prefetch complete");
    return result;
}

} // namespace pwk
