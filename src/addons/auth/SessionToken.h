#pragma once

// The service's session token: "v3.public." + unpadded base64url of (JSON claims followed by
// a 96-byte signature). The program reads its claims; the voucher that comes with it is what
// certifies it.
//
//   Dict claims = decodeSessionToken(token);     // ValueError for a malformed token
//   std::string nonce = sessionTokenClaim(token, "nonce");

#include <optional>
#include <string>
#include <string_view>

#include "bases/Kernel/Value.h"

namespace pwk {

inline constexpr std::size_t SESSION_TOKEN_SIGNATURE_SIZE = 96;

// The claims object; claims that are not a JSON object come back empty. ValueError with
// "[ERROR] No token provided" (absent), "[ERROR] Invalid PASETO v3 public token format"
// (anything but three dot parts "v3", "public", base64url) or "[ERROR] Payload too short,
// invalid v3.public token" (96 bytes or fewer).
Dict decodeSessionToken(const std::optional<std::string>& token);

// A non-empty text claim; ValueError "[ERROR] No {key} found in token claims" otherwise.
std::string sessionTokenClaim(const std::string& token, const std::string& key);

// Strict base64url without padding (padding accepted): other characters are a ValueError.
Bytes base64UrlDecode(std::string_view text);

} // namespace pwk
