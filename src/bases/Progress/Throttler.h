#pragma once

// A minimum-interval gate that keeps progress events to one per interval.
//
//   Throttler throttle;                 // 1.0 s
//   if (throttle.shouldTrigger()) fireProgressEvent();
//
// Timed with the monotonic clock only: a step of the wall clock never shuts the gate.
// Belongs to one thread.

#include "bases/Progress/Types.h"

namespace pwk {

class Throttler {
public:
    explicit Throttler(double interval = 1.0, Clocks clocks = Clocks::system());

    // True when at least `interval` seconds have passed since the last pass (the first call
    // always passes); a pass records the current time.
    bool shouldTrigger();
    // Lets the next call pass.
    void reset();

    double interval() const { return interval_; }

private:
    double interval_;
    Clocks clocks_;
    bool passed_ = false;
    double last_ = 0;
};

} // namespace pwk
