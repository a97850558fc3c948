// `pwk download` against `pwk share` with both real binaries and no relay flag: the content
// crosses a data channel on 127.0.0.1 (the sender prints its finish line and never the line of
// an HTTP download), plain and encrypted; a channel dropped midway goes on over HTTP from the
// bytes already written, also into a pipe; a sender that vanishes or freezes mid-transfer ends
// the attempt after the receive stall time; the HTTP fallback never writes into a file it found;
// a failing hook receiver fails one transfer, not the share; the completion notice waits for
// the checksum.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "fixtures/FixtureProcess.h"

namespace clitest {
namespace {

using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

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
            BINARY.string(), "--cli",      "--log-level", "INFO",
            "share",         "source.bin", "--port",      std::to_string(port)};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }

    // A share of source.bin (`words` come after the path) and its link, once printed.
    std::unique_ptr<ProgramRun> startShare(const std::vector<std::string>& words,
                                           const std::string& tag, std::string& link) {
        auto sender = std::make_unique<ProgramRun>(dir_, share(words, pwk::getAvailablePort()),
                                                   tag, LOOPBACK_PEERS);
        link = sender->waitForLine("http://127.0.0.1:");
        EXPECT_FALSE(link.empty()) << sender->out() << sender->err();
        return sender;
    }

    std::string content_;
};

// The size of a file, 0 when there is none.
std::uintmax_t sizeOf(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Whether a download has said that it ended.
bool downloadEnded(const ProgramRun& run) {
    std::string out = run.out();
    return out.find("Downloaded: ") != std::string::npos ||
           out.find("Download failed") != std::string::npos;
}

// Waits until `p` holds at least `bytes`, the download has ended or `limit` has passed;
// whether it got there.
bool waitForBytes(ProgramRun& run, const fs::path& p, std::uintmax_t bytes,
                  std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && sizeOf(p) < bytes && !downloadEnded(run))
        std::this_thread::sleep_for(2ms);
    return sizeOf(p) >= bytes;
}

// The port of a link "http://127.0.0.1:PORT/UID", and its path.
int portOf(const std::string& link) { return std::stoi(link.substr(link.rfind(':') + 1)); }
std::string pathOf(const std::string& link) { return link.substr(link.find('/', link.rfind(':'))); }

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
        Outcome d =
            ProgramRun(dir_, {BINARY.string(), "--cli", "download", link, "-o", got.string()},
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
        std::vector<std::string> argv{BINARY.string(), "--cli", "download", link};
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

TEST_F(SharePeerToPeer, TheFallbackNeverWritesIntoAFileItFoundThere) {
    // The user's own file of the share's name, smaller and larger than the share.
    for (std::size_t mine : {std::size_t{35000}, content_.size() + 1000}) {
        SCOPED_TRACE(mine);
        std::string link;
        auto sender = startShare({}, "share-" + std::to_string(mine), link);
        ASSERT_FALSE(link.empty());

        const fs::path folder = dir_ / ("dl-" + std::to_string(mine));
        fs::create_directories(folder);
        const std::string own = patternedBytes(mine, 3, 17);
        writeFile(folder / "source.bin", own);
        std::vector<std::string> env = LOOPBACK_PEERS;
        env.insert(env.end(),
                   {"WEBRTC_CLI_SIMULATE_CONNECTION_HANG=True", "WEBRTC_CLI_CONNECTION_TIMEOUT=3"});
        Outcome d =
            ProgramRun(folder, {BINARY.string(), "--cli", "download", link}, "download", env)
                .wait(90s);
        EXPECT_EQ(d.code, 0) << d.out << d.err;
        EXPECT_NE(d.out.find("Downloaded: source (1).bin"), std::string::npos) << d.out;
        EXPECT_TRUE(readFile(folder / "source.bin") == own) << "the user's file changed";
        EXPECT_TRUE(readFile(folder / "source (1).bin") == content_);
        EXPECT_FALSE(fs::exists(folder / "source (1).bin.part"));
        EXPECT_NE((d.out + d.err).find("Checksum verified"), std::string::npos) << d.out;
        ::kill(sender->pid(), SIGINT);
        EXPECT_EQ(sender->wait(30s).code, 0);
    }
}

// The hang guard of one test that runs several programs one after another: every wait takes
// what is left of one budget, kept below CTest's time-out, so that a step that hangs is named
// in a failure instead of the whole program being killed without a word.
class Budget {
public:
    explicit Budget(std::chrono::seconds total) : end_(std::chrono::steady_clock::now() + total) {}
    std::chrono::milliseconds left() const {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            end_ - std::chrono::steady_clock::now());
        return std::max(rest, std::chrono::milliseconds(0));
    }

private:
    std::chrono::steady_clock::time_point end_;
};

