#pragma once

// One strict Base64 codec for every key, signature and ciphertext text: the standard alphabet
// with "=" padding. Anything else (other characters, white space, missing or misplaced padding)
// is a ValueError rather than silently skipped.

#include <string>
#include <string_view>

#include "bases/crypto/Types.h"

namespace pwk {

std::string base64Encode(ByteView data);
inline std::string base64Encode(std::string_view text) { return base64Encode(asBytes(text)); }
Bytes base64Decode(std::string_view text);

// The URL-safe alphabet without padding (session tokens, cookies).
std::string base64UrlEncodeNoPad(ByteView data);

std::string hexEncode(ByteView data);
// Lower- or upper-case digits, even length; anything else is a ValueError.
Bytes hexDecode(std::string_view hex);

} // namespace pwk
