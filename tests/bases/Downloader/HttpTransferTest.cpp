// The HTTP road against loopback servers: whole files, resume ranges, a transfer cut at
// random points, a stalled server, Ctrl+C, and an encrypted share from a chunk boundary.

#include <gtest/gtest.h>

#include <random>

#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/Kernel/Interrupt.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using namespace downloadertest;
using namespace std::chrono_literals;

TEST(Downloader, WholeFilesOfEverySizeArriveIntactAndVerified) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1048577}}) {
        SCOPED_TRACE(size);
        Workspace w(size, "file.bin", static_cast<unsigned>(size));
        Share share(w);
        Client client;
        std::string path = client.downloader.downloadFile(share.link(), w.out().string());
        EXPECT_EQ(path, w.out("file.bin").string());
        ASSERT_TRUE(fs::exists(path));
        int status = -1;
        testing::runCommand("cmp -s " + w.source.string() + " " + path, &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(client.said("Peer-to-peer transfer is switched off (DISABLE_WEBRTC), using "
                                "HTTP download..."));
        if (size > 0) {
            EXPECT_TRUE(client.said("Checksum verified"));
        }
    }
}

TEST(Downloader, ResumeKeepsThePartialFileAndAsksFromItsLength) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    Workspace w(300000);
    Share share(w);
    fs::path out = w.out("data.bin");
    // Bytes that differ from the source: kept only when the client asks for the rest alone,
    // and found out by the check of the whole file, which the sender hashes for a resume.
    writeFile(out, std::string(1000, 'X'));
    Client client;
    std::string failure = failureOf(
        [&] { client.downloader.downloadFile(share.link(), out.string(), std::nullopt, true); });
    EXPECT_EQ(failure.rfind("Checksum verification failed: local=", 0), 0u) << failure;
    // Never under the final name: the bytes stay in the part file.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(readFile(out.string() + ".part") ==
                std::string(1000, 'X') + w.content.substr(1000));
    EXPECT_TRUE(client.said("Resuming download from"));
    EXPECT_FALSE(client.said("Checksum verified"));

    // The sender's own first bytes: the resumed file is verified.
    fs::remove(out.string() + ".part");
    writeFile(out, w.content.substr(0, 1000));
    Client matching;
    matching.downloader.downloadFile(share.link(), out.string(), std::nullopt, true);
    EXPECT_TRUE(readFile(out) == w.content);
    EXPECT_TRUE(matching.said("Resuming download from"));
    EXPECT_TRUE(matching.said("Checksum verified"));

    // Complete now: resuming again fetches nothing.
    auto before = share.events.count("/download/create");
    Client again;
    again.downloader.downloadFile(share.link(), out.string(), std::nullopt, true);
    EXPECT_TRUE(again.said("File already downloaded"));
    EXPECT_EQ(share.events.count("/download/create"), before);

    // Without resume an existing file is replaced by a fresh download.
    writeFile(out, std::string(500000, 'Y'));
    Client fresh;
    fresh.downloader.downloadFile(share.link(), out.string());
    EXPECT_TRUE(readFile(out) == w.content);
}

TEST(Downloader, CtrlCEndsTheTransferPromptlyAndTheRunResumes) {
    Workspace w(4 * 1048576);
    Share share(w);
    fs::path out = w.out("data.bin");
    Interrupt::reset();
    std::int64_t seen = 0;
    WebRTCDownloader interrupted([](const std::string&) {},
                                 [&seen](std::int64_t received, std::int64_t) {
                                     seen = received;
                                     if (received >= 100000) Interrupt::request();
                                 });
    EXPECT_THROW(interrupted.downloadFile(share.link(), out.string()), UserInterrupt);
    Interrupt::reset();
    EXPECT_FALSE(fs::exists(out)) << "a partial file under the final name";
    auto kept = fs::file_size(out.string() + ".part");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, w.content.size());

    Client client;
    client.downloader.downloadFile(share.link(), out.string(), std::nullopt, true);
    EXPECT_TRUE(readFile(out) == w.content);
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
}

TEST(Downloader, EncryptedShareDecryptsAndResumesFromAChunkBoundary) {
    Workspace w(3 * 262144 + 1000, "secret.bin");
    Share share(w, e2eeConfig());
    Client client;
    std::string path = client.downloader.downloadFile(share.link(), w.out().string());
    EXPECT_TRUE(readFile(path) == w.content);
    EXPECT_TRUE(client.said("🔒 End-to-end encryption detected"));
    // Only an upload's embedded commitment is checked against a key the user holds.
    EXPECT_FALSE(client.said("Encryption key verified"));
    EXPECT_TRUE(client.said("Checksum verified")); // over the ciphertext, as the sender hashed

    // Plain bytes arrive a chunk at a time: progress reports only moves, never the same count
    // once per network read.
    std::vector<std::int64_t> reports;
    WebRTCDownloader counted(
        [](const std::string&) {},
        [&](std::int64_t received, std::int64_t) { reports.push_back(received); });
    counted.downloadFile(share.link(), w.out("counted.bin").string());
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::adjacent_find(reports.begin(), reports.end(), std::greater_equal<>()) ==
                reports.end());
    EXPECT_EQ(reports.back(), static_cast<std::int64_t>(w.content.size()));

    // A partial file that ends inside chunk 1 is cut back to the start of that chunk.
    fs::path out = w.out("secret.bin");
    writeFile(out, std::string(262144, 'X') + std::string(37856, 'Z'));
    Client resumed;
    resumed.downloader.downloadFile(share.link(), out.string(), std::nullopt, true);
    EXPECT_TRUE(readFile(out) == std::string(262144, 'X') + w.content.substr(262144));
}

