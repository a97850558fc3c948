/*
 * Encrypts content chunk by chunk and checks the exact bytes, the tags kept beside them, and
 * whether a reader can open the result. A chunk takes its index from the encryptor's own counter
 * or from the caller; the ciphertext comes back at plaintext length, while the tags gather inside
 * the encryptor. From there the tests pass them to HTTPStreamDecryptor or, through
 * buildCommitData, to a Python script. Further tests cover resuming with restored tags, sealing on
 * many threads, two threads racing for one index, and the texts that show a key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bases/E2EE/E2EEFormat.h"
#include "bases/E2EE/E2EEUploadHelper.h"
#include "bases/E2EE/HTTPStreamDecryptor.h"
#include "bases/E2EE/UploadStreamEncryptor.h"
#include "bases/Utils/JsonNlohmann.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"
#include "bases/crypto/ProcessHelper.h"

namespace pwk {
namespace {

using json = nlohmann::json;

class UploadStreamEncryptorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerCryptoBackends(); }

    // Repeats the byte values 0 to 250. As 251 is prime and divides none of the chunk sizes used
    // here, neighbouring chunks start at different values: with 4096-byte chunks the second starts
    // at 4096 % 251 = 80. Swapped chunks therefore show up in a comparison.
    static Bytes content(std::size_t n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = std::uint8_t(i % 251);
        return b;
    }
    // Returns a view, not a copy, so `data` must outlive it. The last chunk is cut to what is
    // left: 300000 bytes in chunks of 262144 leave 37856 for chunk 1. k must lie within the data,
    // because data.size() - at is unsigned and would wrap.
    static ByteView chunkOf(const Bytes& data, std::size_t k, std::size_t cs) {
        std::size_t at = k * cs;
        return ByteView(data).subspan(at, std::min(cs, data.size() - at));
    }

    Bytes key = hexDecode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes nonceBase = hexDecode("a0a1a2a3a4a5a6a7a8a9aaab");
};

// The upload's chunks are the share's HTTP-mode chunks: the committed vectors hold.
TEST_F(UploadStreamEncryptorTest, MatchesTheFixedVectorsAndOpensWithTheStreamDecryptor) {
    Bytes data = content(300000);
    UploadStreamEncryptor enc(key, nonceBase, "a.bin", 300000, 262144);
    Bytes ct0 = enc.encryptChunk(chunkOf(data, 0, 262144));
    Bytes ct1 = enc.encryptChunk(chunkOf(data, 1, 262144));
    // Calls without an index use the counter's value and advance it, so two chunks leave it at 2.
    EXPECT_EQ(enc.chunkIndex(), 2u);
    EXPECT_EQ(hexEncode(ByteView(ct0).first(8)), "fe58ecab55377422");
    auto tags = enc.tags();
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(hexEncode(base64Decode(tags[0].tag)), "db5a3945e0757bb339f96a6f9767cae8");
    EXPECT_EQ(hexEncode(base64Decode(tags[1].tag)), "ceec8e08a1852a6af73b1cd31a1c2efc");
    EXPECT_EQ(hexEncode(base64Decode(enc.buildCommitment())),
              "e9725641566761bfa77f39d43e7eac896201d108c2e22cef420b8a2561c0ed9e");
    EXPECT_EQ(enc.getKeyCommitment(),
              "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
    EXPECT_EQ(base64Decode(enc.getContentKeyBase64()), key);
    EXPECT_EQ(base64Decode(enc.getNonceBaseBase64()), nonceBase);

    std::map<std::uint64_t, Bytes> tagMap;
    for (const TagEntry& t : tags)
        tagMap[t.chunkIndex] = base64Decode(t.tag);
    HTTPStreamDecryptor dec(key, nonceBase, "a.bin", 300000, 262144, {}, 0, tagMap);
    // The chunks go in by index, as the stream itself carries none. Joining the output of both
    // calls and of flush keeps the test independent of how many bytes the decryptor holds back.
    Bytes all = dec.processChunk(ct0);
    Bytes rest = dec.processChunk(ct1);
    all.insert(all.end(), rest.begin(), rest.end());
    rest = dec.flush();
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, data);
}

// Chunks sealed in the order 2, 0, 1 must list their tags as 0, 1, 2. The counter stays at 0
// because an index given by the caller bypasses it.
TEST_F(UploadStreamEncryptorTest, ExplicitIndicesSortTagsAndLeaveTheCounterAlone) {
    Bytes data = content(3 * 1000);
    UploadStreamEncryptor enc(key, nonceBase, "x", 3000, 1000);
    for (std::uint64_t k : {2u, 0u, 1u})
        enc.encryptChunk(chunkOf(data, k, 1000), k);
    EXPECT_EQ(enc.chunkIndex(), 0u);
    std::vector<std::uint64_t> order;
    for (const TagEntry& t : enc.tags())
        order.push_back(t.chunkIndex);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2}));
    // Upload chunk numbers count from 1.
    ASSERT_TRUE(enc.getTagForChunk(1));
    EXPECT_EQ(enc.getTagForChunk(1)->chunkIndex, 0u);
    EXPECT_EQ(enc.getTagForChunk(3)->chunkIndex, 2u);
    EXPECT_FALSE(enc.getTagForChunk(0));
    EXPECT_FALSE(enc.getTagForChunk(4));
    // The index limit of the nonce holds here too.
    EXPECT_THROW(enc.encryptChunk(chunkOf(data, 0, 1000), E2EE_MAX_CHUNK_INDEX + 1), ValueError);
}

// Plays an upload that stopped after two of three chunks: a second encryptor with the same
// parameters gets the saved tags and carries on. Sealing an index that has a stored tag must
// reproduce that tag, which leaves the list unchanged; any difference throws. Chunk 2 has no
// stored tag, so its 500 bytes add a third entry.
TEST_F(UploadStreamEncryptorTest, RestoredTagsAreReusedOnlyWhileTheContentIsUnchanged) {
    Bytes data = content(2500);
    UploadStreamEncryptor first(key, nonceBase, "r.bin", 2500, 1000);
    Bytes ct0 = first.encryptChunk(chunkOf(data, 0, 1000), 0);
    Bytes ct1 = first.encryptChunk(chunkOf(data, 1, 1000), 1);
    std::vector<TagEntry> saved = first.tags();

    UploadStreamEncryptor resumed(key, nonceBase, "r.bin", 2500, 1000);
    resumed.setTags(saved);
    EXPECT_EQ(resumed.encryptChunk(chunkOf(data, 1, 1000), 1), ct1);
    EXPECT_EQ(resumed.tags(), saved);
    resumed.encryptChunk(chunkOf(data, 2, 1000), 2);
    EXPECT_EQ(resumed.tags().size(), 3u);

    // Same size, other bytes: no stored tag could ever match it, so the upload must fail.
    Bytes changed(chunkOf(data, 0, 1000).begin(), chunkOf(data, 0, 1000).end());
    // One flipped bit turns byte 10 from 10 into 11 and keeps the length at 1000, so a check by
    // size would miss it.
    changed[10] ^= 1;
    EXPECT_THROW(resumed.encryptChunk(changed, 0), UploadTagMismatchError);
    EXPECT_EQ(resumed.tags().size(), 3u);
    EXPECT_EQ(resumed.tags()[0], saved[0]);
    (void)ct0;
}

// The upload's workers seal chunks in place, many at once and in any order: each chunk must
// come out exactly as a lone encryptor in index order makes it, and the stream must open.
TEST_F(UploadStreamEncryptorTest, ChunksSealedInPlaceOnManyThreadsInAnyOrderOpenAsTheContent) {
    // The full content is 96 * 4096 = 393216 bytes. The first case drops 1000 of them, which still
    // rounds up to 96 chunks, with 3096 bytes in the last.
    const std::size_t cs = 4096, chunks = 96;
    struct Case {
        const char* name;
        Bytes data;
    };
    Bytes same(cs * chunks);
    for (std::size_t i = 0; i < same.size(); ++i)
        same[i] = std::uint8_t(i % cs % 253);
    // Every chunk alike: a nonce shared by two indexes shows as two equal ciphertexts.
    std::vector<Case> cases{{"distinct chunks, short last one", content(cs * chunks - 1000)},
                            {"identical chunks", same}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = std::int64_t(c.data.size());
        const std::size_t n = (c.data.size() + cs - 1) / cs;
        UploadStreamEncryptor lone(key, nonceBase, "p.bin", size, cs);
        std::vector<Bytes> expected;
        for (std::size_t k = 0; k < n; ++k) {
            ByteView plain = chunkOf(c.data, k, cs);
            expected.push_back(lone.encryptChunk(plain, k));
        }

        UploadStreamEncryptor enc(key, nonceBase, "p.bin", size, cs);
        std::vector<Bytes> sealed(n);
        std::vector<std::size_t> order(n);
        for (std::size_t k = 0; k < n; ++k) {
            ByteView plain = chunkOf(c.data, k, cs);
            sealed[k].assign(plain.begin(), plain.end());
            order[k] = k;
        }
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        std::atomic<std::size_t> at{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 8; ++w)
            workers.emplace_back([&] {
                // fetch_add gives each position to exactly one worker, so no two threads touch the
                // same buffer. A worker stops at its first value of n or more: with n = 96 and 8
                // workers the counter ends at 104.
                for (std::size_t i; (i = at.fetch_add(1)) < n;) {
                    Bytes& b = sealed[order[i]];
                    enc.encryptChunkInto(b, b.data(), order[i]);
                }
            });
        for (auto& t : workers)
            t.join();

        std::set<Bytes> seen;
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_EQ(sealed[k], expected[k]) << "chunk " << k;
            seen.insert(sealed[k]);
        }
        EXPECT_EQ(seen.size(), n);
        EXPECT_EQ(enc.tags(), lone.tags());
        EXPECT_EQ(enc.chunkIndex(), 0u);

        std::map<std::uint64_t, Bytes> tagMap;
        for (const TagEntry& t : enc.tags())
            tagMap[t.chunkIndex] = base64Decode(t.tag);
        HTTPStreamDecryptor dec(key, nonceBase, "p.bin", size, cs, {}, 0, tagMap);
        Bytes all;
        for (const Bytes& b : sealed) {
            Bytes part = dec.processChunk(b);
            all.insert(all.end(), part.begin(), part.end());
        }
        Bytes rest = dec.flush();
        all.insert(all.end(), rest.begin(), rest.end());
        EXPECT_EQ(all, c.data);
    }
}

// Other bytes under an index already sealed would reuse its nonce: whichever of two racing
// workers comes second gets an error and a wiped buffer, never that ciphertext.
TEST_F(UploadStreamEncryptorTest, AnIndexSealedAgainWithOtherBytesGivesNoCiphertext) {
    const std::size_t cs = 2048, rounds = 64;
    Bytes a = content(cs), b = content(cs);
    b[100] ^= 0x5a;
    UploadStreamEncryptor enc(key, nonceBase, "n.bin", std::int64_t(cs * rounds), cs);
    UploadStreamEncryptor lone(key, nonceBase, "n.bin", std::int64_t(cs * rounds), cs);
    for (std::uint64_t index = 0; index < rounds; ++index) {
        std::array<Bytes, 2> bufs{a, b};
        // Each thread writes its own bool element, so no lock is needed. A std::vector<bool> may
        // pack both into one byte, and the two writes would then race.
        std::array<bool, 2> threw{false, false};
        std::thread second([&] {
            try {
                enc.encryptChunkInto(bufs[1], bufs[1].data(), index);
            } catch (const UploadTagMismatchError&) {
                threw[1] = true;
            }
        });
        try {
            enc.encryptChunkInto(bufs[0], bufs[0].data(), index);
        } catch (const UploadTagMismatchError&) {
            threw[0] = true;
        }
        second.join();
        // Timing decides which side fails, so the loser is worked out from the flags. That makes
        // sense only if exactly one threw, hence ASSERT rather than EXPECT.
        ASSERT_NE(threw[0], threw[1]) << "index " << index;
        const int lost = threw[0] ? 0 : 1;
        const Bytes& winner = lost == 0 ? b : a;
        EXPECT_EQ(bufs[lost], Bytes(cs, 0)) << "index " << index;
        // This call also stores the winner's tag in `lone`, so it must come before the tag lookup
        // on the next line. Index 0 is looked up as chunk number 1.
        EXPECT_EQ(bufs[1 - lost], lone.encryptChunk(winner, index)) << "index " << index;
        EXPECT_EQ(enc.getTagForChunk(index + 1), lone.getTagForChunk(index + 1));
    }
    // The same bytes again give the same ciphertext, which reveals nothing new.
    Bytes again = a;
    // In `enc` index 5 may already belong to b, so this check needs a new encryptor.
    UploadStreamEncryptor fresh(key, nonceBase, "n.bin", std::int64_t(cs * rounds), cs);
    Bytes first = fresh.encryptChunk(a, 5);
    fresh.encryptChunkInto(again, again.data(), 5);
    EXPECT_EQ(again, first);
}

// Has a second implementation open the ciphertext, so a mistake shared by the C++ encryptor and
// decryptor cannot pass unnoticed.
TEST_F(UploadStreamEncryptorTest, CommitDataOpensWithPythonCryptography) {
    auto [k, nb] = E2EEUploadHelper::generateKeys();
    ASSERT_EQ(k.size(), 32u);
    ASSERT_EQ(nb.size(), 12u);
    const std::size_t cs = 65536;
    Bytes data = randomBytes(cs * 2 + 1); // one byte over two chunks
    UploadStreamEncryptor enc(k, nb, "名 file.bin", std::int64_t(data.size()), cs);
    Bytes cipher;
    for (std::uint64_t i : {2u, 0u, 1u}) {
        Bytes ct = enc.encryptChunk(chunkOf(data, i, cs), i);
        ASSERT_EQ(ct.size(), chunkOf(data, i, cs).size());
        // Chunk 2 comes first and sizes the buffer: min(131073, 196608) = 131073, with its single
        // byte at offset 131072. Chunks 0 and 1 then fill the space before it without another
        // resize.
        if (cipher.size() < (i + 1) * cs) cipher.resize(std::min(data.size(), (i + 1) * cs));
        std::copy(ct.begin(), ct.end(), cipher.begin() + std::ptrdiff_t(i * cs));
    }
    Dict commit = enc.buildCommitData();
    std::vector<std::string> keys;
    for (const auto& item : commit)
        keys.push_back(item.first);
    // Key order is checked on the Dict itself, since nlohmann::json sorts object keys and would
    // hide it.
    EXPECT_EQ(keys, (std::vector<std::string>{"tags", "nonceBase", "commitment", "chunkSize",
                                              "filesize", "filename"}));
    json meta = toOrderedJson(Value(commit));
    EXPECT_EQ(meta["tags"][0].dump(), "{\"chunkIndex\":0,\"tag\":\"" + enc.tags()[0].tag + "\"}");

    testing::ScratchDir dir;
    dir.write("meta.json", meta.dump());
    dir.write("cipher.bin", cipher);
    std::string script = std::string(PWK_FIXTURES_DIR) + "/e2ee/upload_decrypt.py";
    auto r = dir.run("python3 '" + script + "' '" + enc.getContentKeyBase64() +
                     "' meta.json cipher.bin plain.bin");
    ASSERT_EQ(r.exitCode, 0) << r.out << dir.stderrText();
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(dir.readBytes("plain.bin"), data);

    // Another key is refused by the commitment before any chunk is opened.
    auto wrong = dir.run("python3 '" + script + "' '" + base64Encode(randomBytes(32)) +
                         "' meta.json cipher.bin plain2.bin");
    EXPECT_NE(wrong.exitCode, 0);
    // A missing Python module would also give a nonzero exit code; the printed text shows that the
    // commitment check refused the key.
    EXPECT_EQ(wrong.out, "commitment mismatch\n");
}

TEST_F(UploadStreamEncryptorTest, KeyDisplayTexts) {
    const std::string rule(67, '=');
    std::string warning = E2EEUploadHelper::formatKeyWarning();
    EXPECT_EQ(warning,
              "\n" + rule + "\n⚠️  IMPORTANT: ENCRYPTION KEY\n" + rule +
                  "\nThis file has been encrypted. You MUST share the encryption key below\n"
                  "with recipients via a SECURE CHANNEL (not the same as the download link).\n"
                  "\nWithout this key, the file CANNOT be decrypted.\n"
                  "Note: Appending #<key> to the URL works but is less secure and not "
                  "recommended.\n" +
                  rule);
    EXPECT_EQ(E2EEUploadHelper::formatEncryptionKey("abc="),
              "Encryption Key: abc=\n" + rule + "\n");
    EXPECT_EQ(E2EEUploadHelper::formatResumeComplete(), "");
    EXPECT_EQ(E2EEUploadHelper::formatKeyForDisplay(key), base64Encode(key));
    // The same value as getKeyCommitment gives for this key in the first test, so the static
    // helper and the encryptor must agree.
    EXPECT_EQ(E2EEUploadHelper::getKeyCommitment(key),
              "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
    auto [a, b] = E2EEUploadHelper::generateKeys();
    auto [c, d] = E2EEUploadHelper::generateKeys();
    EXPECT_NE(a, c);
    EXPECT_NE(b, d);
}

} // namespace
} // namespace pwk
