#pragma once

// The user's proxy setting and the process-wide default proxy of the HTTP client.
//
//   auto proxy = parseProxyString("socks5://user:pw@127.0.0.1:9050");
//   setupProxyEnvironment(proxy);   // every later request without an explicit proxy uses it

#include <optional>
#include <string>
#include <string_view>

#include "bases/Net/Types.h"

namespace pwk {

// The loopback names that never go through the process proxy.
inline constexpr const char* NO_PROXY_HOSTS = "localhost,127.0.0.1,::1";

// A ProxyConfig, or absent for empty text (silently) or invalid text (an error is logged).
std::optional<ProxyConfig> parseProxyString(std::string_view proxyString);

// Makes the config the process proxy: the HTTP client's default, and HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY (both letter cases) in the environment of every child process started after it;
// this process's own environment stays as it is. Does nothing for an absent config.
void setupProxyEnvironment(const std::optional<ProxyConfig>& proxyConfig);

// The proxy that requests without an explicit one use, if any.
std::optional<ProxyConfig> defaultProxy();
// Forgets the process proxy and the proxy variables handed to child processes.
void clearDefaultProxy();

// The text with the credentials (everything before the last "@") masked.
std::string maskProxyCredentials(std::string_view text);

// The proxy URL without credentials ("socks5h://host:port"), as the HTTP client is given it.
std::string proxyUrlWithoutCredentials(const ProxyConfig& config);

} // namespace pwk
