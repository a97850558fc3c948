/*
 * Checks how a session token is split and its claims read, and when the endorsement key may be
 * replaced through the environment. Tokens are built by tokenOf, then given to decodeSessionToken
 * or to sessionTokenClaim, and failures are compared by their exact text. The key test sets both
 * variables for each row and calls endorsementPublicKey afresh.
 */
#include <gtest/gtest.h>

#include "addons/auth/EndorsementKey.h"
#include "addons/auth/SessionToken.h"
#include "bases/crypto/Base64.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

// Joins the claims and a block of filler bytes, then encodes both as one part, as v3.public tokens
// do; the signature there is 96 bytes. The filler is no real signature, so these tests cover form
// and claims, not verification.
std::string tokenOf(const std::string& claims, std::size_t signatureBytes = 96) {
    std::string payload = claims + std::string(signatureBytes, '\x07');
    return "v3.public." + base64UrlEncodeNoPad(asBytes(payload));
}

TEST(SessionToken, DecodesOnlyWellFormedTokens) {
    const std::string format = "[ERROR] Invalid PASETO v3 public token format";
    const std::string shortText = "[ERROR] Payload too short, invalid v3.public token";
    const std::string good = tokenOf(R"({"email":"a@b.test","nonce":"n1","deviceId":"d"})");
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::string error; // empty: decodes
    };
    // substr(2) drops "v3" and substr(9) drops "v3.public", so those rows change the header and
    // keep the payload. A payload of 96 bytes is all signature and too short; 97 leaves one byte
    // of claims, "{", which decodes although it is no JSON.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, "[ERROR] No token provided"},
        {"empty", "", "[ERROR] No token provided"},
        {"good", good, ""},
        {"four parts", good + ".Zm9vdGVy", format},
        {"two parts", "v3.public", format},
        {"other version", "v4" + good.substr(2), format},
        {"local purpose", "v3.local" + good.substr(9), format},
        {"not base64url", "v3.public.a+b/c", format},
        {"96 bytes", tokenOf("", 96), shortText},
        {"97 bytes", tokenOf("{", 96), ""},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_NO_THROW(decodeSessionToken(c.token)) << c.name;
            continue;
        }
        try {
            decodeSessionToken(c.token);
            // Reached when nothing was thrown; it records the failure and lets the remaining rows
            // run.
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
    }
    Dict claims = decodeSessionToken(good);
    EXPECT_EQ(claims.at("nonce"), Value("n1"));
    // Claims that are no object (or no JSON) come back empty.
    EXPECT_TRUE(decodeSessionToken(tokenOf("[1,2]")).empty());
    EXPECT_TRUE(decodeSessionToken(tokenOf("{")).empty());

    EXPECT_EQ(sessionTokenClaim(good, "nonce"), "n1");
    // An empty string, a number and a missing claim all end in the same error, which names the
    // claim asked for.
    for (const std::string claims : {R"({"nonce":""})", R"({"nonce":5})", R"({})"}) {
        try {
            sessionTokenClaim(tokenOf(claims), "nonce");
            ADD_FAILURE() << claims;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "[ERROR] No nonce found in token claims") << claims;
        }
    }
}

TEST(EndorsementKey, OverrideOnlyForATestService) {
    const std::string builtIn = ENDORSEMENT_PUBLIC_KEY_B64;
    EXPECT_EQ(builtIn.size(), 160u);
    // 160 characters in groups of four give 40 times 3, or 120 bytes, so the key needs no padding.
    EXPECT_EQ(base64Decode(builtIn).size(), 120u);
    struct Case {
        std::optional<std::string> fileshareTest, override;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "OTHER", builtIn},
                                           {"", "OTHER", builtIn},
                                           {"True", "OTHER", "OTHER"},
                                           {"http://127.0.0.1:9", "OTHER", "OTHER"},
                                           {"True", std::nullopt, builtIn},
                                           {"True", "", builtIn},
                                           // A service off this machine never gets its own key.
                                           {"https://service.example", "OTHER", builtIn},
                                           {"http://127.0.0.1.example:9", "OTHER", builtIn},
                                           {"http://127.0.0.1@service.example/", "OTHER", builtIn},
                                           {"http://[::1]:9", "OTHER", "OTHER"},
                                           {"localhost", "OTHER", builtIn}}) {
        test::ScopedEnv env({{"FILESHARE_TEST", c.fileshareTest},
                             {"ENDORSEMENT_PUBLIC_KEY_B64", c.override}});
        EXPECT_EQ(endorsementPublicKey(), c.expected)
            << c.fileshareTest.value_or("(unset)") << " / " << c.override.value_or("(unset)");
    }
}

} // namespace
} // namespace pwk
