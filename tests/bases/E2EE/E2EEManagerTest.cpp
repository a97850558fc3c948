/*
 * Checks the server side of the key exchange: what E2EEManager hands to a client can be unwrapped
 * with that client's RSA key, and it opens what the manager encrypts. The main test follows the
 * key from handleInit through unwrapping and the commitment check to a decrypted chunk, with the
 * openssl command line as a second opinion. The other tests cover separate keys per manager,
 * unknown sizes and public keys that must be refused. The openssl program has to be available to
 * the shell that runs the commands.
 */
#include <gtest/gtest.h>

#include "bases/E2EE/E2EEFormat.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/E2EE/HTTPStreamDecryptor.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"
#include "bases/crypto/ProcessHelper.h"

namespace pwk {
namespace {

class E2EEManagerTest : public ::testing::Test {
protected:
    // Registered once before the first fixture exists, because each fixture constructs a
    // CryptoInterface.
    static void SetUpTestSuite() { registerCryptoBackends(); }
    CryptoInterface crypto;
};

// Two clients ask for the same share with different RSA keys. The wrapped values differ while the
// content key inside is the same.
TEST_F(E2EEManagerTest, KeyExchangeUnwrapsToOneKeyWithAValidCommitment) {
    E2EEManager manager(262144);
    RSAKeyPair first = crypto.generateRSAKeyPair(), second = crypto.generateRSAKeyPair();
    Dict a = manager.handleInit(crypto.serializeRSAPublicKey(first.publicKey), "名.bin", 300000);
    Dict b = manager.handleInit(crypto.serializeRSAPublicKey(second.publicKey), "名.bin", 300000);
    std::vector<std::string> keys;
    for (const auto& item : a)
        keys.push_back(item.first);
    // The comparison includes the order, so the reply has to keep its fields in this sequence.
    EXPECT_EQ(keys, (std::vector<std::string>{"wrappedContentKey", "nonceBase", "filename",
                                              "filesize", "chunkSize", "commitment"}));
    EXPECT_EQ(a.at("filename").asString(), "名.bin");
    EXPECT_EQ(a.at("filesize").asInt(), 300000);
    EXPECT_EQ(a.at("chunkSize").asInt(), 262144);
    EXPECT_NE(a.at("wrappedContentKey"), b.at("wrappedContentKey"));

    // Key and nonce base are both wrapped with RSA-OAEP and then base64 encoded. The commitment is
    // only encoded, so it is read without the private key.
    Bytes keyA =
        crypto.decryptRSAOAEP(first.privateKey, base64Decode(a.at("wrappedContentKey").asString()));
    Bytes keyB = crypto.decryptRSAOAEP(second.privateKey,
                                       base64Decode(b.at("wrappedContentKey").asString()));
    Bytes nonceBase =
        crypto.decryptRSAOAEP(first.privateKey, base64Decode(a.at("nonceBase").asString()));
    EXPECT_EQ(keyA, keyB);
    // Fatal checks, because the decryption further down needs a key of 32 bytes and a nonce base
    // of 12.
    ASSERT_EQ(keyA.size(), 32u);
    ASSERT_EQ(nonceBase.size(), 12u);
    Bytes commitment = base64Decode(a.at("commitment").asString());
    EXPECT_TRUE(verifyCommitment(keyA, commitment, 262144, 300000, "名.bin", crypto));
    // A manifest with another size makes the client refuse the key.
    EXPECT_FALSE(verifyCommitment(keyA, commitment, 262144, 300001, "名.bin", crypto));

    // The outside tool unwraps it the same way.
    testing::ScratchDir dir;
    dir.write("priv.pem", crypto.serializeRSAPrivateKeyPKCS8(first.privateKey));
    dir.write("wrapped", base64Decode(a.at("wrappedContentKey").asString()));
    // Both the OAEP hash and the MGF1 hash are named. If either differed from the one used for
    // wrapping, the padding check would fail.
    auto r = dir.run(
        "openssl pkeyutl -decrypt -inkey priv.pem -in wrapped -pkeyopt rsa_padding_mode:oaep "
        "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -out key.bin");
    // Stops here on failure, since key.bin could not be compared.
    ASSERT_EQ(r.exitCode, 0) << dir.stderrText();
    EXPECT_EQ(dir.readBytes("key.bin"), keyA);

    // What the share encrypts opens with the unwrapped key and nonce base.
    auto context = manager.getContext("名.bin", 300000);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->contentKey, keyA);
    EXPECT_EQ(context->nonceBase, nonceBase);
    StreamEncryptor enc = manager.createEncryptor("名.bin", 300000);
    Bytes plain = randomBytes(1000);
    Bytes ct = enc.encryptChunk(plain);
    HTTPStreamDecryptor dec(
        keyA, nonceBase, "名.bin", 300000, 262144,
        [&](std::uint64_t s, std::size_t n) { return manager.getTags("global", s, n); });
    // 1000 bytes are less than one chunk of 262144, so they stay buffered and flush decrypts them
    // as chunk 0.
    dec.processChunk(ct);
    EXPECT_EQ(dec.flush(), plain);
    EXPECT_EQ(manager.getTags().size(), 1u);
}

// Two managers must not share key material even for the same name. An absent size is stored as
// UNKNOWN_FILE_SIZE and goes out as -1 in the init reply.
TEST_F(E2EEManagerTest, EveryShareHasItsOwnKeyAndSizesAreNormalised) {
    E2EEManager one, two;
    auto a = one.getContext("x", std::nullopt), b = two.getContext("x", std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->contentKey, b->contentKey);
    EXPECT_NE(a->nonceBase, b->nonceBase);
    EXPECT_EQ(a->filesize, UNKNOWN_FILE_SIZE);
    EXPECT_EQ(a->chunkSize, E2EE_DEFAULT_CHUNK_SIZE);
    RSAKeyPair client = crypto.generateRSAKeyPair();
    Dict reply = one.handleInit(crypto.serializeRSAPublicKey(client.publicKey), "x", std::nullopt);
    EXPECT_EQ(reply.at("filesize").asInt(), -1);
}

// Covers text that is no key at all and a well-formed public key of another type, which cannot be
// used for RSA-OAEP.
TEST_F(E2EEManagerTest, MalformedOrNonRSAKeysAreRefused) {
    E2EEManager manager;
    EXPECT_THROW(manager.handleInit("not a key", "x", 1), ValueError);
    testing::ScratchDir dir;
    auto r = dir.run("openssl ecparam -name secp384r1 -genkey -noout | openssl pkey -pubout");
    // Without this check a failed command could leave empty output, and the refusal below would
    // pass for the wrong reason.
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_THROW(manager.handleInit(r.out, "x", 1), ValueError);
}

} // namespace
} // namespace pwk
