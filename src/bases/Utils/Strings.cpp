/*
 * Works on bytes with explicit ASCII ranges instead of the locale's character functions, so case
 * folding leaves bytes from 0x80 up alone. The functions keep no state between calls.
 * nextCodePoint is the one UTF-8 decoder: validation and repair both loop over it, and it advances
 * the index itself, which is why those loops have no increment.
 */
#include "bases/Utils/Strings.h"

#include <cstdint>

namespace pwk {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> parseDigits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161 a next digit 5 still fits (UINT64_MAX ends in 5), but for 6 the
        // quotient drops to 1844674407370955160 and the text is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    auto magnitude = parseDigits(negative ? text.substr(1) : text);
    // One limit serves both signs, so the negation below cannot overflow and -9223372036854775808
    // is absent too. A lone "-" leaves an empty text, which parseDigits refuses.
    if (!magnitude || *magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    auto v = static_cast<std::int64_t>(*magnitude);
    return negative ? -v : v;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view trimView(std::string_view text) {
    // The C locale's white space, whatever locale the program runs in.
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    // An empty `from` matches at every position, so the loop below would never come to its end.
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Stepping over the inserted text keeps a replacement that contains `from` finite: "a" to
        // "aa" turns "aa" into "aaaa".
        pos += to.size();
    }
    return text;
}

std::string percentEncode(std::string_view text, std::string_view safe, bool spaceAsPlus) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside HEX. As
        // unsigned it gives 12 and 3, hence "%C3".
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        // `safe` is tested before the space rule, so a space listed there stays a space even with
        // `spaceAsPlus`.
        if (unreserved || safe.find(ch) != std::string_view::npos) {
            out += ch;
        } else if (c == ' ' && spaceAsPlus) {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it is. Decoded
        // bytes are not scanned again ("%2541" gives "%41"), and "+" is not turned back into a
        // space.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

namespace {
constexpr std::uint32_t REPLACEMENT = 0xFFFD;
} // namespace

// `i` must be below s.size() on entry; each call moves it by at least one byte, so loops end.
// `valid` is set anew by each call, and it alone tells a U+FFFD written in the text from a
// replacement.
std::uint32_t nextCodePoint(std::string_view s, std::size_t& i, bool* valid) {
    auto fail = [&] {
        if (valid) *valid = false;
        return REPLACEMENT;
    };
    if (valid) *valid = true;
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need = 0;
    std::uint32_t cp = 0;
    // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte only:
    // E0 and F0 raise `lo` to exclude overlong forms, F4 lowers `hi` to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F; // no UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 to FF cannot begin a sequence, so it is consumed
        // alone.
        ++i;
        return fail();
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        if (i >= s.size()) return fail();
        auto b = static_cast<unsigned char>(s[i]);
        // The offending byte is left unread because it may begin the next character: E2 41 gives
        // U+FFFD, then "A".
        if (b < lo || b > hi) return fail();
        lo = 0x80;
        hi = 0xBF;
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 =
        // 0xE9.
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

// `cp` must be a code point up to U+10FFFF and no surrogate, as nextCodePoint returns. The
// branches choose the shortest form: U+20AC takes three bytes, E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isValidUtf8(std::string_view text) {
    bool valid = true;
    for (std::size_t i = 0; i < text.size() && valid;)
        nextCodePoint(text, i, &valid);
    return valid;
}

std::string replaceInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        appendUtf8(out, nextCodePoint(text, i));
    return out;
}

} // namespace pwk

namespace pwk {

std::string quoteAll(std::string_view text) { return percentEncode(text); }

} // namespace pwk
