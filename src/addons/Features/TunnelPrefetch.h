#pragma once

// The tunnel set-up done ahead of the share: host, token, a TCP connection to the host's
// control port and the TLS context, worked out while the content is being prepared.
//
//   TunnelPrefetchResult r = fetchTunnelAndToken(0, proxyConfig, stopToken);
//   client.injectPreTcpSocket(std::move(r.socket));   // when r.socket holds one

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "addons/Features/TunnelSelection.h"
#include "bases/Bore/Types.h"
#include "bases/Kernel/Value.h"
#include "bases/Net/Types.h"

namespace pwk {

struct TunnelPrefetchResult {
    Value config; // the chosen list entry, or {"domain"} for the remembered domain
    std::optional<std::string> token;
    bore::OwnedSocket socket; // connected to "0." + domain:443, or empty

    std::string domain() const;
};

// The prefetch's work. Throws when no host or no token could be had, or when `stop` ends it
// (RuntimeError "Tunnel prefetch stopped").
TunnelPrefetchResult fetchTunnelAndToken(std::optional<std::int64_t> fileSize,
                                         const std::optional<ProxyConfig>& proxyConfig,
                                         std::stop_token stop = {}, const LatencyProbe& probe = {});

// A TCP connection to the control host of `domain` by the tunnel's route (SOCKS5 or direct),
// or empty; a direct one ends early when `stop` is requested.
bore::OwnedSocket preConnect(const std::string& domain,
                             const std::optional<ProxyConfig>& proxyConfig,
                             std::stop_token stop = {});

} // namespace pwk
