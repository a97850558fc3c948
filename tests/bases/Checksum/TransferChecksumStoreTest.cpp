/*
 * Checks the BLAKE2 functions against the b2sum and Python tools, then the store that turns a
 * transfer's bytes into a checksum record. A session comes from begin(), takes bytes through
 * update() and ends by commit() or abort(); only commit() puts a record in the store. The tests
 * follow that path for whole, empty, aborted and dropped transfers, for the reply's keys and
 * timestamps, and for commits racing from several threads. Running the file needs a shell with
 * b2sum and python3.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "bases/Checksum/TransferChecksumStore.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"
#include "bases/crypto/ProcessHelper.h"

namespace pwk {
namespace {

using testing::ScratchDir;

// The exit code is an EXPECT, so a failing tool is reported with its stderr and the test still
// goes on to compare the output.
std::string run(const ScratchDir& dir, const std::string& cmd) {
    auto r = dir.run(cmd);
    EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << dir.stderrText();
    return r.out;
}

TEST(Blake2Test, MatchesB2sumAndHashlibForEveryLength) {
    ScratchDir dir;
    Bytes data = randomBytes(100000);
    dir.write("data", data);
    std::string b2 = run(dir, "b2sum data");
    // b2sum prints the digest and then the file name; 64 bytes make 128 hex digits, so the cut
    // leaves just the digest.
    EXPECT_EQ(b2.substr(0, 128), blake2bHex(data));
    // The -l option counts bits where blake2bHex counts bytes: 128 bits are 16 bytes, or 32 hex
    // digits.
    EXPECT_EQ(run(dir, "b2sum -l 128 data").substr(0, 32), blake2bHex(data, 16));
    // The short forms are their own functions, not cuts of the long one.
    EXPECT_NE(blake2bHex(data, 16), blake2bHex(data).substr(0, 32));
    std::string py =
        run(dir, "python3 -c \"import hashlib,sys; d=open('data','rb').read(); "
                 "print(*[hashlib.blake2b(d, digest_size=n).hexdigest() for n in (8,16,32,64)], "
                 "hashlib.blake2s(d, digest_size=8).hexdigest(), hashlib.blake2s(d).hexdigest(), "
                 "hashlib.blake2b(b'').hexdigest())\"");
    // Built in the order of the Python print, with its spaces and closing newline, so one
    // comparison covers all seven digests.
    std::string ours = blake2bHex(data, 8) + " " + blake2bHex(data, 16) + " " +
                       blake2bHex(data, 32) + " " + blake2bHex(data, 64) + " " +
                       blake2sHex(data, 8) + " " + blake2sHex(data) + " " + blake2bHex(Bytes{}) +
                       "\n";
    EXPECT_EQ(py, ours);
    // Digest sizes run from 1 to 64 bytes for BLAKE2b and stop at 32 for BLAKE2s, so 0, 65 and 33
    // are the nearest sizes outside.
    EXPECT_THROW(Blake2bHasher(0), ValueError);
    EXPECT_THROW(Blake2bHasher(65), ValueError);
    EXPECT_THROW(blake2sHex(data, 33), ValueError);
}

TEST(TransferChecksumStoreTest, RecordOfAWholeTransferEqualsB2sumOfTheSource) {
    ScratchDir dir;
    Bytes source = randomBytes(3 * 262144 + 17);
    dir.write("source", source);
    TransferChecksumStore store;
    TransferChecksumSession session = store.begin(TRANSPORT_HTTP, true);
    std::mt19937 rng(7);
    for (std::size_t at = 0; at < source.size();) {
        std::size_t n = std::min<std::size_t>(rng() % 70000, source.size() - at);
        session.update(ByteView(source).subspan(at, n)); // some cuts are empty
        at += n;
    }
    ChecksumRecord record = session.commit();
    EXPECT_TRUE(session.isClosed());
    EXPECT_EQ(record.checksum, run(dir, "b2sum source").substr(0, 128));
    EXPECT_EQ(record.size, source.size());
    EXPECT_EQ(record.algorithm, "blake2b");
    EXPECT_EQ(record.encoding, "hex");
    EXPECT_EQ(record.transport, "http");
    EXPECT_TRUE(record.e2ee);
    EXPECT_EQ(store.latestRecord(), record);
}

TEST(TransferChecksumStoreTest, ResponseShapesAndKeyOrder) {
    using namespace std::chrono;
    system_clock::time_point now =
        sys_days{year{2025} / 1 / 2} + hours(3) + minutes(4) + seconds(5) + microseconds(123456);
    // The clock captures `now` by reference, so assigning to `now` further down moves the store's
    // time without a new store.
    TransferChecksumStore store([&] { return now; });
    Dict before = store.getResponseData();
    EXPECT_EQ(before, (Dict{{"ready", false}, {"algorithm", "blake2b"}}));

    auto session = store.begin(TRANSPORT_WEBRTC);
    session.update(asBytes("abc"));
    session.commit();
    Dict after = store.getResponseData();
    std::vector<std::string> keys;
    // Walks the reply in iteration order, since the sequence of the keys is part of what is
    // pinned.
    for (const auto& item : after)
        keys.push_back(item.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"ready", "algorithm", "checksum", "encoding", "size",
                                              "transport", "e2ee", "updatedAt"}));
    EXPECT_EQ(after.at("checksum").asString(), blake2bHex(asBytes("abc")));
    EXPECT_EQ(after.at("size").asInt(), 3);
    EXPECT_EQ(after.at("transport").asString(), "webrtc");
    EXPECT_FALSE(after.at("e2ee").asBool());
    EXPECT_EQ(after.at("updatedAt").asString(), "2025-01-02T03:04:05.123456+00:00");

    // A zero fraction is left out; a later whole transfer replaces the record.
    now = sys_days{year{2025} / 12 / 31} + hours(23) + minutes(59) + seconds(59);
    auto second = store.begin(TRANSPORT_HTTP);
    // Committing without any update gives a record of size 0, not an error.
    second.commit();
    EXPECT_EQ(store.getResponseData().at("updatedAt").asString(), "2025-12-31T23:59:59+00:00");
    EXPECT_EQ(store.getResponseData().at("size").asInt(), 0);
    EXPECT_EQ(formatUtcIso8601(sys_days{year{2026} / 3 / 4} + microseconds(7)),
              "2026-03-04T00:00:00.000007+00:00");
}

TEST(TransferChecksumStoreTest, ClosedSessionsRefuseAndAbortStoresNothing) {
    TransferChecksumStore store;
    auto aborted = store.begin(TRANSPORT_HTTP);
    aborted.update(asBytes("partial"));
    aborted.abort();
    EXPECT_TRUE(aborted.isClosed());
    EXPECT_FALSE(store.latestRecord().has_value());
    {
        auto dropped = store.begin(TRANSPORT_HTTP); // destroyed open: nothing stored
        dropped.update(asBytes("x"));
    }
    EXPECT_FALSE(store.latestRecord().has_value());

    auto committed = store.begin(TRANSPORT_HTTP);
    committed.commit();
    // Aborted and committed sessions must refuse alike, with the same message.
    for (auto* s : {&aborted, &committed}) {
        try {
            s->update(asBytes("more"));
            FAIL() << "update on a closed session";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Checksum session already closed");
        }
        EXPECT_THROW(s->commit(), RuntimeError);
    }
    EXPECT_TRUE(store.latestRecord().has_value());
}

TEST(TransferChecksumStoreTest, ConcurrentCommitsLeaveOneWholeRecord) {
    TransferChecksumStore store;
    std::vector<std::string> sums(8);
    {
        // The jthreads join when this block closes, so `sums` is read only after every writer has
        // ended.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    auto s = store.begin(TRANSPORT_HTTP);
                    s.update(Bytes(1000 + t, std::uint8_t(t)));
                    // Each thread writes only its own slot, so the vector needs no lock.
                    sums[t] = s.commit().checksum;
                }
            });
        }
    }
    auto record = store.latestRecord();
    ASSERT_TRUE(record.has_value());
    // The size tells which thread won: 1003 bytes mean thread 3, whose digest must then stand in
    // the same record.
    int t = static_cast<int>(record->size) - 1000;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, 8);
    EXPECT_EQ(record->checksum, sums[t]);
}

} // namespace
} // namespace pwk
