/*
 * Checks the CRC-32C code against fixed answers and against itself. Each kernel must reproduce a
 * table of known values, the hardware kernel must match the table kernel on random data, and a
 * checksum carried across a cut must equal one taken in a single pass. One function-pointer
 * signature fits all the kernels, so the same loop can drive them. The hardware kernel is called
 * only after hardwareAvailable() has said yes.
 */
#include "bases/Checksum/Crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pwk {
namespace {

using Kernel = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);

struct KnownValue {
    const char* name;
    std::vector<unsigned char> bytes;
    std::uint32_t crc;
};

std::vector<KnownValue> knownValues() {
    const std::string digits = "123456789";
    std::vector<unsigned char> ascending(32);
    std::vector<unsigned char> descending(32);
    for (unsigned i = 0; i < 32; ++i) {
        ascending[i] = static_cast<unsigned char>(i);
        descending[i] = static_cast<unsigned char>(31 - i);
    }
    // The first row pins the rule for empty input: a starting value of 0 with no bytes gives 0.
    return {
        {"empty", {}, 0U},
        {"digits", {digits.begin(), digits.end()}, 3808858755U},
        {"32 zeros", std::vector<unsigned char>(32, 0x00), 0x8A9136AAU},
        {"32 ones", std::vector<unsigned char>(32, 0xFF), 0x62A8AB43U},
        {"ascending", ascending, 0x46DD794EU},
        {"descending", descending, 0x113FDB5CU},
    };
}

std::vector<std::pair<const char*, Kernel>> kernels() {
    // Without captures, a lambda converts to the plain pointer that Kernel is, so it can stand
    // beside the named functions.
    std::vector<std::pair<const char*, Kernel>> all{
        {"table", &crc32c_detail::table},
        {"chosen", [](const void* d, std::size_t n, std::uint32_t c) { return crc32c(d, n, c); }}};
    if (crc32c_detail::hardwareAvailable()) {
        all.emplace_back("hardware", &crc32c_detail::hardware);
    }
    return all;
}

TEST(Crc32c, EveryKernelGivesTheKnownValues) {
    for (const auto& [kernelName, kernel] : kernels()) {
        for (const auto& known : knownValues()) {
            EXPECT_EQ(kernel(known.bytes.data(), known.bytes.size(), 0), known.crc)
                << kernelName << " over " << known.name;
        }
    }
}

TEST(Crc32c, HardwareAndTableAgreeOnEveryLengthAndAlignment) {
    if (!crc32c_detail::hardwareAvailable()) {
        GTEST_SKIP() << "this processor has no crc32 instruction";
    }
    std::mt19937 random(7);
    std::vector<unsigned char> data(4096 + 16);
    for (auto& b : data) {
        b = static_cast<unsigned char>(random());
    }
    // Offsets 0 to 8 cover every position within an 8-byte word and one wrap; sizes from 0 take in
    // short tails and empty input.
    for (std::size_t offset = 0; offset < 9; ++offset) {
        for (std::size_t size = 0; size < 600; ++size) {
            // A fresh starting value each time also tests the carried-in state, not just the
            // bytes.
            const std::uint32_t seed = random();
            ASSERT_EQ(crc32c_detail::hardware(data.data() + offset, size, seed),
                      crc32c_detail::table(data.data() + offset, size, seed))
                << "offset " << offset << " size " << size;
        }
    }
    EXPECT_EQ(crc32c_detail::hardware(data.data(), data.size(), 0),
              crc32c_detail::table(data.data(), data.size(), 0));
}

TEST(Crc32c, ContinuingOverPiecesEqualsOnePass) {
    const std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
    const std::uint32_t whole = crc32c(text.data(), text.size());
    // At cut 0 or at the full length one piece is empty, so an empty piece must hand its starting
    // value back unchanged.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const std::uint32_t first = crc32c(text.data(), cut);
        EXPECT_EQ(crc32c(text.data() + cut, text.size() - cut, first), whole) << "cut " << cut;
        const std::uint32_t tableFirst = crc32c_detail::table(text.data(), cut, 0);
        EXPECT_EQ(crc32c_detail::table(text.data() + cut, text.size() - cut, tableFirst), whole)
            << "table, cut " << cut;
    }
}

} // namespace
} // namespace pwk
