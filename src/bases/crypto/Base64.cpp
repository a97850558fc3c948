/*
 * Converts bytes to Base64 or hexadecimal text and back. Both Base64 encoders run through
 * encodeWith and differ in alphabet and padding, while base64Decode reads just the padded standard
 * form, using a table built at compile time from the same alphabet. The decoders throw at the
 * first bad character, so no partial result gets out.
 */
#include "bases/crypto/Base64.h"

#include <array>

namespace pwk {

namespace {

constexpr char STD_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every 3 bytes become four 6-bit indexes into the alphabet. One byte left over gives two
// characters and two bytes give three, filled up with = when pad is set: "M" becomes TQ== and "Ma"
// becomes TWE=.
std::string encodeWith(ByteView data, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 6 / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v =
            (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Maps a character to its 6-bit value. The -1 marks everything outside the standard alphabet,
// including '=', '-' and '_'.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& t : table)
        t = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(STD_ALPHABET[i])] = std::int8_t(i);
    return table;
}
constexpr auto DECODE = makeDecodeTable();

} // namespace

std::string base64Encode(ByteView data) { return encodeWith(data, STD_ALPHABET, true); }

std::string base64UrlEncodeNoPad(ByteView data) { return encodeWith(data, URL_ALPHABET, false); }

Bytes base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) throw ValueError("Invalid base64: length is not a multiple of 4");
    std::size_t padding = 0;
    // Counts at most two = signs, at the very end. One anywhere else is looked up in DECODE and
    // refused, so "====" fails at its first character.
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            unsigned char c = static_cast<unsigned char>(text[i + j]);
            // Padding shifts in six zero bits to keep the real bits in place: TQ== gives 19, 16,
            // 0, 0, so v is 0x4D0000 and only its top byte, 0x4D, is put out.
            if (last && j >= 4 - padding) {
                v <<= 6; // a padding character
                continue;
            }
            std::int8_t d = DECODE[c];
            if (d < 0) throw ValueError("Invalid base64: unexpected character");
            v = (v << 6) | std::uint32_t(d);
        }
        out.push_back(std::uint8_t(v >> 16));
        if (!last || padding < 2) out.push_back(std::uint8_t(v >> 8));
        if (!last || padding < 1) out.push_back(std::uint8_t(v));
    }
    return out;
}

std::string hexEncode(ByteView data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

Bytes hexDecode(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw ValueError("Invalid hexadecimal text");
    };
    // Without this test the division below would silently drop the last digit of an odd-length
    // text.
    if (hex.size() % 2) throw ValueError("Invalid hexadecimal text: odd length");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::uint8_t(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
    return out;
}

} // namespace pwk
