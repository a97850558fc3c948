#pragma once

// What the progress services share: layouts, the size formatter and the clocks.

#include <cstdint>
#include <functional>
#include <string>

namespace pwk {

// A terminal narrower than this gets the compact bar.
inline constexpr int PROGRESS_BAR_COMPACT_THRESHOLD = 80;

// Bar layouts; their fields are filled by SizeFormattedBar.
inline constexpr const char* BAR_FORMAT_UNKNOWN_SIZE =
    "{desc}: {n_fmt} [{elapsed}, {rate_fmt}]{postfix}";
inline constexpr const char* BAR_FORMAT_COMPACT =
    "{desc}: {percentage:3.0f}% {n_fmt}/{total_fmt} [{elapsed}<{remaining}, {rate_fmt}]{postfix}";
inline constexpr const char* BAR_FORMAT_FULL =
    "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}, "
    "{rate_fmt}]{postfix}";
// The layout of a bar made without one.
inline constexpr const char* BAR_FORMAT_DEFAULT =
    "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}, {rate_fmt}]";

// Turns a byte count (or a speed in bytes per second) into its short text ("5M").
using SizeFormatter = std::function<std::string(double)>;

// The size formatter used when none is given: the program's short size text.
std::string defaultSizeFormat(double size);

// The clocks the progress services read, replaceable in tests. `steady` gives monotonic
// seconds; `wall` gives seconds since the epoch. Intervals and rates are timed only with
// `steady`, so a wall-clock step (an NTP correction, a resumed laptop) changes nothing.
struct Clocks {
    std::function<double()> steady;
    std::function<double()> wall;

    static Clocks system();
};

} // namespace pwk
