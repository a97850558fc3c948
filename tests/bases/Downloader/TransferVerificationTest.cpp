// How a download is verified: the hash of what arrived, the sender's checksum record, a
// corrupting relay and the sender's /status watch.

#include <gtest/gtest.h>

#include "bases/Checksum/Blake2.h"
#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/Downloader/ReceiveHasher.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using namespace downloadertest;
using namespace std::chrono_literals;

TEST(DownloaderRules, TheHashingThreadSeesEveryByteInOrder) {
    const std::size_t block = ReceiveHasher::BLOCK_SIZE;
    std::string data = seededBytes(5 * block + 12345, 9);
    // Piece sizes that end before, on and across block boundaries, and many tiny ones.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, block - 1, block, block + 1,
                              3 * block + 17, data.size()}) {
        SCOPED_TRACE(piece);
        std::size_t total = piece == 1 ? 100000 : data.size();
        ReceiveHasher hasher;
        for (std::size_t at = 0; at < total; at += piece) {
            std::size_t n = std::min(piece, total - at);
            hasher.update(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()) + at, n));
        }
        Blake2bHasher reference;
        reference.update(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), total));
        EXPECT_EQ(hasher.hexDigest(), reference.hexDigest());
        EXPECT_THROW(hasher.update(ByteView()), RuntimeError);
    }
    ReceiveHasher empty;
    EXPECT_EQ(empty.hexDigest(), Blake2bHasher().hexDigest());
}

TEST(DownloaderRules, ChecksumRecordsThatSkipOrFail) {
    Workspace w(4000);
    struct Case {
        std::string mode, failure;
        bool verified;
    };
    for (const Case& c : std::vector<Case>{
             {"not-ready", "<no failure>", false},
             {"webrtc", "<no failure>", false},
             {"empty", "Checksum verification failed: remote checksum is empty", false},
             {"good", "<no failure>", true},
             // This transfer's record comes after an earlier one of another road.
             {"late", "<no failure>", true},
         }) {
        SCOPED_TRACE(c.mode);
        StandIn s(w, {"--checksum", c.mode});
        Client client;
        fs::remove(w.out("standin.bin"));
        fs::remove(w.out("standin.bin.part"));
        EXPECT_EQ(failureOf([&] { client.downloader.downloadFile(s.link(), w.out().string()); }),
                  c.failure);
        EXPECT_EQ(client.said("Checksum verified"), c.verified);
        // A failed check keeps the bytes out of the final name.
        bool failed = c.failure != "<no failure>";
        EXPECT_TRUE(readFile(w.out(failed ? "standin.bin.part" : "standin.bin")) == w.content);
        EXPECT_EQ(fs::exists(w.out("standin.bin")), !failed);
    }
}

TEST(DownloadCommandRules, ACorruptedByteInTransitFailsTheDownload) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    Workspace w(500000);
    Share share(w);
    FixtureProcess relay({"python3", fixturePath("downloader/flip_proxy.py"),
                          std::to_string(share.running.port()), "--offset", "333333"});
    std::string link = "http://127.0.0.1:" + std::to_string(relay.port()) + "/" + UID;
    Outcome r =
        shell(pwkBinary().string() + " --cli download " + link + " -o " + w.out("x.bin").string());
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("Download failed: Checksum verification failed: local="),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(relay.waitFor("\"flipped\"", 5s));
    // What failed its check never gets the final name.
    EXPECT_FALSE(fs::exists(w.out("x.bin")));
    EXPECT_EQ(fs::file_size(w.out("x.bin.part")), w.content.size());
    // The same share without the relay is fine.
    Outcome direct = shell(pwkBinary().string() + " --cli download " + share.link() +
                           " --stdout | cmp - " + w.source.string());
    EXPECT_EQ(direct.rc, 0) << direct.out;
}

TEST(DownloaderStandIn, ChecksumPassFailAndForeignTransport) {
    Workspace w(70000);
    {
        StandIn good(w, {});
        Client client;
        client.downloader.downloadFile(good.link(), w.out().string());
        EXPECT_TRUE(client.said("Checksum verified"));
        // The receipt goes to the sender with the id and the bytes received.
        EXPECT_TRUE(good.process.waitFor("receivedBytes\\\":70000", std::chrono::seconds(10)));
    }
    {
        StandIn bad(w, {"--checksum", "bad"});
        Client client;
        std::string failure =
            failureOf([&] { client.downloader.downloadFile(bad.link(), w.out().string()); });
        EXPECT_EQ(failure.rfind("Checksum verification failed: local=", 0), 0u) << failure;
        EXPECT_TRUE(readFile(w.out("standin.bin")) == w.content); // the file stays
    }
    {
        StandIn webrtc(w, {"--checksum", "webrtc"});
        Client client;
        client.downloader.downloadFile(webrtc.link(), w.out().string());
        EXPECT_FALSE(client.said("Checksum verified"));
        EXPECT_TRUE(readFile(w.out("standin.bin")) == w.content);
    }
}

TEST(DownloaderStandIn, SenderFailureEndsABlockedRead) {
    Workspace w(200000);
    StandIn s(w, {"--stall", "--status-error", "FolderChangedException"});
    Client client;
    client.downloader.statusPollInterval = std::chrono::milliseconds(100);
    auto started = std::chrono::steady_clock::now();
    try {
        client.downloader.downloadFile(s.link(), w.out().string());
        ADD_FAILURE() << "no failure";
    } catch (const FolderChangedException& e) {
        EXPECT_STREQ(e.what(), "The folder changed on the sender's side");
    }
    // The stand-in holds the body for 30 s; the watch ends it long before.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

} // namespace
} // namespace pwk
