/*
 * Turns the system clock's current time into fractional seconds.
 */
#include "bases/Utils/Clock.h"

#include <chrono>

namespace pwk {

double wallClockSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace pwk
