/*
 * Checks the nonce, associated data, key commitment, encryption and framing code against one JSON
 * file of fixed vectors. The fixture loads that file afresh for each test and rebuilds the
 * plaintext from a formula, so the stored hashes hold as long as the formula does. The stream
 * encryptors count chunk indexes themselves, so tests that feed them several chunks must go in
 * order from chunk 0. The last test hands the same JSON to Python and Node scripts, so that the
 * C++ code is not the sole judge of the vectors.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "bases/Checksum/Blake2.h"
#include "bases/E2EE/E2EEFramer.h"
#include "bases/E2EE/HTTPStreamDecryptor.h"
#include "bases/E2EE/StreamEncryptor.h"
#include "bases/E2EE/WebRTCStreamHandler.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/ProcessHelper.h"

namespace pwk {
namespace {

using json = nlohmann::json;

const std::string VECTORS = std::string(PWK_FIXTURES_DIR) + "/e2ee/vectors.json";

class E2EEVectorsTest : public ::testing::Test {
protected:
    // Runs once before the first fixture object is built, so the backends are registered by the
    // time the crypto member is constructed.
    static void SetUpTestSuite() { registerCryptoBackends(); }
    // A failed ASSERT here keeps the test body from running, so no test works on an empty key or
    // content when the vector file cannot be opened.
    void SetUp() override {
        std::ifstream f(VECTORS);
        ASSERT_TRUE(f) << VECTORS;
        v = json::parse(f);
        const json& in = v["inputs"];
        key = hexDecode(in["key"].get<std::string>());
        nonceBase = hexDecode(in["nonceBase"].get<std::string>());
        chunkSize = in["chunkSize"];
        filename = in["filename"];
        filesize = in["filesize"];
        content.resize(static_cast<std::size_t>(filesize));
        // The bytes run from 0 to 250 and start again, so index 251 holds 0 and index 65536 would
        // hold 25: the pattern does not line up with power-of-two chunk sizes. The stored
        // plaintext hash depends on exactly this sequence.
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = std::uint8_t(i % 251);
    }

    json v;
    Bytes key, nonceBase, content;
    std::size_t chunkSize = 0;
    std::string filename;
    std::int64_t filesize = 0;
    CryptoInterface crypto;
};

TEST_F(E2EEVectorsTest, ConstantsAreTheFilesConstants) {
    const json& c = v["inputs"]["commitmentConstants"];
    EXPECT_EQ(c["salt"], std::string(COMMITMENT_SALT));
    EXPECT_EQ(c["info"], std::string(COMMITMENT_INFO));
    EXPECT_EQ(c["prefix"], std::string(COMMITMENT_PREFIX));
    EXPECT_EQ(c["streamNonceLabel"], std::string(STREAM_NONCE_LABEL));
    EXPECT_EQ(COMMITMENT_SALT.size(), 11u);
    EXPECT_EQ(COMMITMENT_INFO.size(), 17u);
    EXPECT_EQ(COMMITMENT_PREFIX.size(), 17u);
}

TEST_F(E2EEVectorsTest, NoncesAndAssociatedData) {
    for (const json& n : v["nonces"]) {
        E2EENonce nonce = buildNonce(streamNoncePrefix(nonceBase, n["streamId"].get<std::string>()),
                                     n["chunkIndex"]);
        EXPECT_EQ(hexEncode(nonce), n["nonce"]) << n.dump();
    }
    // The nonce is the 8-byte base followed by the chunk index as 4 big-endian bytes, so index 1
    // ends in 00000001. The next check skips 16 hex digits, which are those 8 bytes, to look at
    // the largest index that fits.
    EXPECT_EQ(hexEncode(buildNonce(nonceBase, 1)), "a0a1a2a3a4a5a6a700000001");
    EXPECT_EQ(hexEncode(buildNonce(nonceBase, 0xFFFFFFFFull)).substr(16), "ffffffff");
    // 2^32 is the first index that needs a fifth byte. Cut to 4 bytes it would become 0 and repeat
    // the nonce of chunk 0 under the same key, so it has to throw. buildAAD must refuse it in both
    // its forms.
    std::uint64_t refused = v["refusedChunkIndex"];
    EXPECT_EQ(refused, 1ull << 32);
    EXPECT_THROW(buildNonce(nonceBase, refused), ValueError);
    EXPECT_THROW(buildAAD(filename, filesize, refused, true), ValueError);
    EXPECT_THROW(buildAAD(filename, filesize, refused, false), ValueError);

    for (const json& a : v["aad"]) {
        EXPECT_EQ(hexEncode(buildAAD(a["filename"].get<std::string>(), a["filesize"],
                                     a["chunkIndex"], a["packed"])),
                  a["aad"])
            << a.dump();
    }
    Bytes text = buildAAD("a.bin", 300000, 1, false);
    EXPECT_EQ(std::string(text.begin(), text.end()), "a.bin|300000|1");
}

TEST_F(E2EEVectorsTest, KeyCommitment) {
    EXPECT_EQ(hexEncode(crypto.deriveKey(key, 32, asBytes(COMMITMENT_INFO),
                                         ByteView(asBytes(COMMITMENT_SALT)))),
              v["commitmentKey"]);
    // The refusals below pair this first entry's commitment with the fixture's own name, size and
    // chunk size. The entry has to describe those same inputs, or a refusal would no longer be due
    // to the one value that was changed.
    const json& base = v["commitments"][0];
    Bytes good = hexDecode(base["commitment"].get<std::string>());
    for (const json& c : v["commitments"]) {
        Bytes got = buildCommitment(key, c["chunkSize"], c["filesize"],
                                    c["filename"].get<std::string>(), crypto);
        EXPECT_EQ(hexEncode(got), c["commitment"]) << c.dump();
        EXPECT_TRUE(verifyCommitment(key, got, c["chunkSize"], c["filesize"],
                                     c["filename"].get<std::string>(), crypto));
    }
    // A changed name, size or chunk size, a substituted key or a damaged commitment: refused.
    EXPECT_FALSE(verifyCommitment(key, good, chunkSize, filesize, "a.bim", crypto));
    EXPECT_FALSE(verifyCommitment(key, good, chunkSize, filesize + 1, filename, crypto));
    EXPECT_FALSE(verifyCommitment(key, good, chunkSize + 1, filesize, filename, crypto));
    Bytes otherKey = key;
    otherKey[31] ^= 1;
    EXPECT_FALSE(verifyCommitment(otherKey, good, chunkSize, filesize, filename, crypto));
    Bytes damaged = good;
    damaged[0] ^= 0x80;
    EXPECT_FALSE(verifyCommitment(key, damaged, chunkSize, filesize, filename, crypto));
    // The 31 bytes that are left all match, yet the commitment must be refused: the length counts
    // as well as the content.
    EXPECT_FALSE(
        verifyCommitment(key, ByteView(good).first(31), chunkSize, filesize, filename, crypto));
}

TEST_F(E2EEVectorsTest, HTTPChunksTagsAndChecksums) {
    auto store = std::make_shared<EncryptionMetaStorage>();
    StreamEncryptor enc(key, nonceBase, filename, filesize, store);
    Blake2bHasher cipherHash;
    const json& chunks = v["httpChunks"];
    ASSERT_EQ(chunks.size(), 2u); // one chunk and 37856 bytes more
    for (const json& c : chunks) {
        std::size_t k = c["chunkIndex"];
        ByteView plain = ByteView(content).subspan(
            k * chunkSize, std::min(chunkSize, content.size() - k * chunkSize));
        Bytes ct = enc.encryptChunk(plain);
        ASSERT_EQ(ct.size(), c["length"].get<std::size_t>());
        EXPECT_EQ(hexEncode(ByteView(ct).first(8)), c["ciphertextHead"]);
        EXPECT_EQ(blake2bHex(ct), c["ciphertextBlake2b"]);
        EXPECT_EQ(hexEncode(enc.lastTag()), c["tag"]);
        cipherHash.update(ct);
    }
    EXPECT_EQ(cipherHash.hexDigest(), v["blake2b"]["httpCiphertext"]);
    EXPECT_EQ(blake2bHex(content), v["blake2b"]["plaintext"]);
    // The encryptor also put each tag into the store, under the global stream ID. The store holds
    // base64 and the vectors hold hex, hence the conversion before comparing.
    std::vector<TagEntry> tags = store->load(GLOBAL_STREAM_ID);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(hexEncode(base64Decode(tags[1].tag)), chunks[1]["tag"]);
}

TEST_F(E2EEVectorsTest, WebRTCFrames) {
    WebRTCStreamEncryptor enc(key, nonceBase, filename, filesize, chunkSize);
    Bytes all;
    for (const json& f : v["frameHeaders"]) {
        std::size_t k = f["chunkIndex"];
        Bytes frame = enc.processChunk(ByteView(content).subspan(
            k * chunkSize, std::min(chunkSize, content.size() - k * chunkSize)));
        // The first 31 bytes of a frame are its header. The size check after the loop allows 31
        // bytes for each of two frames, so a frame may add nothing else to its chunk.
        EXPECT_EQ(hexEncode(ByteView(frame).first(31)), f["header"]);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(all.size(), v["blake2b"]["framesSize"].get<std::size_t>());
    EXPECT_EQ(all.size(), content.size() + 2 * 31);
    EXPECT_EQ(blake2bHex(all), v["blake2b"]["frames"]);
}

TEST_F(E2EEVectorsTest, SmallVectors) {
    for (const json& s : v["small"]) {
        Bytes k = hexDecode(s["key"].get<std::string>());
        Bytes nb = hexDecode(s["nonceBase"].get<std::string>());
        Bytes plain = hexDecode(s["plaintext"].get<std::string>());
        std::string name = s["filename"];
        std::int64_t size = s["filesize"];
        std::uint64_t index = s["chunkIndex"];
        // Packed cases keep the tag apart from the ciphertext and give the encryptor its starting
        // index in the constructor; the others carry everything in one frame and pass the index to
        // packFrame. Decryption starts from the stored vector, not from our own output, so the two
        // directions are checked separately.
        if (s["packed"]) {
            std::string stream = s.value("streamId", std::string(GLOBAL_STREAM_ID));
            StreamEncryptor enc(k, nb, name, size, nullptr, index, false, stream);
            EXPECT_EQ(hexEncode(enc.encryptChunk(plain)), s["ciphertext"]) << s.dump();
            EXPECT_EQ(hexEncode(enc.lastTag()), s["tag"]) << s.dump();
            StreamDecryptor dec(k, nb, name, size, stream);
            EXPECT_EQ(dec.decryptChunk(index, hexDecode(s["ciphertext"].get<std::string>()),
                                       hexDecode(s["tag"].get<std::string>())),
                      plain);
        } else {
            E2EEFramer framer(k, nb, 1 << 20, name, size);
            EXPECT_EQ(hexEncode(framer.packFrame(index, plain)), s["frame"]) << s.dump();
            E2EEUnframer unframer(k, nb, name, size);
            auto [got, text] = unframer.unpackFrame(hexDecode(s["frame"].get<std::string>()));
            EXPECT_EQ(got, index);
            EXPECT_EQ(text, plain);
        }
    }
}

// The same file, recomputed by python3-cryptography and by WebCrypto (the page's algorithm).
TEST_F(E2EEVectorsTest, IndependentImplementationsAgree) {
    testing::ScratchDir dir;
    for (const std::string& cmd :
         {"python3 '" + std::string(PWK_FIXTURES_DIR) + "/e2ee/e2ee_vectors.py' check '" + VECTORS +
              "'",
          "node '" + std::string(PWK_FIXTURES_DIR) + "/e2ee/e2ee_vectors.mjs' '" + VECTORS + "'"}) {
        auto r = dir.run(cmd);
        EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.out << dir.stderrText();
        // The exit code alone is not enough: a script that ends early with 0, before printing its
        // summary, still fails. There is no skip here, so python3 and node must both be installed.
        EXPECT_NE(r.out.find("passed: 0 mismatches"), std::string::npos) << r.out;
    }
}

} // namespace
} // namespace pwk
