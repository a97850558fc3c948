#pragma once

// Client of the bore tunnel protocol with token authentication, carried over TLS.
//
//   BoreClient client("127.0.0.1", serverPort, "tunnel.example", 0, token, provider);
//   if (client.connect()) { auto url = client.getTunnelURL(); client.listen(); }
//
// The client runs its own event loop on a thread of its own, so visitor connections keep
// flowing while the tunnel thread waits between reconnections; connect() and listen() block
// the calling thread until their work on that loop is done.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bases/Bore/Types.h"
#include "bases/Net/TunnelClient.h"
#include "bases/Net/Types.h"

namespace pwk {

class BoreClient : public TunnelClient {
public:
    using TokenProvider = std::function<std::optional<std::string>()>;

    // The token is `secret`, else BORE_SECRET; without either, connections go unauthenticated.
    BoreClient(std::string localhost, int localPort, std::string remoteHost, int remotePort = 0,
               std::optional<std::string> secret = std::nullopt, TokenProvider tokenProvider = {},
               std::size_t bufferSize = 8192,
               std::optional<ProxyConfig> proxyConfig = std::nullopt);
    ~BoreClient() override;
    BoreClient(const BoreClient&) = delete;
    BoreClient& operator=(const BoreClient&) = delete;

    bool connect() override;
    std::optional<std::string> getTunnelURL() const override;
    std::optional<int> remotePort() const override;
    int requestedPort() const override;
    void setRequestedPort(int port) override;
    void listen() override;
    void stop() override;
    void shutdown() override;

    const std::string& remoteHost() const;
    // "0." followed by the tunnel host.
    const std::string& controlHost() const;
    bool running() const;

    // Hands over a TCP socket connected ahead of time; the next connect() wraps it in TLS
    // instead of dialling, once.
    void injectPreTcpSocket(bore::OwnedSocket socket);

    // A TCP connection to host:port through the tunnel's route (SOCKS5 or direct), or an empty
    // socket on any failure.
    static bore::OwnedSocket
    openTcpConnectionBlocking(const std::string& host, int port,
                              const std::optional<ProxyConfig>& proxyConfig = std::nullopt,
                              std::chrono::milliseconds timeout = bore::NETWORK_TIMEOUT);

    // Builds the process-wide TLS client context ahead of time.
    static void warmSSLContext();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace pwk
