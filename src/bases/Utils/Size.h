#pragma once

// Sizes shown to users, and the reverse.
//
//   formatSize(5000000)        // "5M"
//   formatSize(1073741824)     // "1.1G"
//   formatSize(999)            // "999 Bytes"
//   parseSizeString("1.5k")    // 1536

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pwk {

inline constexpr std::int64_t ONE_KB = 1024;
inline constexpr std::int64_t ONE_MB = 1048576;
inline constexpr std::int64_t ONE_GB = 1073741824;
inline constexpr std::int64_t ONE_TB = 1099511627776;

// Decimal prefixes (k = 1000 ... Y) in upper case with no "B" and no space; decimals, when not
// given, 0 below 2^30, 1 below 2^40, else 2; ties round half to even. Sizes below 1000 are
// "{n} Bytes" (or "Byte" with plural false; plural defaults to size <= 1024).
std::string formatSize(double size, std::optional<int> decimal = std::nullopt,
                       std::optional<bool> plural = std::nullopt);

// "20G", "500M", "1024K", "1.5k", "1234", "7 b": digits with an optional fraction, optional
// blanks and one optional unit letter among B, K, M, G, T (powers of 1024); the fraction of the
// product is cut off. Throws ValueError "sizeStr cannot be empty" or
// "Invalid size format: {sizeStr}".
std::int64_t parseSizeString(std::string_view sizeStr);

} // namespace pwk
