/*
 * Wraps another tunnel runner and first tries a server tunnel. createClient takes the domain from
 * the environment, else from a prefetched result, else from a low-latency lookup, and builds a
 * BoreClient on it; when that fails, the base runner makes the client instead. The domain and
 * socket fields record which way it went, and the remaining overrides go to the base runner in
 * either case.
 */
#include "addons/Features/EnhancedTunnelRunner.h"

#include "bases/Bore/BoreClient.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {
Logger& logger() { return getLogger("addons.Features.EnhancedTunnelRunner"); }
} // namespace

EnhancedTunnelRunner::EnhancedTunnelRunner(std::optional<std::int64_t> fileSize,
                                           std::optional<ProxyConfig> proxyConfig,
                                           std::unique_ptr<TunnelRunner> base,
                                           ConsumePrefetch consumePrefetch,
                                           std::string serviceDomain)
    : TunnelRunner(fileSize, proxyConfig), base_(std::move(base)),
      consumePrefetch_(std::move(consumePrefetch)), serviceDomain_(std::move(serviceDomain)) {}

std::string EnhancedTunnelRunner::getTunnelType() { return base_->getTunnelType(); }

std::optional<std::string> EnhancedTunnelRunner::getProxyInfo() { return base_->getProxyInfo(); }

std::pair<std::shared_ptr<AsyncTunnelThread>, std::shared_ptr<TunnelResultQueue>>
EnhancedTunnelRunner::createTunnelThread(std::shared_ptr<TunnelClient> client) {
    return base_->createTunnelThread(std::move(client));
}

std::shared_ptr<TunnelClient> EnhancedTunnelRunner::createClient(int port, const Dict& options) {
    // Cleared first, so a call that ends with the builtin tunnel does not keep the results of an
    // earlier one.
    domain_.clear();
    usedSocket_ = false;
    if (getEnvRaw("ONLY_BUILTIN_TUNNEL").value_or("") == "True")
        return base_->createClient(port, options);
    try {
        std::string domain;
        std::optional<std::string> token;
        bore::OwnedSocket socket;
        auto fixed = getEnvRaw("PWK_TUNNEL_DOMAIN");
        if (fixed && tunnelDomainHonoured(*fixed, serviceDomain_)) {
            domain = *fixed;
            token = fetchTunnelToken(domain);
        } else if (auto prefetched = consumePrefetch_ ? consumePrefetch_() : std::nullopt) {
            // The prefetched result is asked for only when no fixed domain applies, and its token
            // and socket are moved out, which spares a token request here.
            domain = prefetched->domain();
            token = std::move(prefetched->token);
            socket = std::move(prefetched->socket);
        } else {
            Value entry = getLowLatencyTunnel(fileSize().value_or(0));
            domain = entry.isDict() ? entry.asDict().get("domain").toString() : std::string();
            // The name is checked before a token is requested for it; an entry that is not a dict
            // arrives here as an empty name.
            if (!isTunnelHostName(domain))
                throw bore::ConnectionError("The service named an invalid tunnel domain");
            token = fetchTunnelToken(domain);
        }
        if (!isTunnelHostName(domain))
            throw bore::ConnectionError("Invalid tunnel domain: " + domain);
        auto bufferSize = static_cast<std::size_t>(options.get("bufferSize", Value(8192)).asInt());
        // The callback captures its own copy of the domain, because the client that holds it
        // outlives this function's locals.
        auto client = std::make_shared<BoreClient>(
            "127.0.0.1", port, domain, 0, token, [domain]() { return fetchTunnelToken(domain); },
            bufferSize, proxyConfig());
        if (socket) {
            client->injectPreTcpSocket(std::move(socket));
            usedSocket_ = true;
        }
        domain_ = domain;
        return client;
    } catch (const UserInterrupt&) {
        // A user's interrupt must leave the function instead of starting the builtin tunnel.
        // Handlers are tried in order, so this one has to stand before the general one.
        throw;
    } catch (const std::exception& e) {
        logger().warning("Server tunnel selection failed, using builtin: {}", e.what());
        domain_.clear();
        usedSocket_ = false;
        return base_->createClient(port, options);
    }
}

} // namespace pwk
