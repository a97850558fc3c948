/*
 * Builds and evaluates the credentials a recipient must show for one share. create() turns the
 * option texts into a mode and its data: a pickup code, one encrypted random challenge for each
 * key file, or a list of allowed addresses. Later calls compare what a client sends with that data
 * and change nothing. The one-time e-mail code itself is not checked here: verify() looks at the
 * pickup code and the key proof, and isAllowedEmail() just at the address.
 */
#include "bases/Auth/RecipientAuth.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bases/Http/AuthMixin.h"
#include "bases/Kernel/Errors.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

std::optional<std::string> joinValues(const std::vector<std::string>& values) {
    // An empty list becomes an absent value, not an empty text, so the payload getters can report
    // that there is nothing to publish.
    if (values.empty()) return std::nullopt;
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ",";
        out += v;
    }
    return out;
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Thrown rather than returned as empty text, so create() stops instead of building a share
    // that lacks one of its keys.
    if (!in) throw OSError("Cannot read public key file: " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw OSError("Cannot read public key file: " + path);
    return text.str();
}

} // namespace

std::string toString(RecipientAuthMode mode) {
    switch (mode) {
    case RecipientAuthMode::NONE:
        return "none";
    case RecipientAuthMode::PICKUP:
        return "pickup";
    case RecipientAuthMode::PUBKEY:
        return "pubkey";
    case RecipientAuthMode::PUBKEY_PICKUP:
        return "pubkey+pickup";
    case RecipientAuthMode::EMAIL:
        return "email";
    }
    return "none";
}

std::optional<RecipientAuthMode> parseRecipientAuthMode(std::string_view text) {
    // Compares with the output of toString, so both directions share one set of spellings. The
    // match is exact: "Pickup" or " pickup" is unknown. A new mode must be added to this list as
    // well as to the switch.
    for (auto m : {RecipientAuthMode::NONE, RecipientAuthMode::PICKUP, RecipientAuthMode::PUBKEY,
                   RecipientAuthMode::PUBKEY_PICKUP, RecipientAuthMode::EMAIL}) {
        if (toString(m) == text) return m;
    }
    return std::nullopt;
}

