/*
 * Lays environment variables over the share server's connection options. Each setting goes through
 * one helper that takes the variable, checks it and otherwise returns the fallback written beside
 * its name. Those fallbacks win over the defaults in ServerOptions: with PWK_WRITE_TIMEOUT unset
 * the write stall time is 15 seconds here, not the struct's 60. Fields not set here keep the
 * struct's values.
 */
#include "bases/Http/ServerSettings.h"

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"

namespace pwk::http {

ServerOptions shareServerOptionsFromEnvironment(bool warn) {
    ServerOptions options;
    auto positive = [warn](const char* name, std::int64_t fallback) {
        auto raw = getEnvRaw(name);
        if (!raw) return fallback;
        // The fallback of -1 fails the test below, so an unreadable value is rejected the same way
        // as 0.
        std::int64_t value = getEnv(name, std::int64_t{-1});
        if (value >= 1) return value;
        if (warn)
            getLogger("bases.Server.Server")
                .warning("{} must be a whole number of at least 1, got '{}'; using {}.", name,
                         escapeForLog(*raw), fallback);
        return fallback;
    };
    options.maxConnections = static_cast<std::size_t>(positive("PWK_MAX_CONNECTIONS", 200));
    options.maxQueuedRequests = static_cast<std::size_t>(positive("PWK_MAX_QUEUED_REQUESTS", 4096));
    options.keepAliveTimeout = std::chrono::seconds(positive("PWK_KEEPALIVE_TIMEOUT", 15));
    options.maxIdleConnections =
        static_cast<std::size_t>(positive("PWK_MAX_IDLE_CONNECTIONS", 512));
    options.headTimeout = std::chrono::seconds(positive("PWK_REQUEST_HEAD_TIMEOUT", 30));
    // Short: a client that reads nothing holds a thread and its socket until then.
    options.writeStallTimeout = std::chrono::seconds(positive("PWK_WRITE_TIMEOUT", 15));
    return options;
}

} // namespace pwk::http
