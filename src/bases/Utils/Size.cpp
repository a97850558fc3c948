/*
 * Converts between byte counts and short size texts, with a different base in each direction:
 * formatting divides by powers of 1000, parsing multiplies by powers of 1024. A formatted size
 * therefore does not parse back to itself: 5000000 prints as "5M", which parses to 5242880.
 */
#include "bases/Utils/Size.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "bases/Kernel/Errors.h"

namespace pwk {

std::string formatSize(double size, std::optional<int> decimal, std::optional<bool> plural) {
    // The default precision follows the 1024-based limits while the unit below follows powers of
    // 1000, so 1000000000 prints as "1G" and 1073741824 as "1.1G".
    int decimals = decimal                              ? *decimal
                   : size < static_cast<double>(ONE_GB) ? 0
                   : size < static_cast<double>(ONE_TB) ? 1
                                                        : 2;
    static const char UNITS[] = "KMGTPEZY";
    int unit = -1; // bytes
    double divisor = 1.0;
    // The largest power not above the size wins. The unit is settled before rounding, so 999999
    // stays in K and prints as "1000K".
    for (int i = 0; i < 8; ++i) {
        double power = std::pow(1000.0, i + 1);
        if (size >= power) {
            unit = i;
            divisor = power;
        }
    }
    // fmt's fixed formatting is exact on the binary value, so ties go to the even digit the
    // way printf does, and it never follows the locale's decimal mark.
    std::string value = fmt::format("{:.{}f}", size / divisor, std::max(decimals, 0));
    if (unit >= 0) return value + UNITS[unit];
    bool many = plural ? *plural : size <= 1024;
    return value + (many ? " Bytes" : " Byte");
}

std::int64_t parseSizeString(std::string_view sizeStr) {
    std::string text(sizeStr);
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text.empty()) throw ValueError("sizeStr cannot be empty");
    // Digits with an optional ".digits" fraction, optional blanks, then at most one unit letter.
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t pos = 0;
    while (pos < text.size() && isDigit(text[pos]))
        ++pos;
    // A fraction needs digits on both sides of the point, so ".5" and "5." are refused. The
    // verdict waits in `valid` until the rest of the text has been scanned.
    bool valid = pos > 0;
    if (valid && pos < text.size() && text[pos] == '.') {
        std::size_t fraction = ++pos;
        while (pos < text.size() && isDigit(text[pos]))
            ++pos;
        valid = pos > fraction;
    }
    std::string number = text.substr(0, pos);
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    char unit = 'B';
    // A letter outside the set is not consumed, so `pos` stops short of the end and the next check
    // throws. "10KB" fails the same way, because B follows the one unit allowed.
    if (pos < text.size() && std::string_view("BKMGT").find(text[pos]) != std::string_view::npos)
        unit = text[pos++];
    if (!valid || pos != text.size())
        throw ValueError("Invalid size format: " + std::string(sizeStr));
    double value = 0;
    auto res = std::from_chars(number.data(), number.data() + number.size(), value);
    if (res.ec != std::errc()) throw ValueError("Invalid size format: " + std::string(sizeStr));
    double multiplier = 1;
    switch (unit) {
    case 'K':
        multiplier = static_cast<double>(ONE_KB);
        break;
    case 'M':
        multiplier = static_cast<double>(ONE_MB);
        break;
    case 'G':
        multiplier = static_cast<double>(ONE_GB);
        break;
    case 'T':
        multiplier = static_cast<double>(ONE_TB);
        break;
    default:
        break;
    }
    double product = std::trunc(value * multiplier);
    // The bound lies just under 2^63 (about 9.22e18), so neither the cast nor the integer
    // multiplication below can overflow. An infinite product fails the test too.
    if (!(product < 9.2e18)) throw ValueError("Invalid size format: " + std::string(sizeStr));
    // Whole numbers without a fraction are multiplied exactly, beyond a double's 2^53.
    if (number.find('.') == std::string::npos) {
        std::int64_t whole = 0;
        std::from_chars(number.data(), number.data() + number.size(), whole);
        // For "9007199254740993" the double holds 9007199254740992, while this path returns the
        // number as written.
        return whole * static_cast<std::int64_t>(multiplier);
    }
    return static_cast<std::int64_t>(product);
}

} // namespace pwk
