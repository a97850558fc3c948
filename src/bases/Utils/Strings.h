#pragma once

// Small ASCII text helpers shared by the protocol parsers.

#include <string>
#include <string_view>

namespace pwk {

// The value of one hexadecimal digit, or -1.
int hexDigitValue(char c);

// The text without leading and trailing white space.
std::string_view trimView(std::string_view text);

// ASCII letters in lower case; other bytes unchanged.
std::string asciiLower(std::string_view text);

// Equal when ASCII letter case is ignored (header names, tokens).
bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace pwk
