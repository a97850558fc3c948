#pragma once

// Makes the sharing server's local port reachable from the internet for one share.
//
//   auto runner = defaultTunnelRunnerFactory()(fileSize, proxyConfig);
//   auto [domain, link] = runner->start(port);   // link ends with "/"
//   ...                                          // the tunnel stops when runner goes away
//
// The runner is a chain: an addon wraps the factory it is given and returns a runner whose
// overridable operations (getTunnelType, getProxyInfo, createClient, createTunnelThread)
// replace or delegate to those of the runner the wrapped factory made.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bases/Kernel/Value.h"
#include "bases/Net/TunnelClient.h"
#include "bases/Net/Types.h"
#include "bases/Tunnel/AsyncTunnelThread.h"
#include "bases/Tunnel/Types.h"

namespace pwk {

class TunnelRunner {
public:
    static constexpr std::chrono::seconds RESULT_TIMEOUT{120};
    static constexpr std::chrono::seconds JOIN_TIMEOUT{5};

    explicit TunnelRunner(std::optional<std::int64_t> fileSize,
                          std::optional<ProxyConfig> proxyConfig = std::nullopt);
    // Leaving the scope stops the tunnel.
    virtual ~TunnelRunner();
    TunnelRunner(const TunnelRunner&) = delete;
    TunnelRunner& operator=(const TunnelRunner&) = delete;

    // Overridable operations, in the order start() uses them.
    virtual std::string getTunnelType();
    virtual std::optional<std::string> getProxyInfo();
    // `options` pass through to the client ("remotePort", "bufferSize").
    virtual std::shared_ptr<TunnelClient> createClient(int port, const Dict& options = {});
    virtual std::pair<std::shared_ptr<AsyncTunnelThread>, std::shared_ptr<TunnelResultQueue>>
    createTunnelThread(std::shared_ptr<TunnelClient> client);

    // Opens the tunnel; returns (domain, link). Throws TunnelUnavailableError (or the error that
    // ended the tunnel thread), RuntimeError "Tunnel already started", or UserInterrupt.
    std::pair<std::string, std::string> start(int port);
    // Stops the tunnel thread (joined for at most 5 s). A second call does nothing.
    void stop();

    const std::optional<std::int64_t>& fileSize() const { return fileSize_; }
    const std::optional<ProxyConfig>& proxyConfig() const { return proxyConfig_; }

protected:
    // How long start() waits for the first URL; tests shorten it.
    std::chrono::milliseconds resultTimeout_ = RESULT_TIMEOUT;

private:
    void cleanup();

    std::optional<std::int64_t> fileSize_;
    std::optional<ProxyConfig> proxyConfig_;
    std::shared_ptr<AsyncTunnelThread> tunnelThread_;
    std::mutex lock_;
};

using TunnelRunnerFactory = std::function<std::unique_ptr<TunnelRunner>(
    std::optional<std::int64_t> fileSize, std::optional<ProxyConfig> proxyConfig)>;

// Builds the built-in runner.
TunnelRunnerFactory defaultTunnelRunnerFactory();

// The link for a tunnel URL ("/" appended when missing) and its domain (host[:port]).
std::pair<std::string, std::string> linkAndDomain(const std::string& url);

} // namespace pwk
