/*
 * Turns a session token into its JSON claims. decodeSessionToken checks the two leading parts,
 * decodes the third and cuts the signature off its end without examining it; sessionTokenClaim
 * builds on that to fetch one required text. Malformed tokens throw ValueError, but claims that
 * are not a JSON object give an empty Dict.
 */
#include "addons/auth/SessionToken.h"

#include "bases/Utils/Json.h"

namespace pwk {

namespace {

constexpr const char* FORMAT_ERROR = "[ERROR] Invalid PASETO v3 public token format";

int urlDigit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

} // namespace

Bytes base64UrlDecode(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // One leftover digit carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) throw ValueError("Invalid base64url text");
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int d = urlDigit(c);
        if (d < 0) throw ValueError("Invalid base64url text");
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        // "TWE" is 19, 22, 4: after two digits 12 bits are held and the top 8 give 'M', after the
        // third 10 are held and give 'a'. The last 2 bits are dropped; the mask removes bits
        // already written.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    return out;
}

Dict decodeSessionToken(const std::optional<std::string>& token) {
    if (!token || token->empty()) throw ValueError("[ERROR] No token provided");
    std::string_view t = *token;
    std::size_t first = t.find('.');
    // Without a first dot, second is npos too, so one test covers both.
    std::size_t second = first == std::string_view::npos ? first : t.find('.', first + 1);
    if (second == std::string_view::npos || t.substr(0, first) != "v3" ||
        t.substr(first + 1, second - first - 1) != "public")
        throw ValueError(FORMAT_ERROR);
    Bytes payload;
    try {
        // A further dot in this part is no base64url digit and also ends as FORMAT_ERROR.
        payload = base64UrlDecode(t.substr(second + 1));
    } catch (const ValueError&) {
        throw ValueError(FORMAT_ERROR);
    }
    if (payload.size() <= SESSION_TOKEN_SIGNATURE_SIZE)
        throw ValueError("[ERROR] Payload too short, invalid v3.public token");
    std::string_view claims(reinterpret_cast<const char*>(payload.data()),
                            payload.size() - SESSION_TOKEN_SIGNATURE_SIZE);
    std::optional<Value> parsed = tryParseJson(claims);
    if (!parsed || !parsed->isDict()) return Dict();
    return parsed->asDict();
}

std::string sessionTokenClaim(const std::string& token, const std::string& key) {
    Dict claims = decodeSessionToken(token);
    const Value* v = claims.find(key);
    if (!v || !v->isString() || v->asString().empty())
        throw ValueError("[ERROR] No " + key + " found in token claims");
    return v->asString();
}

} // namespace pwk
