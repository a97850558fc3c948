// `pwk download` against `pwk share` with both real binaries and no relay flag: the content
// crosses a data channel on 127.0.0.1 (the sender prints its finish line and never the line of
// an HTTP download), plain and encrypted; a channel dropped midway goes on over HTTP from the
// bytes already written, also into a pipe.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"

namespace clitest {
namespace {

// Both sides gather on loopback only; the download command may not quietly use HTTP.
const std::vector<std::string> LOOPBACK_PEERS{"WEBRTC_LOCAL_ADDRESS=127.0.0.1"};

const std::string SENDER_FINISH = "Finish transfer ";
const std::string HTTP_DOWNLOAD = "Downloading by user";

class SharePeerToPeer : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
        // Over three transfer chunks, and not a whole number of them.
        content_ = patternedBytes(3 * 262144 + 4099, 7919, 251);
        writeFile(dir_ / "source.bin", content_);
    }

    // The share of source.bin without a relay flag; `words` come after the path.
    std::vector<std::string> share(const std::vector<std::string>& words, int port) const {
        std::vector<std::string> argv{
            BINARY.string(), "--log-level",       "INFO", "share", "source.bin",
            "--port",        std::to_string(port)};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }

    std::string content_;
};

TEST_F(SharePeerToPeer, ContentCrossesTheDataChannelWholePlainAndEncrypted) {
    struct Case {
        std::string what;
        std::vector<std::string> shareWords;
    };
    for (const Case& c : {Case{"plain", {}}, Case{"encrypted", {"--e2ee"}}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words = c.shareWords;
        words.insert(words.end(), {"--max-downloads", "1"});
        ProgramRun sender(dir_, share(words, pwk::getAvailablePort()), "share-" + c.what,
                          LOOPBACK_PEERS);
        std::string link = sender.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << sender.out() << sender.err();

        std::vector<std::string> env = LOOPBACK_PEERS;
        env.push_back("DISABLE_HTTP_FALLBACK=True");
        const fs::path got = dir_ / ("got-" + c.what + ".bin");
        Outcome d = ProgramRun(dir_, {BINARY.string(), "download", link, "-o", got.string()},
                               "download-" + c.what, env)
                        .wait(60s);
        EXPECT_EQ(d.code, 0) << d.out << d.err;
        EXPECT_TRUE(readFile(got) == content_) << "the saved file differs from the source";
        EXPECT_NE((d.out + d.err).find("Checksum verified"), std::string::npos) << d.out << d.err;

        // One download over the channel is the share's limit: it ends by itself.
        Outcome s = sender.wait(30s);
        EXPECT_EQ(s.code, 0) << s.out << s.err;
        EXPECT_NE(s.out.find(SENDER_FINISH), std::string::npos) << s.out;
        EXPECT_EQ(s.out.find(HTTP_DOWNLOAD), std::string::npos) << s.out;
    }
}

TEST_F(SharePeerToPeer, AChannelDroppedMidwayGoesOnOverHttpFromTheBytesWritten) {
    struct Case {
        std::string what;
        std::vector<std::string> output; // the download command's output words
    };
    for (const Case& c : {Case{"file", {"-o", "got.bin"}}, Case{"pipe", {"-o", "-"}}}) {
        SCOPED_TRACE(c.what);
        ProgramRun sender(dir_, share({}, pwk::getAvailablePort()), "share-" + c.what,
                          LOOPBACK_PEERS);
        std::string link = sender.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << sender.out() << sender.err();

        std::vector<std::string> env = LOOPBACK_PEERS;
        env.insert(env.end(),
                   {"WEBRTC_CLI_SIMULATE_STALL=True", "WEBRTC_CLI_STALL_AFTER_BYTES=524288"});
        std::vector<std::string> argv{BINARY.string(), "download", link};
        argv.insert(argv.end(), c.output.begin(), c.output.end());
        Outcome d = ProgramRun(dir_, argv, "download-" + c.what, env).wait(60s);
        EXPECT_EQ(d.code, 0) << d.err;
        std::string received = c.what == "pipe" ? d.out : readFile(dir_ / "got.bin");
        EXPECT_EQ(received.size(), content_.size());
        EXPECT_TRUE(received == content_) << "the result differs from the source";
        EXPECT_NE((d.out + d.err).find("HTTP fallback"), std::string::npos) << d.err;

        // The rest came over HTTP, from where the channel stopped.
        EXPECT_TRUE(sender.waitForOutput(HTTP_DOWNLOAD)) << sender.out();
        EXPECT_NE(sender.err().find("Starting WebRTC transfer to peer"), std::string::npos)
            << sender.err();
        ::kill(sender.pid(), SIGINT);
        EXPECT_EQ(sender.wait(30s).code, 0);
    }
}

} // namespace
} // namespace clitest
