#include <gtest/gtest.h>

#include <array>
#include <set>

#include "bases/Progress/UIDGenerator.h"

namespace pwk {
namespace {

TEST(UIDGeneratorTest, EightLettersOrDigits) {
    UIDGenerator gen;
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = gen.generate();
        ASSERT_EQ(id.size(), 8u);
        for (char c : id) {
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                << id;
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// 20,000 identifiers give about 2,580 of each symbol. A modulo bias would give the first
// eight symbols a quarter more, a chi-square in the thousands; a fair source stays near 61.
TEST(UIDGeneratorTest, SymbolsAreUniform) {
    UIDGenerator gen;
    std::array<int, 62> counts{};
    constexpr int IDS = 20000;
    for (int i = 0; i < IDS; ++i) {
        for (char c : gen.generate()) {
            auto at = UIDGenerator::ALPHABET.find(c);
            ASSERT_NE(at, std::string_view::npos);
            ++counts[at];
        }
    }
    double expected = IDS * 8.0 / 62.0;
    double chi2 = 0;
    for (int n : counts)
        chi2 += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chi2, 150.0);
}

TEST(UIDGeneratorTest, AlphabetIsLettersThenDigits) {
    EXPECT_EQ(UIDGenerator::ALPHABET.size(), 62u);
    EXPECT_EQ(UIDGenerator::ALPHABET.substr(0, 3), "abc");
    EXPECT_EQ(UIDGenerator::ALPHABET.substr(26, 3), "ABC");
    EXPECT_EQ(UIDGenerator::ALPHABET.substr(52), "0123456789");
}

} // namespace
} // namespace pwk
