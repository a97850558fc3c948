// The recipient checks' own rules: value lists, modes, codes and key proofs.

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "bases/Auth/RecipientAuth.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// The private half stays in memory for making proofs, while the public half is a file, because
// RecipientAuth::create takes paths and not key texts.
struct KeyFiles {
    std::string privatePem;
    std::string publicPath;
};

// Registers the crypto backends before it uses CryptoInterface, so tests that start with this
// helper need no setup of their own. The name must differ for each key in one directory, as it
// becomes the file name.
KeyFiles makeKey(const TempDir& dir, const std::string& name) {
    registerCryptoBackends();
    CryptoInterface crypto;
    auto pair = crypto.generateRSAKeyPair(2048);
    return {crypto.serializeRSAPrivateKeyPKCS8(pair.privateKey),
            dir.write(name + ".pwkpub", crypto.serializeRSAPublicKey(pair.publicKey))};
}

// Does the recipient's part: opens the sealed challenge with the private key and returns the plain
// bytes in Base64, the form verifyProof expects. It throws when the key does not fit the
// ciphertext.
std::string proofFor(const KeyFiles& key, const Bytes& ciphertext) {
    CryptoInterface crypto;
    Bytes challenge = crypto.decryptRSAOAEP(key.privatePem, ByteView(ciphertext));
    return base64Encode(ByteView(challenge));
}

TEST(RecipientAuthValues, ParseRecipientValues) {
    struct Case {
        std::optional<std::string> raw;
        bool emails;
        std::vector<std::string> want;
    };
    // Values are trimmed, empty ones dropped, and repeats removed with the first position kept:
    // the five pieces of the fourth case leave three. E-mail addresses are put in lower case
    // before repeats are looked for, so the two spellings of Bob's address become one entry.
    const std::vector<Case> cases = {
        {std::nullopt, false, {}},
        {"", false, {}},
        {" , ,", false, {}},
        {"a.pwkpub, b.pwkpub ,a.pwkpub,,c", false, {"a.pwkpub", "b.pwkpub", "c"}},
        {" Bob@Example.com ,alice@x.org, bob@example.COM",
         true,
         {"bob@example.com", "alice@x.org"}},
    };
    for (const auto& c : cases) {
        auto got = c.emails
                       ? RecipientAuth::parseRecipientValues(c.raw, RecipientAuth::normalizeEmail)
                       : RecipientAuth::parseRecipientValues(c.raw);
        EXPECT_EQ(got, c.want) << c.raw.value_or("<absent>");
    }
    EXPECT_EQ(RecipientAuth::normalizeEmail("  A.B@Example.ORG \t"), "a.b@example.org");
    // An empty list becomes an absent value and not an empty text; parsing turns both back into an
    // empty list.
    EXPECT_EQ(RecipientAuth::serializeRecipientValues({}), std::nullopt);
    EXPECT_EQ(RecipientAuth::serializeRecipientValues({"a", "b"}), "a,b");
}

TEST(RecipientAuthValues, ModeTexts) {
    // Each mode must survive the way to text and back, so a new mode needs its text in both
    // functions and a place in this list.
    for (auto m : {RecipientAuthMode::NONE, RecipientAuthMode::PICKUP, RecipientAuthMode::PUBKEY,
                   RecipientAuthMode::PUBKEY_PICKUP, RecipientAuthMode::EMAIL})
        EXPECT_EQ(parseRecipientAuthMode(toString(m)), m);
    EXPECT_EQ(toString(RecipientAuthMode::PUBKEY_PICKUP), "pubkey+pickup");
    // Mode texts are case-sensitive, and an unknown one gives no mode. In create that means
    // disabled checks, just as for an absent mode, even when a code is passed along.
    EXPECT_EQ(parseRecipientAuthMode("PICKUP"), std::nullopt);
    EXPECT_FALSE(RecipientAuth::create(std::nullopt).isEnabled());
    EXPECT_FALSE(RecipientAuth::create("bogus", std::nullopt, "123456").isEnabled());
}

TEST(RecipientAuthCodes, GeneratedCodesAreSixDigitsWithLeadingZerosKept) {
    const std::regex sixDigits("^[0-9]{6}$");
    std::set<std::string> seen;
    bool leadingZero = false;
    for (int i = 0; i < 3000; ++i) {
        std::string code = RecipientAuth::generatePickupCode();
        ASSERT_TRUE(std::regex_match(code, sixDigits)) << code;
        leadingZero |= code[0] == '0';
        seen.insert(code);
    }
    // A tenth of all codes begin with 0; 3000 draws without one would mean they get dropped.
    EXPECT_TRUE(leadingZero);
    // Some repeats are expected: 3000 draws from a million codes give about 3000 * 3000 / 2 /
    // 1000000, or 4.5, equal pairs. The bound of 2900 leaves ample room and still catches a
    // generator with a small range.
    EXPECT_GT(seen.size(), 2900u);
    EXPECT_EQ(RecipientAuth::generateChallenge().size(), 32u);
    EXPECT_NE(RecipientAuth::generateChallenge(), RecipientAuth::generateChallenge());
}

