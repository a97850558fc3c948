/*
 * Decides per runner whether a share goes through a configured external tunnel or through the
 * wrapped base runner. The provider's choice is taken once at construction, and the other methods
 * follow it. createClient() turns the chosen entry into a fixed-URL or program client and falls
 * back to the base on an error, so createTunnelThread() goes by the client it is given.
 */
#include "addons/Tunnels/ExternalTunnelRunner.h"

#include "addons/Tunnels/ExternalTunnelClient.h"
#include "addons/Tunnels/StaticURLTunnelClient.h"
#include "addons/Tunnels/TunnelRunnerProvider.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {
Logger& logger() { return getLogger("addons.Tunnels"); }
} // namespace

ExternalTunnelRunner::ExternalTunnelRunner(std::optional<std::int64_t> fileSize,
                                           std::optional<ProxyConfig> proxyConfig,
                                           std::unique_ptr<TunnelRunner> base,
                                           std::shared_ptr<const TunnelRunnerProvider> provider)
    : TunnelRunner(fileSize, proxyConfig), base_(std::move(base)), provider_(std::move(provider)) {
    // Uses the member because the parameter has been moved from. Later changes to the settings
    // file do not affect this runner.
    chosen_ = provider_->chooseTunnel();
}

// For the key "cloudflare" with the name "Cloudflare Tunnel" this gives the name; without a string
// name it gives the key.
std::string ExternalTunnelRunner::getTunnelType() {
    if (!chosen_) return base_->getTunnelType();
    auto entry = provider_->getTunnelConfig(*chosen_);
    if (entry) {
        Value name = entry->get("name");
        if (name.isString()) return name.asString();
    }
    return *chosen_;
}

std::optional<std::string> ExternalTunnelRunner::getProxyInfo() { return base_->getProxyInfo(); }

std::shared_ptr<TunnelClient> ExternalTunnelRunner::createClient(int port, const Dict& options) {
    if (!chosen_) return base_->createClient(port, options);
    try {
        auto entry = provider_->getTunnelConfig(*chosen_);
        // Thrown inside the try, so a missing entry takes the same way back to the base client as
        // other errors.
        if (!entry) throw ValueError("No config found for tunnel: " + *chosen_);
        Value url = entry->get("url");
        // A non-empty "url" wins over a "binary" in the same entry.
        if (url.isString() && !url.asString().empty())
            return std::make_shared<StaticURLTunnelClient>(*entry, port);
        // Construction starts nothing. A program that cannot be found shows up only in connect(),
        // too late for the fallback below.
        return std::make_shared<ExternalTunnelClient>(*entry, port);
    } catch (const std::exception& e) {
        logger().warning("Failed to create external tunnel client for {}: {}", *chosen_, e.what());
        return base_->createClient(port, options);
    }
}

std::pair<std::shared_ptr<AsyncTunnelThread>, std::shared_ptr<TunnelResultQueue>>
ExternalTunnelRunner::createTunnelThread(std::shared_ptr<TunnelClient> client) {
    // The plain tunnel thread fits the external clients as it is: their connect() fails once
    // (no reconnecting before the first URL), and their listen() returns only after stop().
    if (std::dynamic_pointer_cast<ExternalTunnelClient>(client) ||
        std::dynamic_pointer_cast<StaticURLTunnelClient>(client))
        return TunnelRunner::createTunnelThread(std::move(client));
    // Reached even with a tunnel chosen when createClient() fell back, so testing chosen_ here
    // would pick the wrong thread for a base client.
    return base_->createTunnelThread(std::move(client));
}

} // namespace pwk
