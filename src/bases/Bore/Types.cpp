/*
 * Turns environment variables, a proxy setting and server options into a tunnel's port, route,
 * idle time-out and visitor bounds, and closes owned sockets. The idle time-out is cached behind
 * one mutex until it is reloaded, while port and route are worked out again on each call. Ports
 * from the environment all pass through asciiPort, so a malformed one is refused in the same way
 * wherever it stands.
 */
#include "bases/Bore/Types.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "bases/Http/ServerSettings.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"

namespace pwk::bore {

namespace {
std::mutex& idleMutex() {
    static std::mutex m;
    return m;
}
std::optional<int>& idleValue() {
    static std::optional<int> v;
    return v;
}
int readIdle() {
    auto v = getEnv("BORE_CONTROL_IDLE_TIMEOUT", std::int64_t{90});
    if (v < 0) return 0;
    // The cap of one year, 31536000 seconds, keeps the 64-bit value within int.
    return static_cast<int>(std::min<std::int64_t>(v, 24 * 3600 * 365));
}
std::optional<int> asciiPort(const std::string& s) {
    // At most five digits keep v at 99999 or below, so it cannot overflow before the range test.
    // Signs and blanks are refused, and "00080" gives 80.
    if (s.empty() || s.size() > 5) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return std::nullopt;
    return v;
}
} // namespace

int controlIdleTimeoutSeconds() {
    std::lock_guard lock(idleMutex());
    if (!idleValue()) idleValue() = readIdle();
    return *idleValue();
}

void reloadControlIdleTimeout() {
    std::lock_guard lock(idleMutex());
    idleValue() = readIdle();
}

int tunnelPort() {
    auto raw = getEnvRaw("BORE_TUNNEL_PORT");
    if (raw) {
        if (auto p = asciiPort(*raw)) return *p;
    }
    return HTTPS_PORT;
}

std::optional<Socks5Route> chooseRoute(const std::optional<ProxyConfig>& proxyConfig) {
    if (proxyConfig && proxyConfig->type == "socks5") {
        Socks5Route r{proxyConfig->host, proxyConfig->port, proxyConfig->username,
                      proxyConfig->password};
        return r;
    }
    auto env = getEnvRaw("PWK_TUNNEL_SOCKS5");
    if (env && !env->empty()) {
        // The last colon splits off the port, so "[::1]:1080" gives port 1080 and, once the
        // brackets are cut, host "::1".
        auto colon = env->rfind(':');
        std::optional<int> port;
        if (colon != std::string::npos) port = asciiPort(env->substr(colon + 1));
        if (!port) {
            getLogger("bases.Bore.BoreClient").warning("Invalid PWK_TUNNEL_SOCKS5 value: {}", *env);
            return std::nullopt;
        }
        std::string host = env->substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        return Socks5Route{host, *port, std::nullopt, std::nullopt};
    }
    return std::nullopt;
}

OwnedSocket::~OwnedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

VisitorLimits visitorLimitsFor(const http::ServerOptions& options, std::size_t descriptorLimit) {
    // Descriptors kept for the control connection, the server's listener, the files being
    // served and the rest of the program.
    constexpr std::size_t RESERVE = 128;
    VisitorLimits limits;
    limits.headTimeout = options.headTimeout;
    limits.maxVisitors =
        std::max<std::size_t>(1, options.maxConnections + options.maxQueuedRequests);
    // A limit of 1024 leaves (1024 - 128) / 3 = 298 visitors. The test against RESERVE keeps the
    // unsigned subtraction from wrapping, and a small limit still leaves one visitor.
    if (descriptorLimit > 0)
        limits.maxVisitors =
            std::min(limits.maxVisitors,
                     std::max<std::size_t>(
                         1, descriptorLimit > RESERVE ? (descriptorLimit - RESERVE) / 3 : 1));
    // std::clamp needs a lower bound that is not above the upper one, which holds because
    // maxVisitors is at least 1 by now.
    limits.maxWaiting = std::clamp<std::size_t>(options.maxIdleConnections, 1, limits.maxVisitors);
    return limits;
}

VisitorLimits shareVisitorLimits() {
    std::size_t descriptors = 0;
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return visitorLimitsFor(http::shareServerOptionsFromEnvironment(false), descriptors);
}

} // namespace pwk::bore