TEST(RecipientAuthCodes, PickupMode) {
    auto given = RecipientAuth::create("pickup", std::nullopt, "004217");
    EXPECT_EQ(given.mode, RecipientAuthMode::PICKUP);
    EXPECT_TRUE(given.verifyCode("004217"));
    EXPECT_TRUE(given.verify("004217", std::nullopt));
    // Codes are compared as text and in full. Dropping the zeros, adding a digit or putting a
    // space in front makes the code wrong, although some of these would be equal as numbers.
    for (const char* wrong : {"", "4217", "004218", "0042170", " 004217"})
        EXPECT_FALSE(given.verify(std::string(wrong), std::nullopt)) << wrong;
    EXPECT_FALSE(given.verify(std::nullopt, std::nullopt));
    EXPECT_TRUE(given.verifyProof(std::nullopt)); // no proof asked in this mode

    // When no code is given, create draws one itself, and it can be read from the object to be
    // shown to the sender.
    auto generated = RecipientAuth::create("pickup");
    ASSERT_TRUE(generated.pickupCode);
    EXPECT_EQ(generated.pickupCode->size(), 6u);
    EXPECT_TRUE(generated.verify(*generated.pickupCode, std::nullopt));
}

TEST(RecipientAuthKeys, OneChallengePerDistinctKeyAndProofsFromEachKey) {
    TempDir dir;
    auto alice = makeKey(dir, "alice");
    auto bob = makeKey(dir, "bob");
    auto mallory = makeKey(dir, "mallory");
    // Alice's path is listed twice, the second time after a space, so the three entries must
    // shrink to two keys.
    auto auth = RecipientAuth::create("pubkey", alice.publicPath + "," + bob.publicPath + ", " +
                                                    alice.publicPath);
    // The lists run in parallel, in the order of the paths: index 0 is Alice's and index 1 is
    // Bob's. The proofs below depend on that order.
    ASSERT_EQ(auth.challenges.size(), 2u);
    ASSERT_EQ(auth.challengeCiphertexts.size(), 2u);
    ASSERT_EQ(auth.publicKeyPems.size(), 2u);
    EXPECT_EQ(auth.challengeCiphertextsBase64().size(), 2u);
    EXPECT_FALSE(auth.pickupCode);
    EXPECT_TRUE(auth.getPublicKeyPayload()->find(",") != std::string::npos);

    std::string aliceProof = proofFor(alice, auth.challengeCiphertexts[0]);
    std::string bobProof = proofFor(bob, auth.challengeCiphertexts[1]);
    // A proof for one challenge is enough; the recipients do not all have to answer.
    EXPECT_TRUE(auth.verifyProof(aliceProof));
    EXPECT_TRUE(auth.verify(std::nullopt, bobProof));
    // Mallory cannot open either challenge.
    CryptoInterface crypto;
    EXPECT_ANY_THROW(
        crypto.decryptRSAOAEP(mallory.privatePem, ByteView(auth.challengeCiphertexts[0])));
    // The right length and valid Base64, but equal to neither challenge.
    EXPECT_FALSE(auth.verifyProof(base64Encode(ByteView(RecipientAuth::generateChallenge()))));

    // Decoded leniently: characters outside the alphabet are skipped, bad padding fails.
    std::string spaced = aliceProof.substr(0, 10) + " \n" + aliceProof.substr(10);
    EXPECT_TRUE(auth.verifyProof(spaced));
    std::string unpadded = aliceProof;
    // 32 bytes take 44 characters, the last of them "=". Without it 43 remain, which is no
    // multiple of four.
    while (!unpadded.empty() && unpadded.back() == '=')
        unpadded.pop_back();
    EXPECT_FALSE(auth.verifyProof(unpadded));
    EXPECT_FALSE(auth.verifyProof(std::string("")));
    // 20 characters are well-formed Base64 for 15 bytes, so this fails on the content and not on
    // the decoding.
    EXPECT_FALSE(auth.verifyProof(aliceProof.substr(0, 20)));
}

TEST(RecipientAuthKeys, PubkeyModesAndThePickupCode) {
    TempDir dir;
    auto alice = makeKey(dir, "alice");
    auto both = RecipientAuth::create("pubkey+pickup", alice.publicPath);
    ASSERT_TRUE(both.pickupCode);
    std::string proof = proofFor(alice, both.challengeCiphertexts[0]);
    // In the combined mode verify needs both parts: the code alone, the proof alone and a wrong
    // code with a good proof are all refused.
    EXPECT_FALSE(both.verify(*both.pickupCode, std::nullopt));
    EXPECT_FALSE(both.verify(std::nullopt, proof));
    // The real code is random, so the wrong one is chosen against it: 999999, or 000000 in the
    // rare case that 999999 was drawn.
    EXPECT_FALSE(both.verify("999999" == *both.pickupCode ? "000000" : "999999", proof));
    EXPECT_TRUE(both.verify(*both.pickupCode, proof));
    EXPECT_TRUE(both.verifyCode(*both.pickupCode));
    EXPECT_TRUE(both.verifyProof(proof));

    // "pubkey" keeps a given code but never asks for it.
    auto keyOnly = RecipientAuth::create("pubkey", alice.publicPath, "123456");
    EXPECT_EQ(keyOnly.pickupCode, "123456");
    EXPECT_FALSE(keyOnly.requiresPickup());
    std::string keyProof = proofFor(alice, keyOnly.challengeCiphertexts[0]);
    EXPECT_TRUE(keyOnly.verify(std::nullopt, keyProof));
    // A check that the mode does not ask for passes for whatever is given, as verifyProof does in
    // pickup mode. The stored 123456 plays no part.
    EXPECT_TRUE(keyOnly.verifyCode("000000"));
}

