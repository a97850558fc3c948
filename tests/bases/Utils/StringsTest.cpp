#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bases/Utils/Strings.h"

namespace pwk {
namespace {

TEST(StringsTest, Utf8IsWellFormedOnly) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"r\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x94\x92", true}, // 2, 3 and 4 bytes
        {"\xF4\x8F\xBF\xBF", true},                                   // U+10FFFF
        {"\xFF\xFE", false},                                          // not a start byte
        {"\xC3", false},                                              // cut short
        {"\xE4\xB8", false},
        {"\xC3\x28", false},         // a continuation byte missing
        {"\xC0\xAF", false},         // overlong "/"
        {"\xE0\x80\xAF", false},     // overlong, three bytes
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"\x80", false},             // a lone continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
}

TEST(StringsTest, BrokenUtf8IsReplacedOncePerBrokenPiece) {
    EXPECT_EQ(replaceInvalidUtf8("caf\xC3\xA9 \xFF!"), "caf\xC3\xA9 \xEF\xBF\xBD!");
    EXPECT_EQ(replaceInvalidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // overlong
    // A sequence cut short is one piece; the byte that cut it is kept.
    EXPECT_EQ(replaceInvalidUtf8("\xE4\xB8("), "\xEF\xBF\xBD(");
    EXPECT_EQ(replaceInvalidUtf8("\xF0\x9F\x94"), "\xEF\xBF\xBD");
    // An encoded U+FFFD is valid text and stays as it is.
    EXPECT_TRUE(isValidUtf8("\xEF\xBF\xBD"));
    EXPECT_EQ(replaceInvalidUtf8("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
}

TEST(StringsTest, TrimTakesAsciiWhiteSpaceOnly) {
    EXPECT_EQ(trimView(" \t\r\n\f\va b\v\f\n\r\t "), "a b");
    EXPECT_EQ(trimView("   "), "");
    EXPECT_EQ(trimView(""), "");
    EXPECT_EQ(trimView("\xA0x\xA0"), "\xA0x\xA0"); // a Latin-1 no-break space is not ASCII
}

TEST(StringsTest, PercentEncodingAndDecoding) {
    struct Case {
        const char* text;
        const char* safe;
        bool plus;
        const char* encoded;
    } cases[] = {
        {"a b/\xC3\xBC~_.-!", "", false, "a%20b%2F%C3%BC~_.-%21"},
        {"a b/\xC3\xBC~_.-!", "/", false, "a%20b/%C3%BC~_.-%21"},
        {"a b&c=d+", "", true, "a+b%26c%3Dd%2B"},
        {"p@ss:w/rd", "", false, "p%40ss%3Aw%2Frd"},
        {"\xA0\xFF", "", true, "%A0%FF"}, // no locale can make a high byte a letter
        {"", "", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentEncode(c.text, c.safe, c.plus), c.encoded) << c.text;
        if (!c.plus) {
            EXPECT_EQ(percentDecode(c.encoded), c.text) << c.encoded;
        }
    }
    // Bad or cut escapes stay as they are; case of the hex digits does not matter.
    EXPECT_EQ(percentDecode("%zz%4%"), "%zz%4%");
    EXPECT_EQ(percentDecode("%c3%a9%41"), "\xC3\xA9"
                                          "A");
}

TEST(StringsTest, QuoteAllKeepsOnlyUnreservedCharacters) {
    // As a URL path segment: "/" too is escaped, hex in upper case, "~" kept.
    const std::pair<std::string, std::string> cases[] = {
        {"a b", "a%20b"},
        {"/", "%2F"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"~_.-AZaz09", "~_.-AZaz09"},
        {"?#&=+%", "%3F%23%26%3D%2B%25"},
        {"", ""},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(quoteAll(text), quoted) << text;
}

TEST(StringsTest, AsciiCaseFoldingLeavesOtherBytesAlone) {
    EXPECT_EQ(asciiLower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
    EXPECT_TRUE(asciiEqualsIgnoreCase("Content-Length", "content-length"));
    EXPECT_FALSE(asciiEqualsIgnoreCase("Content-Length", "content-lengt"));
    EXPECT_FALSE(asciiEqualsIgnoreCase("\xC3\x89", "\xC3\xA9")); // É and é differ here
    EXPECT_TRUE(asciiEqualsIgnoreCase("", ""));
}

TEST(StringsTest, DecimalNumbersAreDigitsOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> digits;
        std::optional<std::int64_t> decimal;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"007", 7, 7},
        {"262144", 262144, 262144},
        {"-1", std::nullopt, -1},
        {"-0", std::nullopt, 0},
        {"18446744073709551615", UINT64_MAX, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"9223372036854775807", INT64_MAX, INT64_MAX},
        {"9223372036854775808", 9223372036854775808ull, std::nullopt},
        {"-9223372036854775807", std::nullopt, -INT64_MAX},
        {"", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+5", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"1_000", std::nullopt, std::nullopt},
        {"--5", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"\xd9\xa3", std::nullopt, std::nullopt}, // an Arabic-Indic digit is not a digit here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDigits(c.text), c.digits);
        EXPECT_EQ(parseDecimal(c.text), c.decimal);
    }
}

} // namespace
} // namespace pwk