struct SenderGoneCase {
    const char* what;
    bool killed; // SIGKILL; otherwise SIGSTOP until the download gives up the channel, then SIGCONT
};

std::ostream& operator<<(std::ostream& os, const SenderGoneCase& c) { return os << c.what; }

class SharePeerToPeerSenderGone : public SharePeerToPeer,
                                  public ::testing::WithParamInterface<SenderGoneCase> {};

// Each case is an entry of its own: together their 100 MiB transfers, hashed at both ends,
// outgrow one entry's time on a loaded machine.
TEST_P(SharePeerToPeerSenderGone, ASenderThatVanishesOrFreezesMidTransferEndsTheAttempt) {
    const SenderGoneCase c = GetParam();
    const Budget budget(100s); // CTest ends the entry at 120 s
    // Large enough that the transfer is still running when the sender goes.
    content_ = patternedBytes(100u << 20, 7919, 251);
    writeFile(dir_ / "source.bin", content_);
    ProgramRun sender(dir_, share({}, pwk::getAvailablePort()), "share", LOOPBACK_PEERS);
    const std::string link = sender.waitForLine("http://127.0.0.1:", budget.left());
    ASSERT_FALSE(link.empty()) << "no link from the share\n" << sender.out() << sender.err();

    std::vector<std::string> env = LOOPBACK_PEERS;
    env.push_back("WEBRTC_CLI_RECEIVE_STALL_SECONDS=3");
    const fs::path got = dir_ / "got.bin";
    const fs::path part = got.string() + ".part";
    ProgramRun download(dir_, {BINARY.string(), "--cli", "download", link, "-o", got.string()},
                        "download", env);
    ASSERT_TRUE(waitForBytes(download, part, 3u << 20, budget.left()))
        << "3 MiB never arrived over the channel\n"
        << download.out() << download.err();
    if (c.killed) {
        ::kill(sender.pid(), SIGKILL);
        // Ended by itself within the guard: the stall time and the close of the dead
        // connection, not a wait without end.
        Outcome d = download.wait(budget.left());
        ASSERT_EQ(d.signal, 0) << "the download did not end after the sender was killed\n"
                               << d.out << d.err;
        EXPECT_EQ(d.code, 1) << d.out << d.err;
        EXPECT_NE(d.out.find("WebRTC transfer stalled: nothing received for 3 seconds"),
                  std::string::npos)
            << d.out;
        EXPECT_GE(sizeOf(part), 3u << 20) << "the partial file is kept for --resume";
        EXPECT_LT(sizeOf(part), content_.size());
        EXPECT_FALSE(fs::exists(got));
        sender.wait(1s);
        return;
    }
    // Frozen past the stall time: the download stops waiting for the channel and goes on
    // over HTTP once the sender wakes. The freeze lasts until the download says so, however
    // slowly its watch runs.
    ::kill(sender.pid(), SIGSTOP);
    auto gaveUp = [&] { return download.err().find("HTTP fallback") != std::string::npos; };
    while (!gaveUp() && budget.left() > 0ms && !downloadEnded(download))
        std::this_thread::sleep_for(20ms);
    ::kill(sender.pid(), SIGCONT);
    ASSERT_TRUE(gaveUp()) << "the download kept waiting for a frozen sender\n"
                          << download.out() << download.err();
    Outcome d = download.wait(budget.left());
    ASSERT_EQ(d.signal, 0) << "the download over HTTP did not end\n" << d.out << d.err;
    EXPECT_EQ(d.code, 0) << d.out << d.err;
    EXPECT_TRUE(readFile(got) == content_) << "the result differs from the source";
    EXPECT_FALSE(fs::exists(part));
    ::kill(sender.pid(), SIGINT);
    Outcome s = sender.wait(budget.left());
    EXPECT_EQ(s.signal, 0) << "the share did not end on Ctrl+C\n" << s.err;
    EXPECT_EQ(s.code, 0) << s.out << s.err;
}