// Reads in binary mode so that the decrypted bytes arrive unchanged. A file that cannot be opened
// gives an empty string, which the caller's size check then reports.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keys made by the openssl tool work, and its OAEP decryption (SHA-256, MGF1 with SHA-256)
// opens our challenges.
TEST(RecipientAuthKeys, InteroperatesWithTheOpensslTool) {
    TempDir dir;
    // The empty files only reserve paths in the temporary directory; the tool overwrites them.
    std::string key = dir.write("r.pwkkey", "");
    std::string pub = dir.write("r.pwkpub", "");
    std::string gen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key +
                      "' 2>/dev/null && openssl pkey -in '" + key + "' -pubout -out '" + pub + "'";
    // A missing openssl program also gives a result other than zero, so the test then fails and is
    // not skipped.
    ASSERT_EQ(std::system(gen.c_str()), 0);
    registerCryptoBackends();
    auto auth = RecipientAuth::create("pubkey", pub);
    ASSERT_EQ(auth.challengeCiphertexts.size(), 1u);
    const Bytes& sealed = auth.challengeCiphertexts[0];
    std::string ct = dir.write("c.bin", std::string(sealed.begin(), sealed.end()));
    std::string pt = dir.write("p.bin", "");
    // The tool's OAEP uses SHA-1 unless told otherwise, so the digest has to be named to match the
    // one used for sealing.
    std::string dec = "openssl pkeyutl -decrypt -inkey '" + key +
                      "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256"
                      " -pkeyopt rsa_mgf1_md:sha256 -in '" +
                      ct + "' -out '" + pt + "'";
    ASSERT_EQ(std::system(dec.c_str()), 0);
    std::string plain = readAll(pt);
    EXPECT_EQ(plain.size(), 32u);
    EXPECT_TRUE(auth.verifyProof(base64Encode(plain)));
}

TEST(RecipientAuthKeys, UnreadableOrNonRsaKeyFilesFailCreate) {
    TempDir dir;
    registerCryptoBackends();
    CryptoInterface crypto;
    // An EC public key as PEM: a valid key file, but not an RSA one.
    std::string der = crypto.generateKeyPair().publicKeyB64;
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    // PEM wraps its Base64 at 64 characters a line; substr shortens the last piece by itself.
    for (std::size_t i = 0; i < der.size(); i += 64)
        pem += der.substr(i, 64) + "\n";
    pem += "-----END PUBLIC KEY-----\n";
    std::string ecPath = dir.write("ec.pwkpub", pem);
    std::string junkPath = dir.write("junk.pwkpub", "not a key");
    // One unusable key stops create altogether, so a share does not start with a recipient
    // silently left out.
    EXPECT_ANY_THROW(RecipientAuth::create("pubkey", ecPath));
    EXPECT_ANY_THROW(RecipientAuth::create("pubkey", junkPath));
    // Adding a suffix to the path of a file just written gives a name that does not exist in a
    // directory that does.
    EXPECT_ANY_THROW(RecipientAuth::create("pubkey+pickup", dir.write("x", "") + ".missing"));
}

TEST(RecipientAuthEmail, AllowedAddresses) {
    // After the mode come the key paths, the pickup code, the addresses and then the addresses of
    // the request and verify services.
    auto auth = RecipientAuth::create("email", std::nullopt, std::nullopt,
                                      "Alice@Example.com, bob@x.org", "http://r", "http://v");
    EXPECT_EQ(auth.recipientEmails, (std::vector<std::string>{"alice@example.com", "bob@x.org"}));
    EXPECT_TRUE(auth.hasMultipleRecipientEmails());
    EXPECT_EQ(auth.getPrimaryRecipientEmail(), "alice@example.com");
    EXPECT_EQ(auth.getRecipientEmailPayload(), "alice@example.com,bob@x.org");
    // The asked address is normalised like the stored ones, so case and outer spaces do not
    // matter. A blank one is refused.
    EXPECT_TRUE(auth.isAllowedEmail("  ALICE@example.COM "));
    EXPECT_FALSE(auth.isAllowedEmail("carol@x.org"));
    EXPECT_FALSE(auth.isAllowedEmail("   "));
    EXPECT_EQ(auth.otpVerifyUrl, "http://v");
    // Outside the e-mail mode there is no list to hold an address against, so any address is
    // allowed.
    EXPECT_TRUE(RecipientAuth::create("pickup").isAllowedEmail("anyone@x"));
}

} // namespace
} // namespace pwk
