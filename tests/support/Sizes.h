/*
 * Lets sizes be written as multiples of one binary unit.
 */
#pragma once

#include <cstddef>

namespace pwk::test {

// 1024 * 1024 as an unsigned type: 4 * MiB is 4194304, and a difference below zero wraps.
inline constexpr std::size_t MiB = 1048576;

} // namespace pwk::test
