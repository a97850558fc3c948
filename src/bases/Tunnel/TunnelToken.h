#pragma once

#include <optional>
#include <string>

namespace pwk {

// The service's own domain and the default host of the built-in tunnel.
inline constexpr const char* SERVICE_DOMAIN = "parcelwick.app";
inline constexpr const char* DEFAULT_BUILTIN_TUNNEL = "tunnel.parcelwick.app";

// BUILTIN_TUNNEL, read once.
const std::string& builtinTunnel();
// TUNNEL_TOKEN_SERVER_URL now, else "https://" + the built-in tunnel host.
std::string tunnelTokenServerUrl();
// Whether a token-server URL names a host under the service's domain other than its main host.
bool isTokenServerTunnel(const std::string& url);

// A tunnel token (absent when the reply has none). Throws TunnelUnavailableError
// "Cannot fetch tunnel token: {e}" on any failure; 429 is retried after 2 s and 4 s.
std::optional<std::string>
fetchTunnelToken(const std::optional<std::string>& domain = std::nullopt);

} // namespace pwk
