// Hashing passes of their own: one pass shared by concurrent waiters, a kept digest reused for
// the same identity and never for another, nothing kept from a failed or changed pass, and no
// thread left once the passes are settled.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "bases/Checksum/ContentDigests.h"
#include "bases/Checksum/TransferChecksumStore.h"
#include "bases/Kernel/Errors.h"
#include "bases/crypto/Digest.h"

namespace pwk {
namespace {

const ContentIdentity FILE_A{1, 100, 5000, 1'700'000'000'000'000'000, ""};

// Content fed in odd pieces, counting the passes that read it; a gate can hold a pass.
struct Content {
    Bytes data = randomBytes(5000);
    std::atomic<int> reads{0};
    std::mutex mutex;
    std::condition_variable_any opened;
    bool held = false;
    std::atomic<bool> sawStop{false};

    ContentHashPass::ReadAll readAll() {
        return [this](const ContentHashPass::Feed& feed, std::stop_token stop) {
            ++reads;
            {
                std::unique_lock<std::mutex> lock(mutex);
                opened.wait(lock, stop, [&] { return !held; });
            }
            if (stop.stop_requested()) {
                sawStop = true;
                return;
            }
            for (std::size_t at = 0; at < data.size(); at += 777)
                feed(ByteView(data.data() + at, std::min<std::size_t>(777, data.size() - at)));
        };
    }
    void hold() {
        std::lock_guard<std::mutex> guard(mutex);
        held = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            held = false;
        }
        opened.notify_all();
    }
};

ContentHashPass::Unchanged always(bool value) {
    return [value] { return value; };
}

TEST(ContentDigests, ConcurrentWaitersShareOnePassAndLaterOnesReuseItsDigest) {
    Content content;
    ContentDigests digests;
    content.hold();
    auto first = digests.acquire(FILE_A, content.readAll(), always(true));
    auto second = digests.acquire(FILE_A, content.readAll(), always(true));
    EXPECT_EQ(first, second);
    EXPECT_EQ(digests.runningPasses(), 1u);
    EXPECT_FALSE(first->finished());
    content.release();

    auto a = first->wait();
    auto b = second->wait();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->hexDigest, blake2bHex(content.data));
    EXPECT_EQ(a->size, content.data.size());
    EXPECT_EQ(*a, *b);
    first.reset();
    second.reset();
    digests.settle();
    EXPECT_EQ(digests.runningPasses(), 0u);

    // Same identity: the kept digest, no new read.
    auto again = digests.acquire(FILE_A, content.readAll(), always(true));
    EXPECT_TRUE(again->finished());
    EXPECT_EQ(again->wait()->hexDigest, a->hexDigest);
    EXPECT_EQ(content.reads.load(), 1);

    // Any field of the identity differs: a pass of its own.
    for (ContentIdentity other : {ContentIdentity{2, 100, 5000, FILE_A.mtimeNs, ""},
                                  ContentIdentity{1, 101, 5000, FILE_A.mtimeNs, ""},
                                  ContentIdentity{1, 100, 5001, FILE_A.mtimeNs, ""},
                                  ContentIdentity{1, 100, 5000, FILE_A.mtimeNs + 1, ""},
                                  ContentIdentity{1, 100, 5000, FILE_A.mtimeNs, "e2ee"}}) {
        int before = content.reads.load();
        auto pass = digests.acquire(other, content.readAll(), always(true));
        ASSERT_TRUE(pass->wait());
        EXPECT_EQ(content.reads.load(), before + 1);
    }
}

TEST(ContentDigests, AChangedOrFailedPassGivesNothingAndIsNotKept) {
    Content content;
    ContentDigests digests;
    auto changed = digests.acquire(FILE_A, content.readAll(), always(false));
    EXPECT_FALSE(changed->wait());
    changed.reset();
    digests.settle();

    auto failing = digests.acquire(
        FILE_A, [](const ContentHashPass::Feed&, std::stop_token) { throw OSError("read failed"); },
        always(true));
    EXPECT_FALSE(failing->wait());
    failing.reset();
    digests.settle();

    // Neither left a digest behind: the next transfer hashes again and gets the right one.
    int before = content.reads.load();
    auto fresh = digests.acquire(FILE_A, content.readAll(), always(true));
    auto digest = fresh->wait();
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->hexDigest, blake2bHex(content.data));
    EXPECT_EQ(content.reads.load(), before + 1);
}

TEST(ContentDigests, DestroyingTheStoreStopsAHeldPass) {
    Content content;
    content.hold();
    std::shared_ptr<ContentHashPass> orphan;
    {
        ContentDigests digests;
        orphan = digests.acquire(FILE_A, content.readAll(), always(true));
    }
    // The waiter still holds the pass, which still waits at the gate; dropping the last
    // reference stops the read and joins its thread.
    EXPECT_FALSE(orphan->finished());
    orphan.reset();
    EXPECT_TRUE(content.sawStop.load());
    EXPECT_EQ(content.reads.load(), 1);
}

TEST(ContentDigests, CommittedDigestBecomesTheRecord) {
    TransferChecksumStore store(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); });
    Bytes data = randomBytes(300);
    ChecksumRecord record =
        store.commitDigest(ContentDigest{blake2bHex(data), data.size()}, TRANSPORT_HTTP, false);
    Dict reply = store.getResponseData();
    EXPECT_TRUE(reply.at("ready").asBool());
    EXPECT_EQ(reply.at("checksum").asString(), blake2bHex(data));
    EXPECT_EQ(reply.at("size").asInt(), 300);
    EXPECT_EQ(reply.at("transport").asString(), "http");
    EXPECT_FALSE(reply.at("e2ee").asBool());
    EXPECT_EQ(reply.at("updatedAt").asString(), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(store.latestRecord(), record);
}

// While a pass runs the reply says so, before any record and beside an older one, so that a
// recipient waits for the digest it is about to get rather than give up on it.
TEST(ContentDigests, TheReplySaysAPassIsPendingUntilItEnds) {
    TransferChecksumStore store;
    Content content;
    for (bool withOlderRecord : {false, true}) {
        SCOPED_TRACE(withOlderRecord ? "older record" : "no record yet");
        if (withOlderRecord)
            store.commitDigest(ContentDigest{blake2bHex(content.data), 5000}, TRANSPORT_WEBRTC,
                               false);
        content.hold();
        ContentIdentity identity = FILE_A;
        identity.form = withOlderRecord ? "second" : "first";
        auto pass = store.contentDigests().acquire(identity, content.readAll(), always(true));
        Dict during = store.getResponseData();
        EXPECT_EQ(during.at("ready").asBool(), withOlderRecord);
        EXPECT_TRUE(during.contains("pending") && during.at("pending").asBool());
        content.release();
        ASSERT_TRUE(pass->wait());
        EXPECT_FALSE(store.getResponseData().contains("pending"));
    }
}

} // namespace
} // namespace pwk
