/*
 * Supplies the default size formatter and the system clocks for the progress code.
 */
#include "bases/Progress/Types.h"

#include <chrono>

#include "bases/Utils/Clock.h"
#include "bases/Utils/Size.h"

namespace pwk {

std::string defaultSizeFormat(double size) { return formatSize(size); }

Clocks Clocks::system() {
    Clocks clocks;
    clocks.steady = [] {
        using namespace std::chrono;
        // The starting point is arbitrary, so only differences between readings mean anything.
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
    clocks.wall = wallClockSeconds;
    return clocks;
}

} // namespace pwk
