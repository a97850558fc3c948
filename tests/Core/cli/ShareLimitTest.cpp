// The download limit of a share with the real binary, against plain HTTP clients that never
// send a completion notice: a download holds its place in the limit from its reply's start to
// its count, so neither the requests in between nor parallel ones get another copy, while a
// transfer that was cut gives its place back for the retry.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Http/RawClient.h"

namespace {

using namespace clitest;
using pwk::testing::RawClient;

const char* GONE =
    "This resource has already been downloaded and is no longer available (single-use only).";

class ShareLimit : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    }

    // `keygen --share`, started: it writes recipient.pwkkey, then prints its link.
    ProgramRun startKeyShare() {
        return ProgramRun(dir_, {BINARY.string(), "--cli", "keygen", "--share"}, "keyshare",
                          {"DISABLE_WEBRTC=True"});
    }

    // curl of `link` into `file`; the status code it saw ("000": no connection).
    std::string curl(const std::string& link, const std::string& file, const std::string& tag) {
        Outcome o =
            ProgramRun(dir_, {"curl", "-s", "-o", file, "-w", "%{http_code}", link}, tag).wait();
        return o.out;
    }

    // `count` curls of `link` started together; how many got 200 with exactly `content`, and
    // whether every other one got the limit's reply or found the share ended.
    struct Crowd {
        int whole = 0, refused = 0, other = 0;
    };
    Crowd parallelCurls(const std::string& link, const std::string& content, int count) {
        std::vector<std::unique_ptr<ProgramRun>> runs;
        for (int i = 0; i < count; ++i) {
            std::string file = "par" + std::to_string(i) + ".bin";
            runs.push_back(std::make_unique<ProgramRun>(
                dir_,
                std::vector<std::string>{"curl", "-s", "-o", file, "-w", "%{http_code}", link},
                "par" + std::to_string(i)));
        }
        Crowd crowd;
        for (int i = 0; i < count; ++i) {
            std::string status = runs[static_cast<std::size_t>(i)]->wait(120s).out;
            std::string got = readFile(dir_ / ("par" + std::to_string(i) + ".bin"));
            if (status == "200" && got == content)
                ++crowd.whole;
            else if ((status == "410" && got == GONE) || status == "000")
                ++crowd.refused;
            else
                ++crowd.other;
        }
        return crowd;
    }
};

TEST_F(ShareLimit, ParallelRequestsGetOneCopyAtTheLimitOfOne) {
    const std::string content = patternedBytes(48 * 1024 * 1024 + 11, 13, 65537);
    writeFile(dir_ / "source.bin", content);
    ProgramRun share(dir_, shareCommand({"source.bin", "--max-downloads", "1"}), "share");
    std::string link = share.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    Crowd crowd = parallelCurls(link + "/download", content, 20);
    RecordProperty("copies_given", crowd.whole);
    EXPECT_EQ(crowd.whole, 1);
    EXPECT_EQ(crowd.refused, 19);
    EXPECT_EQ(crowd.other, 0);
    Outcome o = share.wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Maximum downloads (1) reached."), std::string::npos) << o.out;
}

