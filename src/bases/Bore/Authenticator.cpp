/*
 * Answers a tunnel server's challenge for one token. The signing key is derived once, at
 * construction, and the token text itself is not kept; each answer parses the challenge afresh and
 * signs its raw bytes.
 */
#include "bases/Bore/Authenticator.h"

#include "bases/Kernel/Errors.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk::bore {

std::array<std::uint8_t, 16> parseUuid(std::string_view text) {
    std::string_view s = text;
    if (s.rfind("urn:uuid:", 0) == 0) s.remove_prefix(9);
    // The prefix is dropped before the braces are looked for, so "urn:uuid:{...}" is accepted
    // while "{urn:uuid:...}" fails the length check below.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    std::string hex;
    for (char c : s)
        if (c != '-') hex.push_back(c);
    if (hex.size() != 32)
        throw ValueError("Invalid UUID format in challenge: badly formed hexadecimal UUID string");
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hexDigitValue(hex[2 * i]), lo = hexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            throw ValueError(
                "Invalid UUID format in challenge: badly formed hexadecimal UUID string");
        // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

Authenticator::Authenticator(std::string_view token) : key_(sha256(asBytes(token))) {}

std::string Authenticator::answer(std::string_view challengeUuid) const {
    auto uuid = parseUuid(challengeUuid);
    return hexEncode(hmacSha256(key_, uuid));
}

} // namespace pwk::bore
