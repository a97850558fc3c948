#pragma once

// The brute-force limiter of the recipient checks: per credential type ("pickup", "email",
// "pubkey+pickup", ...), five consecutive failures lock that type for five minutes. Types never
// affect each other.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "bases/Server/Types.h"

namespace pwk {

class AuthRateLimiter {
public:
    static constexpr int MAX_FAILURES = 5;
    static constexpr std::chrono::seconds LOCKOUT_DURATION{300};

    explicit AuthRateLimiter(MonotonicClock clock = steadyNow) : clock_(std::move(clock)) {}

    bool isLocked(const std::string& authType);
    void recordFailure(const std::string& authType);
    void recordSuccess(const std::string& authType);
    // Time left until the type unlocks; zero when it is not locked.
    std::chrono::steady_clock::duration lockRemaining(const std::string& authType);

private:
    struct State {
        int failures = 0;
        std::optional<std::chrono::steady_clock::time_point> lockedUntil;
    };
    MonotonicClock clock_;
    std::mutex mutex_;
    std::map<std::string, State, std::less<>> states_;
};

} // namespace pwk