std::vector<std::string>
RecipientAuth::parseRecipientValues(const std::optional<std::string>& rawValue,
                                    const Normalizer& normalizer) {
    std::vector<std::string> out;
    if (!rawValue || rawValue->empty()) return out;
    std::string_view rest = *rawValue;
    while (true) {
        // For the last value comma is npos, and substr then takes all that remains.
        auto comma = rest.find(',');
        std::string_view part = trimView(rest.substr(0, comma));
        if (!part.empty()) {
            std::string value = normalizer ? normalizer(part) : std::string(part);
            if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end())
                out.push_back(std::move(value));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::string RecipientAuth::normalizeEmail(std::string_view email) {
    return asciiLower(trimView(email));
}

std::optional<std::string>
RecipientAuth::serializeRecipientValues(const std::vector<std::string>& values) {
    return joinValues(values);
}

std::string RecipientAuth::generatePickupCode() {
    // Rejection sampling keeps every code equally likely (no modulo bias).
    constexpr std::uint32_t LIMIT = 1000000;
    // The largest multiple of LIMIT that fits: 4294 * 1000000 = 4294000000. The 967296 values from
    // there upward are drawn again; keeping them would make the codes 000000 to 967295 slightly
    // more likely. An accepted 1000042 becomes "000042".
    constexpr std::uint32_t BOUND = (0xFFFFFFFFu / LIMIT) * LIMIT;
    while (true) {
        std::uint32_t value = 0;
        fillRandom(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
        if (value >= BOUND) continue;
        char text[16];
        std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % LIMIT));
        return text;
    }
}

Bytes RecipientAuth::generateChallenge() { return randomBytes(32); }

RecipientAuth RecipientAuth::create(const std::optional<std::string>& mode,
                                    const std::optional<std::string>& publicKeyPath,
                                    const std::optional<std::string>& pickupCode,
                                    const std::optional<std::string>& recipientEmail,
                                    const std::optional<std::string>& otpRequestUrl,
                                    const std::optional<std::string>& otpVerifyUrl) {
    RecipientAuth auth;
    auto parsed = mode ? parseRecipientAuthMode(*mode) : std::nullopt;
    // The default-built object has mode NONE, so isEnabled() is false and verify() returns true.
    if (!parsed) return auth;
    switch (*parsed) {
    case RecipientAuthMode::EMAIL:
        auth.mode = RecipientAuthMode::EMAIL;
        // Stored in the same normalised form that isAllowedEmail() gives the address it is asked
        // about; the comparison there is byte by byte and relies on it.
        auth.recipientEmails = parseRecipientValues(recipientEmail, normalizeEmail);
        auth.otpRequestUrl = otpRequestUrl;
        auth.otpVerifyUrl = otpVerifyUrl;
        break;
    case RecipientAuthMode::PUBKEY:
    case RecipientAuthMode::PUBKEY_PICKUP: {
        auth.mode = *parsed;
        CryptoInterface crypto;
        // If no path is given the three lists stay empty, and proofMatches() then refuses every
        // proof.
        for (const auto& path : parseRecipientValues(publicKeyPath)) {
            std::string pem = readTextFile(path);
            RSAPublicKey key = crypto.loadRSAPublicKeyFromPEM(pem);
            // Each key gets its own challenge, and the ciphertext is made before the challenge is
            // moved away. The three lists grow together, so entry i of the PEMs, challenges and
            // ciphertexts belongs to the same recipient.
            Bytes challenge = generateChallenge();
            Bytes sealed = crypto.encryptRSAOAEP(key, ByteView(challenge));
            auth.publicKeyPems.push_back(std::move(pem));
            auth.challenges.push_back(std::move(challenge));
            auth.challengeCiphertexts.push_back(std::move(sealed));
        }
        // A given code is kept in both key modes, but verify() compares it just in
        // "pubkey+pickup". A code is generated there alone, because plain "pubkey" asks for none.
        if (pickupCode && !pickupCode->empty())
            auth.pickupCode = pickupCode;
        else if (*parsed == RecipientAuthMode::PUBKEY_PICKUP)
            auth.pickupCode = generatePickupCode();
        break;
    }
    case RecipientAuthMode::PICKUP:
        auth.mode = RecipientAuthMode::PICKUP;
        // An empty code counts as not given, since codeMatches() would refuse an empty entry and
        // nobody could pass.
        auth.pickupCode = (pickupCode && !pickupCode->empty()) ? *pickupCode : generatePickupCode();
        break;
    case RecipientAuthMode::NONE:
        break;
    }
    return auth;
}

bool RecipientAuth::requiresPickup() const {
    return mode == RecipientAuthMode::PICKUP || mode == RecipientAuthMode::PUBKEY_PICKUP;
}

bool RecipientAuth::requiresPubkey() const {
    return mode == RecipientAuthMode::PUBKEY || mode == RecipientAuthMode::PUBKEY_PICKUP;
}

std::optional<std::string> RecipientAuth::getRecipientEmailPayload() const {
    return joinValues(recipientEmails);
}

std::optional<std::string> RecipientAuth::getPublicKeyPayload() const {
    return joinValues(publicKeyPems);
}

std::optional<std::string> RecipientAuth::getPrimaryRecipientEmail() const {
    if (recipientEmails.empty()) return std::nullopt;
    return recipientEmails.front();
}

std::vector<std::string> RecipientAuth::challengeCiphertextsBase64() const {
    std::vector<std::string> out;
    out.reserve(challengeCiphertexts.size());
    for (const auto& c : challengeCiphertexts)
        out.push_back(base64Encode(ByteView(c)));
    return out;
}

bool RecipientAuth::isAllowedEmail(std::string_view email) const {
    if (mode != RecipientAuthMode::EMAIL) return true;
    std::string wanted = normalizeEmail(email);
    // Text that is blank after trimming is refused before the list is consulted.
    if (wanted.empty()) return false;
    // The loop has no early exit, and |= evaluates its right side even when found is already true,
    // so the time taken does not tell which entry matched.
    bool found = false;
    for (const auto& allowed : recipientEmails)
        found |= constantTimeEqual(asBytes(wanted), asBytes(allowed));
    return found;
}

bool RecipientAuth::codeMatches(const std::optional<std::string>& code) const {
    // A missing stored code is a refusal, not a pass, even if the client sends something.
    if (!code || code->empty() || !pickupCode) return false;
    return constantTimeEqual(asBytes(*code), asBytes(*pickupCode));
}

bool RecipientAuth::proofMatches(const std::optional<std::string>& proof) const {
    if (!proof || proof->empty() || challenges.empty()) return false;
    std::string decoded;
    try {
        // The proof is the decrypted challenge in Base64; it is compared as raw bytes, so
        // differences in the Base64 spelling that the decoder accepts do not matter.
        decoded = auth_detail::decodeBase64Lenient(*proof);
    } catch (const std::exception&) {
        return false; // malformed Base64 is a failed proof, not an error
    }
    // Any one challenge is enough: a recipient holds one of the private keys and does not say
    // which. As in isAllowedEmail(), all entries are compared.
    bool found = false;
    for (const auto& challenge : challenges) {
        std::string_view expected(reinterpret_cast<const char*>(challenge.data()),
                                  challenge.size());
        found |= constantTimeEqual(asBytes(decoded), asBytes(expected));
    }
    return found;
}

bool RecipientAuth::verify(const std::optional<std::string>& code,
                           const std::optional<std::string>& proof) const {
    if (!isEnabled()) return true;
    bool ok = true;
    // The match call stands left of "&& ok" so that it runs whatever the earlier result was.
    // Written the other way round, a wrong code would skip the proof check and the reply time
    // would show which part failed.
    if (requiresPickup()) ok = codeMatches(code) && ok;
    if (requiresPubkey()) ok = proofMatches(proof) && ok;
    return ok;
}

bool RecipientAuth::verifyCode(const std::optional<std::string>& code) const {
    // A part the mode does not require passes, so the result means "nothing wrong with the code",
    // not "a code was shown".
    if (!requiresPickup()) return true;
    return codeMatches(code);
}

bool RecipientAuth::verifyProof(const std::optional<std::string>& proof) const {
    if (!requiresPubkey()) return true;
    return proofMatches(proof);
}

} // namespace pwk
