// The download limit of a share with the real binary, against plain HTTP clients that never
// send a completion notice: a download whose last byte went out holds its place in the limit
// during the wait for that notice, so the limit is never exceeded by the requests in between.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Core/cli/CliTestSupport.h"

namespace {

using namespace clitest;

const char* GONE =
    "This resource has already been downloaded and is no longer available (single-use only).";

class ShareLimit : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    }

    // curl of `link` into `file`; the status code it saw ("000": no connection).
    std::string curl(const std::string& link, const std::string& file, const std::string& tag) {
        Outcome o =
            ProgramRun(dir_, {"curl", "-s", "-o", file, "-w", "%{http_code}", link}, tag).wait();
        return o.out;
    }
};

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
    ProgramRun keyShare(dir_, {BINARY.string(), "--cli", "keygen", "--share"}, "keyshare",
                        {"DISABLE_WEBRTC=True"});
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

} // namespace