INSTANTIATE_TEST_SUITE_P(Ends, SharePeerToPeerSenderGone,
                         ::testing::Values(SenderGoneCase{"killed", true},
                                           SenderGoneCase{"frozen", false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(SharePeerToPeer, AFailingHookReceiverFailsOneTransferNotTheShare) {
    struct Case {
        std::string what, reply;
    };
    for (const Case& c : {Case{"refuses", R"({"status": 500, "body": "no"})"},
                          Case{"too slow", R"({"status": 200, "body": "{}", "delay": 12})"}}) {
        SCOPED_TRACE(c.what);
        FixtureProcess receiver({"python3", fixturePath("hook/hook_receiver.py"),
                                 "--config",
                                 R"({"events": {"/webrtc/transfer/create": )" + c.reply + "}}"});
        std::vector<std::string> argv{BINARY.string(), "--cli", "--hook",
                                      "http://127.0.0.1:" + std::to_string(receiver.port()) +
                                          "/events"};
        std::vector<std::string> words = share({}, pwk::getAvailablePort());
        argv.insert(argv.end(), words.begin() + 1, words.end());
        ProgramRun sender(dir_, argv, "share-" + c.what, LOOPBACK_PEERS);
        std::string link = sender.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << sender.out() << sender.err();

        const std::string got = "got-" + c.what + ".bin";
        Outcome d = ProgramRun(dir_, {BINARY.string(), "--cli", "download", link, "-o", got},
                               "download-" + c.what, LOOPBACK_PEERS)
                        .wait(90s);
        EXPECT_EQ(d.code, 0) << d.out << d.err;
        EXPECT_TRUE(readFile(dir_ / got) == content_);
        EXPECT_NE((d.out + d.err).find("HTTP fallback"), std::string::npos) << d.out;
        // The share lives on and ends as asked, not by a signal.
        EXPECT_TRUE(portOpen(portOf(link)));
        ::kill(sender.pid(), SIGINT);
        Outcome s = sender.wait(30s);
        EXPECT_EQ(s.signal, 0) << s.err;
        EXPECT_EQ(s.code, 0) << s.out << s.err;
        EXPECT_NE(s.err.find("Error sending file"), std::string::npos) << s.err;
    }
}

TEST_F(SharePeerToPeer, TheCompletionNoticeWaitsForTheChecksum) {
    // The last download a share allows: bytes that fail their check can still be fetched again.
    std::string link;
    auto sender = startShare({"--max-downloads", "1"}, "share", link);
    ASSERT_FALSE(link.empty());
    FixtureProcess proxy({"python3", fixturePath("downloader/checksum_proxy.py"),
                          std::to_string(portOf(link))});
    std::string viaProxy = "http://127.0.0.1:" + std::to_string(proxy.port()) + pathOf(link);

    Outcome d = ProgramRun(dir_, {BINARY.string(), "--cli", "download", viaProxy, "-o", "got.bin"},
                           "download", LOOPBACK_PEERS)
                    .wait(90s);
    EXPECT_TRUE(proxy.waitFor("\"spoiled\"", 1s)) << "the WebRTC record was not checked";
    EXPECT_EQ(d.code, 0) << d.out << d.err;
    EXPECT_TRUE(readFile(dir_ / "got.bin") == content_);
    EXPECT_NE((d.out + d.err).find("Checksum verified"), std::string::npos) << d.out << d.err;
    Outcome s = sender->wait(30s);
    EXPECT_EQ(s.code, 0) << s.out << s.err;
}

} // namespace
} // namespace clitest
