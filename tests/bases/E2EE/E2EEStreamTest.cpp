/*
 * Tests the chunk encryption in its two transports and the tag storage behind one of them. In HTTP
 * mode the body is bare ciphertext and the tags travel separately through an EncryptionMetaStorage
 * and a fetcher; in WebRTC mode each chunk is a frame that carries its own index, length and tag.
 * The fixture encrypts with one side, cuts or damages the bytes and feeds them to the other.
 * Decryptors buffer partial input, so a stream is complete only after flush, and that is also
 * where truncation shows.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "bases/E2EE/E2EEFramer.h"
#include "bases/E2EE/HTTPStreamDecryptor.h"
#include "bases/E2EE/StreamEncryptor.h"
#include "bases/E2EE/WebRTCStreamHandler.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {
namespace {

constexpr std::size_t CHUNK = 1000;
const std::string NAME = "report.pdf";

class E2EEStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerCryptoBackends(); }

    // The content cut into chunks, encrypted in HTTP mode into `store`.
    Bytes httpCiphertext(const Bytes& plain, std::uint64_t start = 0) {
        // Tags go to the store that is current at this call, so a test that wants a fresh store
        // replaces it first.
        StreamEncryptor enc(key, nonceBase, NAME, std::int64_t(plain.size()), store, start);
        Bytes out;
        for (std::size_t at = start * CHUNK; at < plain.size(); at += CHUNK) {
            Bytes ct =
                enc.encryptChunk(ByteView(plain).subspan(at, std::min(CHUNK, plain.size() - at)));
            out.insert(out.end(), ct.begin(), ct.end());
        }
        return out;
    }
    // One frame per chunk. A frame is a 31-byte header and the ciphertext: magic in bytes 0-1,
    // version in 2, index in 3-10, length in 11-14, both big-endian, and the tag in 15-30.
    std::vector<Bytes> frames(const Bytes& plain, std::uint64_t start = 0) {
        WebRTCStreamEncryptor enc(key, nonceBase, NAME, std::int64_t(plain.size()), CHUNK, start);
        std::vector<Bytes> out;
        for (std::size_t at = start * CHUNK; at < plain.size(); at += CHUNK)
            out.push_back(
                enc.processChunk(ByteView(plain).subspan(at, std::min(CHUNK, plain.size() - at))));
        return out;
    }
    // Looks up store at each call and not when the fetcher is made, so a store swapped in later is
    // used. The counter is held by pointer and must outlive the decryptor.
    TagFetcher fetcher(int* calls = nullptr) {
        return [this, calls](std::uint64_t start, std::size_t count) {
            if (calls) ++*calls;
            return store->loadRange(GLOBAL_STREAM_ID, start, count);
        };
    }
    // start is a chunk index here, not a byte offset.
    HTTPStreamDecryptor httpDecryptor(std::size_t size, std::uint64_t start = 0,
                                      int* calls = nullptr) {
        return HTTPStreamDecryptor(key, nonceBase, NAME, std::int64_t(size), CHUNK, fetcher(calls),
                                   start);
    }
    WebRTCStreamDecryptor rtcDecryptor(std::size_t size) {
        return WebRTCStreamDecryptor(key, nonceBase, NAME, std::int64_t(size), CHUNK);
    }
    // Feeds `data` in random cuts; returns everything the handler gave, flush included.
    static Bytes feed(WebRTCStreamHandler& h, ByteView data, unsigned seed) {
        std::mt19937 rng(seed);
        Bytes out;
        for (std::size_t at = 0; at < data.size();) {
            // Cuts run from 0 to 2499 bytes, so some deliveries are empty and others span more
            // than two chunks. The fixed seed makes a failure repeatable.
            std::size_t n = std::min<std::size_t>(rng() % 2500, data.size() - at);
            Bytes got = h.processChunk(data.subspan(at, n));
            out.insert(out.end(), got.begin(), got.end());
            at += n;
        }
        Bytes tail = h.flush();
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
    static Bytes join(const std::vector<Bytes>& parts) {
        Bytes out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Returns a text even when nothing was thrown, so a missing exception shows up as a readable
    // mismatch. The exception's type is not checked.
    template <class F> static std::string errorOf(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    Bytes key = randomBytes(32);
    Bytes nonceBase = randomBytes(12);
    std::shared_ptr<EncryptionMetaStorage> store = std::make_shared<EncryptionMetaStorage>();
};

TEST_F(E2EEStreamTest, HTTPModeRoundTripsInAnyCut) {
    // The sizes sit on both sides of a chunk border, with nothing at all and a longer stream at
    // the ends.
    for (std::size_t size : {0u, 1u, 999u, 1000u, 1001u, 25 * 1000u + 17}) {
        store = std::make_shared<EncryptionMetaStorage>();
        Bytes plain = randomBytes(size);
        Bytes ct = httpCiphertext(plain);
        ASSERT_EQ(ct.size(), plain.size()); // the body keeps the plaintext's length
        // Rounds up: 25017 bytes give (25017 + 999) / 1000 = 26 tags, and an empty body gives
        // none.
        EXPECT_EQ(store->load(GLOBAL_STREAM_ID).size(), (size + CHUNK - 1) / CHUNK);
        auto dec = httpDecryptor(size);
        EXPECT_EQ(feed(dec, ct, unsigned(size)), plain) << size;
    }
}

TEST_F(E2EEStreamTest, HTTPModeFetchesTagsInBatchesOf100AndResumes) {
    Bytes plain = randomBytes(250 * CHUNK + 5);
    Bytes ct = httpCiphertext(plain);
    int calls = 0;
    auto dec = httpDecryptor(plain.size(), 0, &calls);
    EXPECT_EQ(feed(dec, ct, 1), plain);
    EXPECT_EQ(calls, 3); // chunks 0-99, 100-199, 200-250

    // A resume from chunk 2 gets only the tail and decrypts it.
    calls = 0;
    // The decryptor has to be told the first index, because a bare HTTP body does not carry it.
    auto resumed = httpDecryptor(plain.size(), 2, &calls);
    EXPECT_EQ(feed(resumed, ByteView(ct).subspan(2 * CHUNK), 2),
              Bytes(plain.begin() + 2 * CHUNK, plain.end()));

    // Tags given in advance (upload mode): no fetcher.
    std::map<std::uint64_t, Bytes> tagMap;
    // The store keeps tags as base64 text, whereas the decryptor's map takes the raw bytes.
    for (const TagEntry& t : store->load(GLOBAL_STREAM_ID))
        tagMap[t.chunkIndex] = base64Decode(t.tag);
    HTTPStreamDecryptor offline(key, nonceBase, NAME, std::int64_t(plain.size()), CHUNK, {}, 0,
                                tagMap);
    EXPECT_EQ(feed(offline, ct, 3), plain);
}

TEST_F(E2EEStreamTest, HTTPModeRejectsTamperingReorderingAndMissingTags) {
    Bytes plain = randomBytes(3 * CHUNK + 10);
    Bytes ct = httpCiphertext(plain);
    // Runs both processChunk and flush inside the check, since a bad last chunk would be found
    // only in flush. The forwarding reference lets callers pass a temporary decryptor.
    auto expectTagFailure = [&](const Bytes& body, auto&& dec) {
        Bytes out;
        EXPECT_THROW(
            {
                Bytes got = dec.processChunk(body);
                out.insert(out.end(), got.begin(), got.end());
                Bytes tail = dec.flush();
                out.insert(out.end(), tail.begin(), tail.end());
            },
            InvalidTagError);
        return out;
    };
    Bytes flipped = ct;
    // Byte 1005 lies in chunk 1, so a single flipped bit there must be enough.
    flipped[CHUNK + 5] ^= 1;
    expectTagFailure(flipped, httpDecryptor(plain.size()));
    // Chunks 0 and 1 swapped, or chunk 0 sent twice: each is decrypted under its position.
    Bytes swapped = ct;
    std::swap_ranges(swapped.begin(), swapped.begin() + CHUNK, swapped.begin() + CHUNK);
    expectTagFailure(swapped, httpDecryptor(plain.size()));
    Bytes duplicated = ct;
    std::copy(ct.begin(), ct.begin() + CHUNK, duplicated.begin() + CHUNK);
    expectTagFailure(duplicated, httpDecryptor(plain.size()));
    // A wrong tag in the store.
    store->saveTag(GLOBAL_STREAM_ID, 2, randomBytes(16));
    auto wrongTag = httpDecryptor(plain.size());
    // All tags of the batch are fetched at once, but each is checked only with its own chunk, so
    // the bad tag for chunk 2 leaves chunks 0 and 1 readable.
    Bytes firstTwo = wrongTag.processChunk(ByteView(ct).first(2 * CHUNK));
    EXPECT_EQ(firstTwo, Bytes(plain.begin(), plain.begin() + 2 * CHUNK)); // no byte of chunk 2
    EXPECT_THROW(wrongTag.processChunk(ByteView(ct).subspan(2 * CHUNK, CHUNK)), InvalidTagError);

    // Another name, size or key changes the associated data or the key: refused.
    HTTPStreamDecryptor otherName(key, nonceBase, "report.pdf2", std::int64_t(plain.size()), CHUNK,
                                  fetcher());
    EXPECT_THROW(otherName.processChunk(ct), InvalidTagError);
    HTTPStreamDecryptor unknownSize(key, nonceBase, NAME, UNKNOWN_FILE_SIZE, CHUNK, fetcher());
    EXPECT_THROW(unknownSize.processChunk(ct), InvalidTagError);

    // Missing tags.
    store = std::make_shared<EncryptionMetaStorage>();
    HTTPStreamDecryptor none(key, nonceBase, NAME, std::int64_t(plain.size()), CHUNK, fetcher());
    EXPECT_EQ(errorOf([&] { none.processChunk(ct); }), "Missing tag for chunk 0");
    // Starts at chunk 3 with neither fetcher nor tags. The remaining 10 bytes are less than a
    // chunk, so nothing is looked up until flush.
    HTTPStreamDecryptor noFinal(key, nonceBase, NAME, 10, CHUNK, {}, 3);
    noFinal.processChunk(ByteView(ct).subspan(3 * CHUNK));
    EXPECT_EQ(errorOf([&] { noFinal.flush(); }), "Missing tag for final chunk 3");
}

TEST_F(E2EEStreamTest, WebRTCModeRoundTripsInAnyCutAndResumes) {
    Bytes plain = randomBytes(7 * CHUNK + 1);
    std::vector<Bytes> f = frames(plain);
    ASSERT_EQ(f.size(), 8u);
    // 7001 bytes leave one byte for the eighth frame, after its header of 31.
    EXPECT_EQ(f.back().size(), 31u + 1u);
    for (unsigned seed : {1u, 2u, 3u}) {
        auto dec = rtcDecryptor(plain.size());
        EXPECT_EQ(feed(dec, join(f), seed), plain);
    }
    // A header split across deliveries.
    auto split = rtcDecryptor(plain.size());
    EXPECT_TRUE(split.processChunk(ByteView(f[0]).first(10)).empty());
    // Now 35 bytes are in: the header is complete with 4 bytes of body, which is still not enough
    // to release any plaintext.
    EXPECT_TRUE(split.processChunk(ByteView(f[0]).subspan(10, 25)).empty());
    EXPECT_EQ(split.processChunk(ByteView(f[0]).subspan(35)),
              Bytes(plain.begin(), plain.begin() + CHUNK));

    // A transfer resumed at chunk 2 starts with index 2; the receiver takes it from the frame.
    std::vector<Bytes> tail = frames(plain, 2);
    // Byte 10 is the lowest byte of the big-endian index.
    EXPECT_EQ(tail[0][10], 2);
    // No start index is given. The first frame sets it, and each later frame must follow by one.
    auto resumed = rtcDecryptor(plain.size());
    EXPECT_EQ(feed(resumed, join(tail), 9), Bytes(plain.begin() + 2 * CHUNK, plain.end()));
}

TEST_F(E2EEStreamTest, WebRTCModeRejectsTamperedReorderedAndDuplicatedFrames) {
    Bytes plain = randomBytes(4 * CHUNK);
    std::vector<Bytes> f = frames(plain);

    Bytes tampered = f[1];
    // Past the 31-byte header, so this changes ciphertext and not a header field.
    tampered[31 + 7] ^= 1;
    auto a = rtcDecryptor(plain.size());
    EXPECT_EQ(a.processChunk(f[0]).size(), CHUNK);
    EXPECT_THROW(a.processChunk(tampered), InvalidTagError);

    Bytes wrongTag = f[0];
    // Byte 20 lies within the tag, so the ciphertext is intact and only the tag is wrong.
    wrongTag[20] ^= 1;
    EXPECT_THROW(rtcDecryptor(plain.size()).processChunk(wrongTag), InvalidTagError);

    auto dup = rtcDecryptor(plain.size());
    EXPECT_EQ(dup.processChunk(f[0]).size(), CHUNK);
    EXPECT_EQ(dup.processChunk(f[1]).size(), CHUNK);
    // After frames 0 and 1 the decryptor expects 2. The index is compared before decryption, which
    // is why the text names the index and the error is not a tag failure.
    EXPECT_EQ(errorOf([&] { dup.processChunk(f[1]); }),
              "Unexpected chunk index: expected 2, got 1");

    auto reordered = rtcDecryptor(plain.size());
    EXPECT_EQ(reordered.processChunk(f[0]).size(), CHUNK);
    EXPECT_EQ(errorOf([&] { reordered.processChunk(f[2]); }),
              "Unexpected chunk index: expected 1, got 2");

    // A frame re-labelled with another index fails its tag: the index is in nonce and data.
    Bytes relabelled = f[1];
    relabelled[10] = 3;
    // A new decryptor accepts any first index, so the sequence check lets 3 through and only the
    // tag can expose the change.
    EXPECT_THROW(rtcDecryptor(plain.size()).processChunk(relabelled), InvalidTagError);
}

TEST_F(E2EEStreamTest, UnframerChecksInOrderWithTheirTexts) {
    Bytes plain = randomBytes(CHUNK);
    Bytes frame = frames(plain)[0];
    E2EEUnframer unframer(key, nonceBase, NAME, std::int64_t(plain.size()));
    Bytes badMagic = frame;
    badMagic[1] = 0x51;
    Bytes badVersion = frame;
    badVersion[2] = 2;
    // Both too short and with a wrong magic. The length must be reported, since it is checked
    // first.
    Bytes shortBadMagic(badMagic.begin(), badMagic.begin() + 30);
    struct Case {
        Bytes frame;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {shortBadMagic, "Frame too short: 30 < 31"},
             {Bytes{}, "Frame too short: 0 < 31"},
             {badMagic, "Invalid magic bytes: a551"},
             {badVersion, "Invalid version: 2"},
             {Bytes(frame.begin(), frame.end() - 1), "Frame incomplete: expected 1031, got 1030"},
         }) {
        try {
            unframer.unpackFrame(c.frame);
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    auto [index, text] = unframer.unpackFrame(frame);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(text, plain);
}

TEST_F(E2EEStreamTest, StreamDecryptorChecksHeadersEarlyAndFlushReportsTruncation) {
    Bytes plain = randomBytes(3 * CHUNK);
    std::vector<Bytes> f = frames(plain);
    // A damaged magic is refused as soon as the header is there, before the body arrives.
    Bytes bad = f[0];
    bad[0] = 0;
    // 31 bytes are exactly one header, so the check cannot depend on any of the body.
    EXPECT_EQ(errorOf([&] { rtcDecryptor(plain.size()).processChunk(ByteView(bad).first(31)); }),
              "Invalid magic bytes: 0050");
    // A length above the chunk size is refused instead of buffering up to 4 GiB.
    Bytes huge = f[0];
    // The highest length byte turns 1000 into 0xFF000000 + 1000 = 4278191080.
    huge[11] = 0xFF;
    EXPECT_EQ(errorOf([&] { rtcDecryptor(plain.size()).processChunk(ByteView(huge).first(31)); }),
              "Frame length 4278191080 exceeds the chunk size 1000");

    auto shortTail = rtcDecryptor(plain.size());
    // The complete frame is delivered even though the next one is cut off inside its header.
    EXPECT_EQ(shortTail.processChunk(join({f[0], Bytes(f[1].begin(), f[1].begin() + 20)})).size(),
              CHUNK);
    std::string e1 = errorOf([&] { shortTail.flush(); });
    EXPECT_EQ(e1.rfind("Incomplete frame at end-of-stream: 20", 0), 0u) << e1;
    EXPECT_NE(e1.find("31"), std::string::npos);
    EXPECT_TRUE(e1.ends_with("Data may be truncated or corrupted.")) << e1;

    auto cutFrame = rtcDecryptor(plain.size());
    // Here the header is complete, so flush can name the full frame size, 1031, beside the 500
    // bytes it has.
    cutFrame.processChunk(ByteView(f[0]).first(500));
    std::string e2 = errorOf([&] { cutFrame.flush(); });
    EXPECT_EQ(e2.rfind("Incomplete frame at end-of-stream: 500", 0), 0u) << e2;
    EXPECT_NE(e2.find("1031"), std::string::npos) << e2;
    EXPECT_TRUE(e2.ends_with("Data may be truncated or corrupted.")) << e2;

    auto clean = rtcDecryptor(plain.size());
    clean.processChunk(join(f));
    EXPECT_TRUE(clean.flush().empty());
    // The base handler has no processing of its own and throws, while its flush has nothing to
    // give.
    EXPECT_THROW(WebRTCStreamHandler().processChunk(plain), NotImplementedError);
    EXPECT_TRUE(WebRTCStreamHandler().flush().empty());
}

TEST_F(E2EEStreamTest, EncryptorsRefuseIndicesPastThe32BitCounter) {
    // Starts at the last index that fits in 32 bits: one chunk succeeds, and the next would need
    // 2^32. A counter that wrapped would repeat a nonce under the same key.
    StreamEncryptor last(key, nonceBase, NAME, -1, store, 0xFFFFFFFFull);
    Bytes ct = last.encryptChunk(asBytes("x"));
    EXPECT_THROW(last.encryptChunk(asBytes("y")), ValueError);
    // The refused chunk must leave no tag behind.
    EXPECT_EQ(store->load(GLOBAL_STREAM_ID).size(), 1u);
    // The constructor takes the index as it is; the refusal comes with the first chunk.
    WebRTCStreamEncryptor rtc(key, nonceBase, NAME, -1, CHUNK, 1ull << 32);
    EXPECT_THROW(rtc.processChunk(asBytes("x")), ValueError);
    E2EEFramer framer(key, nonceBase, CHUNK, NAME, -1);
    // One byte above the chunk size, which a receiver would refuse by the length field.
    EXPECT_THROW(framer.packFrame(0, Bytes(CHUNK + 1)), ValueError);
    // A frame header claiming index 2^32 never reaches the cipher.
    Bytes frame = framer.packFrame(5, asBytes("abc"));
    // Byte 6 has the weight 2^32 in the big-endian index, so 5 becomes 2^32 + 5.
    frame[6] = 1; // index 2^32 + 5
    E2EEUnframer unframer(key, nonceBase, NAME, -1);
    EXPECT_THROW(unframer.unpackFrame(frame), ValueError);
}

// One decryptor is used throughout, so a failed tag check must leave nothing in it that spoils the
// next call.
TEST_F(E2EEStreamTest, AContextStaysUsableAfterARejectedChunk) {
    StreamEncryptor enc(key, nonceBase, NAME, 2 * CHUNK, store);
    Bytes p0 = randomBytes(CHUNK), p1 = randomBytes(CHUNK);
    Bytes c0 = enc.encryptChunk(p0);
    auto t0 = enc.lastTag();
    Bytes c1 = enc.encryptChunk(p1);
    auto t1 = enc.lastTag();
    StreamDecryptor dec(key, nonceBase, NAME, 2 * CHUNK);
    EXPECT_THROW(dec.decryptChunk(0, c0, t1), InvalidTagError);
    EXPECT_EQ(dec.decryptChunk(0, c0, t0), p0);
    // The tag belongs to chunk 1 but the ciphertext to chunk 0. The index alone does not make them
    // a pair.
    EXPECT_THROW(dec.decryptChunk(1, c0, t1), InvalidTagError);
    EXPECT_EQ(dec.decryptChunk(1, c1, t1), p1);
    // A tag cut to 15 bytes is refused and not compared as a shorter one.
    EXPECT_THROW(dec.decryptChunk(1, c1, ByteView(t1).first(15)), InvalidTagError);
}

// Streams share one key, so each needs its own nonce prefix or chunk 0 of two streams would use
// the same nonce. The global stream takes the beginning of the nonce base unchanged.
TEST_F(E2EEStreamTest, ExtraStreamsUseTheirOwnNoncePrefix) {
    auto a = streamNoncePrefix(nonceBase, "global");
    auto b = streamNoncePrefix(nonceBase, "preview:a.jpg");
    auto c = streamNoncePrefix(nonceBase, "preview:b.jpg");
    EXPECT_TRUE(std::equal(a.begin(), a.end(), nonceBase.begin()));
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    StreamEncryptor enc(key, nonceBase, "preview:a.jpg", 3, store, 0, true, "preview:a.jpg");
    Bytes ct = enc.encryptChunk(asBytes("abc"));
    EXPECT_TRUE(store->exists("preview:a.jpg"));
    EXPECT_FALSE(store->exists(GLOBAL_STREAM_ID));
    // Key, name and size equal those of the encryptor; only the stream differs, and that must be
    // enough to fail.
    StreamDecryptor global(key, nonceBase, "preview:a.jpg", 3);
    EXPECT_THROW(global.decryptChunk(0, ct, enc.lastTag()), InvalidTagError);
    StreamDecryptor own(key, nonceBase, "preview:a.jpg", 3, "preview:a.jpg");
    EXPECT_EQ(own.decryptChunk(0, ct, enc.lastTag()),
              Bytes(asBytes("abc").begin(), asBytes("abc").end()));
}

TEST(EncryptionMetaStorageTest, ReplacesSortsAndSlices) {
    EncryptionMetaStorage store;
    EXPECT_FALSE(store.exists("global"));
    EXPECT_TRUE(store.load("global").empty());
    for (std::uint64_t i : {7u, 3u, 0u, 5u, 1u, 2u, 6u, 4u})
        store.save("global", i, "t" + std::to_string(i));
    // Saving an index again replaces its tag, so the count stays at 8.
    store.save("global", 3, "new");
    std::vector<TagEntry> all = store.load("global");
    ASSERT_EQ(all.size(), 8u);
    for (std::uint64_t i = 0; i < 8; ++i)
        EXPECT_EQ(all[i].chunkIndex, i);
    EXPECT_EQ(all[3].tag, "new");
    EXPECT_EQ(store.loadRange("global", 5, 100),
              (std::vector<TagEntry>{{5, "t5"}, {6, "t6"}, {7, "t7"}}));
    EXPECT_TRUE(store.loadRange("global", 0, 0).empty());
    // 7 + UINT64_MAX wraps to 6, and an end computed that way would lie before the start and lose
    // the last tag.
    EXPECT_EQ(store.loadRange("global", 7, UINT64_MAX).size(), 1u); // start + count overflows
    EXPECT_TRUE(store.loadRange("other", 0, 10).empty());

    // Shared by connection threads.
    std::vector<std::jthread> threads;
    // Four threads write to each of two streams over the same 500 indices while all of them also
    // read s0. Replacement keeps each stream at 500 entries whichever thread writes last.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&store, t] {
            for (std::uint64_t i = 0; i < 500; ++i) {
                store.saveTag("s" + std::to_string(t % 2), i, Bytes(16, std::uint8_t(t)));
                store.load("s0");
            }
        });
    // Destroying a jthread joins it, so all writes are finished before the counts are read.
    threads.clear();
    EXPECT_EQ(store.load("s0").size(), 500u);
    EXPECT_EQ(store.load("s1").size(), 500u);
}

} // namespace
} // namespace pwk
