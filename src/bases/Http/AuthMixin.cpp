#include "bases/Http/AuthMixin.h"

#include <cstdio>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Http.AuthMixin");
    return l;
}

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

namespace auth_detail {

std::string decodeBase64Lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    int quadPos = 0, pads = 0;
    std::size_t dataChars = 0;
    unsigned leftChar = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            if (quadPos >= 2 && quadPos + ++pads >= 4) {
                quadPos = 0; // a complete padded quad ends the input
                break;
            }
            continue;
        }
        int v = base64Value(c);
        if (v < 0) continue;
        ++dataChars;
        pads = 0;
        switch (quadPos) {
        case 0:
            leftChar = static_cast<unsigned>(v);
            quadPos = 1;
            break;
        case 1:
            out.push_back(static_cast<char>((leftChar << 2) | (static_cast<unsigned>(v) >> 4)));
            leftChar = static_cast<unsigned>(v) & 0x0f;
            quadPos = 2;
            break;
        case 2:
            out.push_back(static_cast<char>((leftChar << 4) | (static_cast<unsigned>(v) >> 2)));
            leftChar = static_cast<unsigned>(v) & 0x03;
            quadPos = 3;
            break;
        default:
            out.push_back(static_cast<char>((leftChar << 6) | static_cast<unsigned>(v)));
            quadPos = 0;
            break;
        }
    }
    if (quadPos == 1)
        throw ValueError("Invalid base64-encoded string: number of data characters (" +
                         std::to_string(dataChars) + ") cannot be 1 more than a multiple of 4");
    if (quadPos != 0) throw ValueError("Incorrect padding");
    return out;
}

void requireUtf8(std::string_view bytes) {
    auto fail = [&](std::size_t pos, const char* why) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                      static_cast<unsigned char>(bytes[pos]), pos, why);
        throw ValueError(buf);
    };
    std::size_t i = 0, n = bytes.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned lo = 0x80, hi = 0xbf; // allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf)
            len = 2;
        else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f; // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            fail(i, "invalid start byte");
        }
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= n) fail(i, "unexpected end of data");
            auto d = static_cast<unsigned char>(bytes[i + k]);
            unsigned low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xbf;
            if (d < low || d > high) fail(i, "invalid continuation byte");
        }
        i += len;
    }
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Hashing first hides the lengths too.
    auto da = sha256(asBytes(a)), db = sha256(asBytes(b));
    return constantTimeEqual(da, db);
}

} // namespace auth_detail

bool AuthMixin::handleAuthentication() {
    HTTPAuth credentials = auth();
    if (!credentials.isEnabled()) return true;

    auto header = _requestHeader("Authorization");
    if (!header || header->rfind("Basic ", 0) != 0) {
        log().warning("Authentication challenge sent: No or invalid auth header");
        sendAuthChallenge();
        return false;
    }

    std::string username, password;
    try {
        std::size_t start = header->find(' ') + 1;
        std::size_t stop = header->find(' ', start);
        std::string_view token = std::string_view(*header).substr(
            start, stop == std::string::npos ? std::string::npos : stop - start);
        std::string decoded = auth_detail::decodeBase64Lenient(token);
        auth_detail::requireUtf8(decoded);
        std::size_t colon = decoded.find(':');
        if (colon == std::string::npos)
            throw ValueError("not enough values to unpack (expected 2, got 1)");
        username = decoded.substr(0, colon);
        password = decoded.substr(colon + 1);
    } catch (const std::exception& e) {
        log().error("Error decoding credentials: {}", e.what());
        sendAuthChallenge();
        return false;
    }

    auto host = _clientHost();
    Value clientIp = host ? Value(*host) : Value();
    // Both compares always run, so timing tells nothing about which part was wrong.
    bool userOk = credentials.user && auth_detail::constantTimeEquals(username, *credentials.user);
    bool passwordOk = auth_detail::constantTimeEquals(password, *credentials.password);
    if (userOk && passwordOk) {
        log().info("Authentication successful for user: '{}'", http::escapeForLog(username));
        PWKEvent::authSuccess.trigger(Payload{{"username", username},
                                              {"timestamp", http::localIsoTimestamp()},
                                              {"clientIp", clientIp}});
        return true;
    }
    log().warning("Authentication failed: Invalid credentials for user '{}'",
                  http::escapeForLog(username));
    PWKEvent::authFailed.trigger(Payload{
        {"username", username}, {"clientIp", clientIp}, {"timestamp", http::localIsoTimestamp()}});
    sendAuthChallenge();
    return false;
}

void AuthMixin::sendAuthChallenge() {
    std::string realmText = realm();
    PWKEvent::authRequired.trigger(
        Payload{{"realm", realmText}, {"timestamp", http::localIsoTimestamp()}});
    std::string_view body = CHALLENGE_BODY;
    _sendAuthReply(401,
                   {{"WWW-Authenticate", "Basic realm=\"" + realmText + "\""},
                    {"Content-type", "text/html; charset=utf-8"},
                    {"Content-Length", std::to_string(body.size())}},
                   body);
}

} // namespace pwk
