#pragma once

// Answers the server's authentication challenge for one token: HMAC-SHA256, keyed with the
// SHA-256 of the token, over the 16 bytes of the challenge UUID, as lower-case hex.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pwk::bore {

class Authenticator {
public:
    explicit Authenticator(std::string_view token);
    // Throws ValueError "Invalid UUID format in challenge: ..." for a malformed UUID.
    std::string answer(std::string_view challengeUuid) const;

private:
    std::array<std::uint8_t, 32> key_{};
};

// The 16 bytes of a UUID text (with or without hyphens, braces or "urn:uuid:").
std::array<std::uint8_t, 16> parseUuid(std::string_view text);

} // namespace pwk::bore
