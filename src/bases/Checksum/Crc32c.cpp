/*
 * Computes CRC-32C with the processor's instruction or with lookup tables, chosen once per
 * process. Both ways invert the running value on entry and on exit, so a returned checksum can be
 * passed back in to continue over more bytes. They take wide steps first and finish the remainder
 * in smaller ones.
 */
#include "bases/Checksum/Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define PWK_CRC32C_X86 1
#endif

namespace pwk {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78U; // reflected 0x1EDC6F41

// Eight tables so the fallback handles eight bytes per step ("slicing by 8").
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            // For i = 128, seven plain shifts leave 1 and the eighth leaves 0 with the polynomial
            // XORed in, so t[0][128] is 0x82F63B78.
            c = (c & 1U) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
        }
        t[0][i] = c;
    }
    for (std::size_t n = 1; n < 8; ++n) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint32_t prev = t[n - 1][i];
            // t[n][i] is the effect of byte i once n zero bytes have followed it, made from t[n -
            // 1] by one more zero byte.
            t[n][i] = (prev >> 8) ^ t[0][prev & 0xFFU];
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();

std::uint64_t loadLittle64(const unsigned char* p) {
    std::uint64_t v = 0;
    // Starting at p[7] puts p[0] in the lowest bits on a host of either byte order, which the
    // table indexes rely on.
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

#ifdef PWK_CRC32C_X86
// The attribute allows SSE4.2 in this function alone, so the processor must have been checked
// before the call.
__attribute__((target("sse4.2"))) std::uint32_t hardwareCrc(const unsigned char* p, std::size_t n,
                                                            std::uint32_t c) {
#if defined(__x86_64__)
    std::uint64_t c64 = c;
    while (n >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        c64 = _mm_crc32_u64(c64, word);
        p += 8;
        n -= 8;
    }
    c = static_cast<std::uint32_t>(c64);
#endif
    while (n >= 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, p, sizeof word);
        c = _mm_crc32_u32(c, word);
        p += 4;
        n -= 4;
    }
    while (n > 0) {
        c = _mm_crc32_u8(c, *p++);
        --n;
    }
    return c;
}
#endif

using Kernel = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);

Kernel chooseKernel() {
    return crc32c_detail::hardwareAvailable() ? &crc32c_detail::hardware : &crc32c_detail::table;
}

} // namespace

namespace crc32c_detail {

std::uint32_t table(const void* data, std::size_t size, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t c = ~crc;
    while (size >= 8) {
        // The old CRC overlaps only the first four bytes. Byte 0 has seven bytes after it and so
        // uses table 7, while byte 7 uses table 0.
        const std::uint64_t v = loadLittle64(p) ^ c;
        c = kTables[7][v & 0xFFU] ^ kTables[6][(v >> 8) & 0xFFU] ^ kTables[5][(v >> 16) & 0xFFU] ^
            kTables[4][(v >> 24) & 0xFFU] ^ kTables[3][(v >> 32) & 0xFFU] ^
            kTables[2][(v >> 40) & 0xFFU] ^ kTables[1][(v >> 48) & 0xFFU] ^
            kTables[0][(v >> 56) & 0xFFU];
        p += 8;
        size -= 8;
    }
    while (size > 0) {
        c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFFU];
        --size;
    }
    return ~c;
}

std::uint32_t hardware(const void* data, std::size_t size, std::uint32_t crc) {
#ifdef PWK_CRC32C_X86
    return ~hardwareCrc(static_cast<const unsigned char*>(data), size, ~crc);
#else
    return table(data, size, crc);
#endif
}

bool hardwareAvailable() {
#ifdef PWK_CRC32C_X86
    return __builtin_cpu_supports("sse4.2") != 0;
#else
    return false;
#endif
}

} // namespace crc32c_detail

std::uint32_t crc32c(const void* data, std::size_t size, std::uint32_t crc) {
    static const Kernel kernel = chooseKernel();
    // With no bytes the value passes through and data is not touched.
    if (size == 0) {
        return crc;
    }
    return kernel(data, size, crc);
}

} // namespace pwk