TEST(DownloaderRules, APartialReplyMustStartWhereTheFileEnds) {
    Workspace w(5000);
    fs::path out = w.out("standin.bin");
    {
        StandIn wrong(w, {"--range-start", "0"});
        writeFile(out, w.content.substr(0, 1000));
        Client client;
        EXPECT_EQ(failureOf([&] {
                      client.downloader.downloadFile(wrong.link(), out.string(), std::nullopt,
                                                     true);
                  }),
                  "Server does not support resume");
        // The user's partial file became the part file, unchanged.
        EXPECT_TRUE(readFile(out.string() + ".part") == w.content.substr(0, 1000));
        EXPECT_FALSE(fs::exists(out));
    }
    {
        StandIn right(w, {});
        Client client;
        client.downloader.downloadFile(right.link(), out.string(), std::nullopt, true);
        EXPECT_TRUE(readFile(out) == w.content);
        EXPECT_FALSE(fs::exists(out.string() + ".part"));
        EXPECT_TRUE(client.said("Resuming download from 1K / 5K"));
        // The bytes on disk were hashed first: the whole file is verified.
        EXPECT_TRUE(client.said("Checksum verified"));
        auto gets = requests(right.process, "GET", "/download");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0]["range"], "bytes=1000-");
    }
}

TEST(DownloaderRules, ATransferCutAtRandomPointsResumesToTheSameBytes) {
    Workspace w(300000, "cut.bin", 11);
    std::mt19937 random(20261216);
    std::uniform_int_distribution<std::size_t> point(1, w.content.size() - 1);
    fs::path out = w.out("standin.bin");
    StandIn s(w, {});
    for (int i = 0; i < 10; ++i) {
        std::size_t cut = point(random);
        SCOPED_TRACE(cut);
        fs::remove(out);
        fs::remove(out.string() + ".part");
        s.process.send("cut " + std::to_string(cut));
        ASSERT_TRUE(s.process.waitFor("{\"armed\": " + std::to_string(cut) + "}", 10s));
        Client first;
        std::string failure =
            failureOf([&] { first.downloader.downloadFile(s.link(), out.string()); });
        EXPECT_EQ(failure.rfind("Network error during HTTP download: ", 0), 0u) << failure;
        EXPECT_EQ(fs::file_size(out.string() + ".part"), cut);
        EXPECT_FALSE(fs::exists(out));
        Client second;
        second.downloader.downloadFile(s.link(), out.string(), std::nullopt, true);
        EXPECT_TRUE(readFile(out) == w.content);
        EXPECT_TRUE(second.said("Checksum verified"));
    }
}

TEST(DownloaderStandIn, ResumeRefusedWhenTheServerIgnoresRanges) {
    Workspace w(5000);
    StandIn s(w, {"--no-ranges"});
    fs::path out = w.out("standin.bin");
    writeFile(out, w.content.substr(0, 1000));
    Client client;
    EXPECT_EQ(failureOf([&] {
                  client.downloader.downloadFile(s.link(), out.string(), std::nullopt, true);
              }),
              "Server does not support resume");
    // Nothing appended: the partial file waits as the part file for a later resume.
    EXPECT_TRUE(readFile(out.string() + ".part") == w.content.substr(0, 1000));
    EXPECT_TRUE(s.process.waitFor("\"range\": \"bytes=1000-\"", std::chrono::seconds(5)));
}

TEST(DownloadCommandRules, AStalledServerIsCutAfterTheStallTimeOut) {
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    Workspace w(400000);
    // Half the body, then silence until the client leaves: only the stall time-out ends it
    // (a client that waits gets the rest at last, and succeeds).
    StandIn s(w, {"--stall"});
    Outcome r = shell("HTTP_DEFAULT_MIN_STALL_TIMEOUT_SECONDS=2 " + pwkBinary().string() +
                      " --cli download " + s.link() + " -o " + w.out("x.bin").string());
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("Download failed: Network error during HTTP download: "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(fs::file_size(w.out("x.bin.part")), 200000u); // kept for a resume
    EXPECT_FALSE(fs::exists(w.out("x.bin")));
}

TEST(DownloadCommand, CtrlCEndsAStalledDownloadWithTheExitLine) {
    fs::path pwk = fs::path(PWK_BINARY_DIR) / "pwk";
    if (!fs::exists(pwk)) GTEST_SKIP() << "pwk not built";
    Workspace w(400000);
    StandIn s(w, {"--stall"}); // half the body, then 30 s of silence
    fs::path out = w.out("part.bin");
    fs::path part = w.out("part.bin.part");
    auto started = std::chrono::steady_clock::now();
    std::string said =
        testing::runCommand("bash -c '" + pwk.string() + " --cli download " + s.link() + " -o " +
                            out.string() + " >" + (w.dir / "log.txt").string() +
                            " 2>&1 & pid=$!; "
                            // Ctrl+C once the stand-in's half of the body has arrived.
                            "for i in $(seq 300); do [ \"$(stat -c %s " +
                            part.string() +
                            " 2>/dev/null)\" = 200000 ] && break; sleep 0.1; done; kill -INT $pid; "
                            "wait $pid; echo rc=$?'");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_NE(said.find("rc=130"), std::string::npos) << said; // interrupted is no success
    EXPECT_NE(readFile(w.dir / "log.txt").find("Exiting on user request (Ctrl+C)..."),
              std::string::npos)
        << readFile(w.dir / "log.txt");
    // What arrived before the stall stays for a resume.
    EXPECT_EQ(fs::file_size(part), 200000u);
    EXPECT_FALSE(fs::exists(out));
}


} // namespace
} // namespace pwk
