#pragma once

// The transport that long transfers mount on their HTTP session, so that a connection that
// silently stops moving is cut instead of hanging, TLS stays on 1.2, and a failed connection
// or read is retried a bounded number of times.
//
//   HttpSession session;
//   session.mount(StallResilientAdapter(std::nullopt, chunkSize, {{"GET"}}));

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace pwk {

// Read once at start-up (before ".env" is applied); tests may reload them.
struct TransportSettings {
    std::int64_t minStallTimeoutSeconds = 120; // HTTP_DEFAULT_MIN_STALL_TIMEOUT_SECONDS
    double stallSpeedThresholdMbps = 1.0;      // HTTP_DEFAULT_STALL_SPEED_THRESHOLD_MBPS
    bool tls12Workaround = true;               // HTTP_ENABLE_TLS12_WORKAROUND
};

// The settings, loading them from the environment on first use.
TransportSettings transportSettings();
// Reads the settings from the environment now.
void loadTransportSettings();

struct RetryPolicy {
    int total = 0;
    int connect = 0;
    int read = 0;
    double backoffFactor = 0.0;
    std::set<std::string> allowedMethods;

    // Seconds to wait before the retry that follows `failures` consecutive failures:
    // none after the first, then backoffFactor * 2^(failures - 1).
    double backoffSeconds(int failures) const;
    bool operator==(const RetryPolicy&) const = default;
};

// Socket and TLS options that every connection of a session gets.
struct SocketOptions {
    bool keepAlive = true;
    int keepIdleSeconds = 30;
    int keepIntervalSeconds = 10;
    int keepCount = 3;
    std::optional<unsigned> tcpUserTimeoutMs; // Linux only
    bool pinTls12 = false;                    // lowest = highest version = TLS 1.2
};

class StallResilientAdapter {
public:
    static constexpr int KEEPALIVE_IDLE_SECONDS = 30;
    static constexpr int KEEPALIVE_INTERVAL_SECONDS = 10;
    static constexpr int KEEPALIVE_COUNT = 3;

    // The stall time-out for one chunk of that many bytes: the minimum, or the time the
    // chunk takes at the slowest acceptable speed when that is longer.
    static std::int64_t calculateStallTimeoutMs(std::int64_t chunkSize);

    explicit StallResilientAdapter(
        std::optional<std::int64_t> stallTimeoutMs = std::nullopt,
        std::optional<std::int64_t> chunkSize = std::nullopt,
        std::optional<std::set<std::string>> allowedMethods = std::nullopt);

    std::int64_t stallTimeoutMs() const { return stallTimeoutMs_; }
    bool isLinux() const { return isLinux_; }
    const RetryPolicy& retryPolicy() const { return retryPolicy_; }
    // The options of each connection the adapter opens.
    const SocketOptions& socketOptions() const { return socketOptions_; }

private:
    std::int64_t stallTimeoutMs_;
    bool isLinux_;
    RetryPolicy retryPolicy_;
    SocketOptions socketOptions_;
};

} // namespace pwk
