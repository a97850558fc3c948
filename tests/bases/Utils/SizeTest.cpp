/*
 * Pins the conversion between byte counts and short size texts in both directions. The directions
 * use different units: formatSize steps by 1000, so 5000000 is "5M", while parseSizeString
 * multiplies by 1024, so "1.5k" is 1536. A formatted size therefore does not parse back to the
 * same number.
 */
#include "bases/Utils/Size.h"

#include <gtest/gtest.h>

#include "bases/Kernel/Errors.h"

namespace pwk {
namespace {

TEST(SizeTest, FormatSizeTable) {
    struct Case {
        double size;
        const char* expected;
    };
    // Halves go to the even neighbour: 1500 gives "2K", 2500 also "2K", 3500 "4K". The unit is
    // chosen before rounding, hence "1000M" for 999999999. Y is the largest unit, so 5e30 just
    // gets more digits.
    const Case cases[] = {
        {0, "0 Bytes"},       {1, "1 Bytes"},     {999, "999 Bytes"},
        {1000, "1K"},         {1024, "1K"},       {1500, "2K"},
        {2500, "2K"},         {3500, "4K"},       {5000000, "5M"},
        {999999999, "1000M"}, {1000000000, "1G"}, {1073741824, "1.1G"},
        {1250000000, "1.2G"}, {1e12, "1.0T"},     {1099511627776.0, "1.10T"},
        {0.5, "0 Bytes"},     {1e24, "1.00Y"},    {5e30, "5000000.00Y"},
        {1e15, "1.00P"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatSize(c.size), c.expected) << c.size;
    // Passing false gives the singular for one byte, where the default in the table gives "1
    // Bytes".
    EXPECT_EQ(formatSize(1, std::nullopt, false), "1 Byte");
    EXPECT_EQ(formatSize(1500, 2), "1.50K");
    EXPECT_EQ(formatSize(5000000, std::nullopt, false), "5M");
}

TEST(SizeTest, ParseSizeStringTable) {
    struct Case {
        const char* text;
        std::int64_t expected;
    };
    // A fraction of a byte is dropped, not rounded: "1.9" gives 1.
    const Case cases[] = {
        {"1234", 1234},        {"1.5k", 1536},     {" 20G ", 21474836480},
        {"500M", 524288000},   {"1024K", 1048576}, {"7 b", 7},
        {"2T", 2199023255552}, {"0.5", 0},         {"1.9", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseSizeString(c.text), c.expected) << c.text;
    struct Bad {
        const char* text;
        const char* error;
    };
    const Bad bad[] = {
        {"", "sizeStr cannot be empty"},         {"   ", "sizeStr cannot be empty"},
        {"10 MB", "Invalid size format: 10 MB"}, {"-5K", "Invalid size format: -5K"},
        {"1.K", "Invalid size format: 1.K"},     {"K", "Invalid size format: K"},
        {"5P", "Invalid size format: 5P"},       {".5K", "Invalid size format: .5K"},
        {"1.2.3", "Invalid size format: 1.2.3"}, {"1 2K", "Invalid size format: 1 2K"}};
    for (const auto& b : bad) {
        try {
            parseSizeString(b.text);
            ADD_FAILURE() << "accepted " << b.text;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), b.error);
        }
    }
}

} // namespace
} // namespace pwk
