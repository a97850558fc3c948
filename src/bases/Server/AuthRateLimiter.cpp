/*
 * Counts failures per credential type under one mutex and turns a run of them into a timed lock;
 * nothing here blocks by itself, so a caller has to ask isLocked() before it checks a credential.
 */
#include "bases/Server/AuthRateLimiter.h"

namespace pwk {

bool AuthRateLimiter::isLocked(const std::string& authType) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    State& state = states_[authType];
    return state.lockedUntil && now < *state.lockedUntil;
}

void AuthRateLimiter::recordFailure(const std::string& authType) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    State& state = states_[authType];
    // The count restarts when the lock is set, so the next lock takes five new failures.
    if (++state.failures >= MAX_FAILURES) {
        state.lockedUntil = now + LOCKOUT_DURATION;
        state.failures = 0;
    }
}

void AuthRateLimiter::recordSuccess(const std::string& authType) {
    std::lock_guard lock(mutex_);
    State& state = states_[authType];
    state.failures = 0;
    state.lockedUntil.reset();
}

std::chrono::steady_clock::duration AuthRateLimiter::lockRemaining(const std::string& authType) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    State& state = states_[authType];
    if (!state.lockedUntil || now >= *state.lockedUntil) return {};
    return *state.lockedUntil - now;
}

} // namespace pwk
