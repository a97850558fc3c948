#pragma once

// The tunnel runner of the feature addon: the share's tunnel goes to the service's tunnel host
// chosen ahead of time by the prefetch (or now, when there is none), and to the built-in tunnel
// of the runner it wraps whenever that fails or ONLY_BUILTIN_TUNNEL is "True".
//
//   EnhancedTunnelRunner runner(size, proxy, std::move(base), [&] { return manager.consume(); });
//   auto [domain, link] = runner.start(port);

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "addons/Features/TunnelPrefetch.h"
#include "bases/Tunnel/TunnelRunner.h"
#include "bases/Tunnel/TunnelToken.h"

namespace pwk {

class EnhancedTunnelRunner : public TunnelRunner {
public:
    using ConsumePrefetch = std::function<std::optional<TunnelPrefetchResult>()>;

    EnhancedTunnelRunner(std::optional<std::int64_t> fileSize,
                         std::optional<ProxyConfig> proxyConfig, std::unique_ptr<TunnelRunner> base,
                         ConsumePrefetch consumePrefetch,
                         std::string serviceDomain = SERVICE_DOMAIN);

    std::string getTunnelType() override;
    std::optional<std::string> getProxyInfo() override;
    // The client for the service's host; the base runner's client after any failure.
    std::shared_ptr<TunnelClient> createClient(int port, const Dict& options = {}) override;
    std::pair<std::shared_ptr<AsyncTunnelThread>, std::shared_ptr<TunnelResultQueue>>
    createTunnelThread(std::shared_ptr<TunnelClient> client) override;

    // The tunnel domain of the last client built here; empty while the built-in one serves.
    const std::string& domain() const { return domain_; }
    // Whether that client was handed a socket connected ahead of time.
    bool usedPreConnectedSocket() const { return usedSocket_; }

private:
    std::unique_ptr<TunnelRunner> base_;
    ConsumePrefetch consumePrefetch_;
    std::string serviceDomain_;
    std::string domain_;
    bool usedSocket_ = false;
};

} // namespace pwk
