#include "bases/Utils/Text.h"

#include <gtest/gtest.h>

namespace pwk {
namespace {

Value bytesOf(std::string_view s) { return Value(Bytes(s.begin(), s.end())); }

TEST(TextTest, DecodesKnownAndDetectedEncodings) {
    EXPECT_EQ(_unicode(Value("already text")), "already text");
    EXPECT_EQ(_unicode(Value(42)), "42");
    EXPECT_EQ(_unicode(bytesOf("caf\xc3\xa9 \xe5\x90\x8d")), "caf\xc3\xa9 \xe5\x90\x8d");
    // Big5 / cp950: "中文測試" is decoded by the fallback even when detection guesses wrong.
    std::string big5 = "\xa4\xa4\xa4\xe5\xb4\xfa\xb8\xd5";
    EXPECT_EQ(_unicode(bytesOf(big5)), "\xe4\xb8\xad\xe6\x96\x87\xe6\xb8\xac\xe8\xa9\xa6");
    // The caller's list comes first and is extended in place.
    std::vector<std::string> encodings = {"latin1"};
    EXPECT_EQ(_unicode(bytesOf("\xe9"), false, &encodings), "\xc3\xa9");
    EXPECT_GT(encodings.size(), 1u);
    EXPECT_EQ(encodings.front(), "latin1");
    EXPECT_EQ(utf8(bytesOf("plain")), "plain");
}

TEST(TextTest, UndecodableBytes) {
    std::vector<std::string> onlyUtf8 = {"utf-8"};
    EXPECT_EQ(decodeAs("\xe5\x90", "utf-8"), std::nullopt); // truncated tail
    EXPECT_EQ(decodeAs("\xff", "utf-8"), std::nullopt);
    EXPECT_EQ(decodeAs("abc", "no-such-encoding"), std::nullopt);
    EXPECT_EQ(decodeAs("\xef\xbb\xbf"
                       "a",
                       "utf-8-sig"),
              "a");
    // 0x80 alone is invalid in UTF-8, ASCII and cp950, so nothing decodes it unless detection
    // names a single-byte charset; check the failure path through an impossible list instead.
    EXPECT_FALSE(decodeAs("\x80", "ascii").has_value());
    const auto& fallbacks = decodingFallbacks();
    ASSERT_FALSE(fallbacks.empty());
    EXPECT_EQ(fallbacks.back(), "cp950");
}

} // namespace
} // namespace pwk
