/*
 * Lets a call through when the interval has passed since the last pass; refused calls leave that
 * time unchanged, so frequent calls can't starve the gate.
 */
#include "bases/Progress/Throttler.h"

#include <utility>

namespace pwk {

Throttler::Throttler(double interval, Clocks clocks)
    : interval_(interval), clocks_(std::move(clocks)) {
    // Replaces both clocks, including a `wall` that was given.
    if (!clocks_.steady) clocks_ = Clocks::system();
}

bool Throttler::shouldTrigger() {
    double now = clocks_.steady();
    if (passed_ && now - last_ < interval_) return false;
    passed_ = true;
    last_ = now;
    return true;
}

void Throttler::reset() { passed_ = false; }

} // namespace pwk
