#pragma once

// Small ASCII and UTF-8 text helpers shared by the protocol parsers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pwk {

// The value of one hexadecimal digit, or -1.
int hexDigitValue(char c);

// A whole number written in ASCII decimal digits alone: absent for an empty text, a sign, blanks
// or any other character, and for a value beyond 64 bits.
std::optional<std::uint64_t> parseDigits(std::string_view text);
// The same after an optional "-": absent where the magnitude is beyond std::int64_t.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// The text without leading and trailing ASCII white space (space, \t, \n, \r, \f, \v).
std::string_view trimView(std::string_view text);

// ASCII letters in lower case; other bytes unchanged.
std::string asciiLower(std::string_view text);

// Equal when ASCII letter case is ignored (header names, tokens).
bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b);

// Decodes the code point at `i` and moves past it. An ill-formed sequence (overlong forms,
// surrogates and code points past U+10FFFF included) gives U+FFFD and consumes only its
// maximal valid prefix: one replacement per broken piece. `valid`, when given, says which.
std::uint32_t nextCodePoint(std::string_view text, std::size_t& i, bool* valid = nullptr);
void appendUtf8(std::string& out, std::uint32_t codePoint);

// Every occurrence replaced; scanning resumes after the inserted text.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

// Percent-encoding of everything but ASCII letters, digits, "-._~" and the bytes in `safe`;
// with `spaceAsPlus` a space becomes "+" (form and query encoding). Hex digits in upper case.
std::string percentEncode(std::string_view text, std::string_view safe = "",
                          bool spaceAsPlus = false);
// Every byte percent-encoded but ASCII letters, digits and "-._~" ("/" included), hex in
// upper case: "a b/é" gives "a%20b%2F%C3%A9".
std::string quoteAll(std::string_view text);
// %XX escapes to bytes; a bad or cut escape stays as it is.
std::string percentDecode(std::string_view text);

// Well-formed UTF-8.
bool isValidUtf8(std::string_view text);
// The text with each broken piece of UTF-8 replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

} // namespace pwk