// A transfer cut at a tenth gives its place back: the recipient's retry gets the content. Two
// ranges of one logical download share one place, while a stranger's request beside them does
// not get one.
TEST_F(ShareLimit, ACutTransferLeavesTheRetryAndRangesOfOneDownloadShareThePlace) {
    const std::size_t size = 64 * 1024 * 1024 + 5;
    const std::string content = patternedBytes(size, 29, 4093);
    writeFile(dir_ / "source.bin", content);
    const int port = pwk::getAvailablePort();
    ProgramRun share(dir_, shareCommand({"source.bin", "--max-downloads", "1"}, port), "share");
    std::string link = share.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    const std::string path = link.substr(link.rfind('/')) + "/download";
    auto get = [&](const std::string& extra, const std::string& query = "") {
        auto c = std::make_unique<RawClient>(port);
        c->send("GET " + path + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
        return c;
    };
    {
        auto cut = get("");
        std::string head = cut->readUntil("\r\n\r\n");
        ASSERT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
        cut->readExactly(size / 10);
    } // closed with bytes unread: the share sees a reset
    ASSERT_TRUE(share.waitForOutput("Connection disconnected")) << share.out();

    // Both parts of logical download "one" are out before either is read.
    const std::size_t half = size / 2;
    auto first = get("Range: bytes=0-" + std::to_string(half - 1) + "\r\n", "?dl=one");
    auto second = get("Range: bytes=" + std::to_string(half) + "-\r\n", "?dl=one");
    std::string firstHead = first->readUntil("\r\n\r\n");
    std::string secondHead = second->readUntil("\r\n\r\n");
    // Both parts are in flight, unread: a request of no logical download finds no place.
    auto stranger = get("Connection: close\r\n");
    std::string refused = stranger->readReply();
    EXPECT_EQ(refused.rfind("HTTP/1.1 410 ", 0), 0u) << refused.substr(0, 200);
    ASSERT_EQ(firstHead.rfind("HTTP/1.1 206 ", 0), 0u) << firstHead;
    ASSERT_EQ(secondHead.rfind("HTTP/1.1 206 ", 0), 0u) << secondHead;
    // Read side by side: a part left unread would meet the share's write stall time.
    std::string firstPart, secondPart;
    {
        std::jthread reader([&] {
            try {
                firstPart = first->readExactly(half);
            } catch (const std::exception& e) {
                firstPart = e.what();
            }
        });
        secondPart = second->readExactly(size - half);
    }
    EXPECT_TRUE(firstPart + secondPart == content);
    Outcome o = share.wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Maximum downloads (1) reached."), std::string::npos) << o.out;
}

TEST_F(ShareLimit, SequentialPlainDownloadsGetTheContentOnlyUpToTheLimit) {
    const std::string content = patternedBytes(2 * 1024 * 1024 + 3, 101, 4099);
    writeFile(dir_ / "source.bin", content);
    for (int limit : {1, 2}) {
        SCOPED_TRACE(limit);
        ProgramRun share(dir_,
                         shareCommand({"source.bin", "--max-downloads", std::to_string(limit)}),
                         "share" + std::to_string(limit));
        std::string link = share.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << share.out() << share.err();
        int whole = 0, gone = 0;
        for (int i = 0; i < 20; ++i) {
            std::string file = "got" + std::to_string(i) + ".bin";
            std::string status = curl(link + "/download", file, "curl" + std::to_string(i));
            if (status == "200") {
                EXPECT_TRUE(readFile(dir_ / file) == content) << "request " << i;
                ++whole;
            } else if (status == "410") {
                EXPECT_EQ(readFile(dir_ / file), GONE) << "request " << i;
                ++gone;
            } else {
                EXPECT_EQ(status, "000") << "request " << i; // the share has ended
            }
        }
        EXPECT_EQ(whole, limit);
        EXPECT_GT(gone, 0);
        // The waits run out without a notice: each counts, and the share ends by itself.
        Outcome o = share.wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_NE(o.out.find("Maximum downloads (" + std::to_string(limit) + ") reached."),
                  std::string::npos)
            << o.out;
    }
}

// keygen --share hands its private key to one downloader only, also to a plain client.
TEST_F(ShareLimit, KeyShareGivesTheKeyToASecondClientNever) {
    ProgramRun keyShare = startKeyShare();
    std::string link = keyShare.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << keyShare.out() << keyShare.err();
    std::string key = readFile(dir_ / "recipient.pwkkey");
    ASSERT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));

    EXPECT_EQ(curl(link, "first.pwkkey", "first"), "200");
    EXPECT_EQ(readFile(dir_ / "first.pwkkey"), key);
    std::this_thread::sleep_for(1s); // a second recipient, a moment later
    std::string second = curl(link, "second.pwkkey", "second");
    EXPECT_NE(second, "200");
    EXPECT_EQ(readFile(dir_ / "second.pwkkey").find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(keyShare.wait().code, 0);
    EXPECT_FALSE(fs::exists(dir_ / "recipient.pwkkey"));
}

// Five recipients asking at the same moment: one of them gets the key.
TEST_F(ShareLimit, KeyShareGivesTheKeyToOneOfFiveParallelClients) {
    ProgramRun keyShare = startKeyShare();
    std::string link = keyShare.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << keyShare.out() << keyShare.err();
    std::string key = readFile(dir_ / "recipient.pwkkey");
    ASSERT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    Crowd crowd = parallelCurls(link, key, 5);
    RecordProperty("keys_given", crowd.whole);
    EXPECT_EQ(crowd.whole, 1);
    EXPECT_EQ(crowd.refused + crowd.other, 4);
    for (int i = 0; i < 5; ++i) {
        std::string got = readFile(dir_ / ("par" + std::to_string(i) + ".bin"));
        if (got != key) {
            EXPECT_EQ(got.find("PRIVATE KEY"), std::string::npos) << i;
        }
    }
    EXPECT_EQ(keyShare.wait().code, 0);
}

} // namespace
