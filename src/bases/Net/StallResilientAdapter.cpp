/*
 * Derives the stall time-out, retry policy and socket options that one adapter hands to its
 * session. The constructor prefers an explicit time-out, then one computed from the chunk size,
 * then the minimum from the settings. The settings are a single process-wide copy behind a mutex,
 * filled by loadTransportSettings() or by the first transportSettings() call. An adapter reads
 * them while it is built, so a later reload does not change it.
 */
#include "bases/Net/StallResilientAdapter.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Net.StallResilientAdapter"); }

// A function-local static is built on first use, so callers do not depend on the initialisation
// order of other source files.
std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}
std::optional<TransportSettings>& loadedSettings() {
    static std::optional<TransportSettings> s;
    return s;
}

TransportSettings readSettings() {
    TransportSettings s;
    s.minStallTimeoutSeconds = getEnv("HTTP_DEFAULT_MIN_STALL_TIMEOUT_SECONDS", std::int64_t{120});
    s.stallSpeedThresholdMbps = getEnv("HTTP_DEFAULT_STALL_SPEED_THRESHOLD_MBPS", 1.0);
    s.tls12Workaround = getEnv("HTTP_ENABLE_TLS12_WORKAROUND", true);
    return s;
}

} // namespace

TransportSettings transportSettings() {
    std::lock_guard lock(settingsMutex());
    if (!loadedSettings()) loadedSettings() = readSettings();
    // Returned by value: the caller's copy stays consistent after the lock is released, even if
    // another thread reloads.
    return *loadedSettings();
}

void loadTransportSettings() {
    std::lock_guard lock(settingsMutex());
    loadedSettings() = readSettings();
}

double RetryPolicy::backoffSeconds(int failures) const {
    if (failures <= 1) return 0.0;
    // With a factor of 0.5, two failures give 0.5 * 2 = 1 second and three give 2 seconds.
    return backoffFactor * std::pow(2.0, failures - 1);
}

std::int64_t StallResilientAdapter::calculateStallTimeoutMs(std::int64_t chunkSize) {
    auto settings = transportSettings();
    double minimumMs = static_cast<double>(settings.minStallTimeoutSeconds) * 1000.0;
    // A threshold of zero or below would divide by zero; it means "no speed requirement".
    if (!(settings.stallSpeedThresholdMbps > 0.0)) return static_cast<std::int64_t>(minimumMs);
    double bytesPerSecond = settings.stallSpeedThresholdMbps * 1048576.0;
    double chunkMs = static_cast<double>(chunkSize) / bytesPerSecond * 1000.0;
    // At a threshold of 1.0 a 100 MiB chunk needs 100 s, so a 120 s minimum wins; a 200 MiB chunk
    // needs 200 s and gets 200000 ms.
    double ms = std::max(minimumMs, chunkMs);
    // Converting a double outside the integer's range is undefined, so such values are clamped
    // first.
    if (!std::isfinite(ms) || ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

StallResilientAdapter::StallResilientAdapter(std::optional<std::int64_t> stallTimeoutMs,
                                             std::optional<std::int64_t> chunkSize,
                                             std::optional<std::set<std::string>> allowedMethods) {
    auto settings = transportSettings();
    if (stallTimeoutMs)
        stallTimeoutMs_ = *stallTimeoutMs;
    else if (chunkSize)
        stallTimeoutMs_ = calculateStallTimeoutMs(*chunkSize);
    else
        stallTimeoutMs_ = settings.minStallTimeoutSeconds * 1000;
#ifdef __linux__
    isLinux_ = true;
#else
    isLinux_ = false;
#endif

    // With the workaround off, the policy keeps its zero counts and empty method set, and TLS is
    // not pinned.
    if (settings.tls12Workaround) {
        retryPolicy_.total = 2;
        retryPolicy_.connect = 1;
        retryPolicy_.read = 1;
        retryPolicy_.backoffFactor = 0.5;
        retryPolicy_.allowedMethods =
            allowedMethods ? *allowedMethods : std::set<std::string>{"GET", "PUT", "POST"};
        logger().debug("Bounded retries enabled (total=2, connect=1, read=1, backoff=0.5)");
        socketOptions_.pinTls12 = true;
        logger().debug("TLS pinned to version 1.2");
    }
    socketOptions_.keepIdleSeconds = KEEPALIVE_IDLE_SECONDS;
    socketOptions_.keepIntervalSeconds = KEEPALIVE_INTERVAL_SECONDS;
    socketOptions_.keepCount = KEEPALIVE_COUNT;
    if (isLinux_ && stallTimeoutMs_ > 0) {
        // The option is an unsigned int, so a longer time-out is capped instead of wrapping to a
        // short one.
        auto cap = static_cast<std::int64_t>(std::numeric_limits<unsigned>::max());
        socketOptions_.tcpUserTimeoutMs = static_cast<unsigned>(std::min(stallTimeoutMs_, cap));
    }
}

} // namespace pwk
