#pragma once

// The tunnel runner that serves a share through an outside program or a fixed URL. It wraps the
// runner the previous factory of the chain made and hands every operation to it when no
// external tunnel was chosen.

#include <memory>
#include <optional>
#include <string>

#include "bases/Tunnel/TunnelRunner.h"

namespace pwk {

class TunnelRunnerProvider;

class ExternalTunnelRunner : public TunnelRunner {
public:
    ExternalTunnelRunner(std::optional<std::int64_t> fileSize,
                         std::optional<ProxyConfig> proxyConfig, std::unique_ptr<TunnelRunner> base,
                         std::shared_ptr<const TunnelRunnerProvider> provider);

    std::string getTunnelType() override;
    std::optional<std::string> getProxyInfo() override;
    std::shared_ptr<TunnelClient> createClient(int port, const Dict& options = {}) override;
    std::pair<std::shared_ptr<AsyncTunnelThread>, std::shared_ptr<TunnelResultQueue>>
    createTunnelThread(std::shared_ptr<TunnelClient> client) override;

    // The provider key in use, or absent for the built-in chain.
    const std::optional<std::string>& chosenTunnel() const { return chosen_; }

private:
    std::unique_ptr<TunnelRunner> base_;
    std::shared_ptr<const TunnelRunnerProvider> provider_;
    std::optional<std::string> chosen_;
};

} // namespace pwk
