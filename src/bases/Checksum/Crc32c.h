#pragma once

// CRC-32C (the Castagnoli polynomial, reflected, as iSCSI and the upload service use it).
// The processor's crc32 instruction is used when it has one, a byte table otherwise; both give
// the same value.
//
//   std::uint32_t c = crc32c(first.data(), first.size());
//   c = crc32c(second.data(), second.size(), c);   // continues over the concatenation

#include <cstddef>
#include <cstdint>

namespace pwk {

std::uint32_t crc32c(const void* data, std::size_t size, std::uint32_t crc = 0);

// The two ways of computing it, for tests and benchmarks; crc32c() picks one at first use.
namespace crc32c_detail {
std::uint32_t table(const void* data, std::size_t size, std::uint32_t crc);
// Only callable when hardwareAvailable() is true.
std::uint32_t hardware(const void* data, std::size_t size, std::uint32_t crc);
bool hardwareAvailable();
} // namespace crc32c_detail

} // namespace pwk
