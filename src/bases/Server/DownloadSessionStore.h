#pragma once

// The download session that a passed recipient check hands out: one per share, ever. The
// token goes to the recipient (as a cookie); only its SHA-256 digest is kept.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "bases/Server/Types.h"

namespace pwk {

class DownloadSessionStore {
public:
    static constexpr std::chrono::seconds SESSION_TTL{600};

    explicit DownloadSessionStore(MonotonicClock clock = steadyNow) : clock_(std::move(clock)) {}

    // A new token (43 URL-safe characters); throws RuntimeError "Download session already
    // claimed" once any session was made, also after it expired.
    std::string create();
    // Whether the token belongs to a live session; an expired one is forgotten.
    bool validate(const std::string& token);
    bool claimed();

    // Lowercase hex SHA-256 of the token text.
    static std::string digest(const std::string& token);

private:
    MonotonicClock clock_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> sessions_;
    bool claimed_ = false;
};

} // namespace pwk
