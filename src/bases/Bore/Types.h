#pragma once

// Constants, errors and small helpers of the bore tunnel client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bases/Kernel/Errors.h"
#include "bases/Net/Types.h"

namespace pwk::http {
struct ServerOptions;
}

namespace pwk::bore {

inline constexpr int HTTPS_PORT = 443;
inline constexpr std::size_t MAX_FRAME_LENGTH = 256;
inline constexpr std::chrono::seconds NETWORK_TIMEOUT{60};
inline constexpr std::chrono::milliseconds LOCAL_CONNECT_RETRY_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds LOCAL_CONNECT_RETRY_INTERVAL{100};
// After the local service has closed its side, how long the visitor may take to close its own
// before both are cut.
inline constexpr std::chrono::milliseconds LOCAL_CLOSED_LINGER{2000};

// A connection could not be set up or broke.
class ConnectionError : public OSError {
public:
    using OSError::OSError;
};
// No control message, not even a heartbeat, within the idle time-out.
class ControlConnectionStaleError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};
// A frame longer than MAX_FRAME_LENGTH, or one that is not JSON.
class FrameError : public Error {
public:
    using Error::Error;
};

// The seconds of BORE_CONTROL_IDLE_TIMEOUT (default 90, negative counts as 0, 0 is off),
// read on first use.
int controlIdleTimeoutSeconds();
// Reads BORE_CONTROL_IDLE_TIMEOUT again.
void reloadControlIdleTimeout();

// The port of the tunnel's control and data connections: BORE_TUNNEL_PORT, else HTTPS_PORT.
int tunnelPort();

// Where a tunnel connection goes: a SOCKS5 proxy (host, port, optional login), or direct.
struct Socks5Route {
    std::string host;
    int port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
};
// A SOCKS5 ProxyConfig wins; else PWK_TUNNEL_SOCKS5 ("host:port"; invalid values are logged
// and ignored); else direct (absent). An HTTP proxy is never used by the tunnel.
std::optional<Socks5Route> chooseRoute(const std::optional<ProxyConfig>& proxyConfig);

// What tunnel visitors may hold. A visitor costs a TLS connection from the moment it is
// accepted and, once it has sent bytes, a connection to the local service (two descriptors);
// these bounds keep strangers who connect and send nothing to what a direct client may hold.
struct VisitorLimits {
    // Visitors accepted that have sent nothing yet; beyond it, the one waiting longest goes.
    std::size_t maxWaiting = 512;
    // Visitors at once in any state; beyond it (and with none waiting to give way), a new one
    // is not accepted.
    std::size_t maxVisitors = 4296;
    // A visitor that sends nothing for this long after it is accepted is dropped.
    std::chrono::milliseconds headTimeout{30'000};
};

// The bounds of the local server's own clients: its idle cap for waiting visitors, its head
// time, and requests served plus queued for visitors at once, the last also held to what
// `descriptorLimit` leaves room for at three descriptors a visitor (0: no limit).
VisitorLimits visitorLimitsFor(const http::ServerOptions& options, std::size_t descriptorLimit);

// The bounds for a tunnel in front of the share's server, under this process's descriptor
// limit.
VisitorLimits shareVisitorLimits();

// An owned TCP socket descriptor, closed on destruction.
class OwnedSocket {
public:
    OwnedSocket() = default;
    explicit OwnedSocket(int fd) : fd_(fd) {}
    ~OwnedSocket();
    OwnedSocket(OwnedSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OwnedSocket& operator=(OwnedSocket&& o) noexcept;
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace pwk::bore
