// The download client receiving over a real data channel on 127.0.0.1: the test plays the
// sender with a peer of the stack, the stand-in carries the signalling between the two.

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/WebRTC/WebRTCStack.h"
#include "fixtures/CaptureLog.h"
#include "support/ScopedEnv.h"
#include "support/WaitFor.h"

namespace pwk::downloadertest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::CaptureLog;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test itself. The loop that runs once makes it a single statement that takes a semicolon.
#define SKIP_WITHOUT_STACK()                                                                       \
    do {                                                                                           \
        if (auto why = webRTCStackUnavailable()) GTEST_SKIP() << *why;                             \
    } while (0)

// How the test's sender behaves after START.
struct SendPlan {
    // Both limits count from the offset the recipient asked for, not from the start of the
    // content, and are looked at only before a block of 262144 bytes. 1048576 is four blocks, so
    // exactly that much goes out; a limit that is no multiple would be rounded up to the next
    // block.
    std::optional<std::size_t> errorAfter; // send "ERROR" once this much was sent
    std::optional<std::size_t> holdAfter;  // send nothing more once this much was sent
    // Unlike the two limits, this is a position in the whole content. It must lie inside it, as
    // the index is not checked.
    std::optional<std::size_t> corruptAt;  // this byte goes out changed
};

class SenderRig {
public:
    SenderRig(const Workspace& w, SendPlan plan, std::vector<std::string> extra = {})
        : content_(w.content), plan_(plan) {
        if (plan_.corruptAt) content_[*plan_.corruptAt] ^= 0x5a;
        offerFile_ = (w.dir / "offer.sdp").string();
        std::vector<std::string> argv{"python3",
                                      fixturePath("downloader/p2p_standin.py"),
                                      w.source.string(),
                                      "--uid",
                                      UID,
                                      "--mode",
                                      "P2P",
                                      "--disposition",
                                      "attachment; filename=data.bin",
                                      "--checksum",
                                      "webrtc",
                                      "--offer",
                                      offerFile_,
                                      "--candidates",
                                      "relay"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The process must run before the peer exists, because onLocalCandidate writes to it.
        stand_ = std::make_unique<FixtureProcess>(argv);

        PeerSettings settings;
        settings.localAddress = "127.0.0.1";
        PeerCallbacks cb;
        cb.onLocalCandidate = [this](const IceCandidate& c) {
            json j = c.end ? json{{"candidate", "end-of-candidates"}}
                           : json{{"candidate", c.candidate},
                                  {"sdpMid", c.sdpMid},
                                  {"sdpMLineIndex", c.sdpMLineIndex}};
            stand_->send("cand " + j.dump());
        };
        offerer_ = PeerConnection::create(loop_, settings, std::move(cb));
        // The channel comes before createOffer, as an offer describes only what the peer has by
        // then; without it the offer would have no data section.
        channel_ = offerer_->createDataChannel("filetransfer");
        ChannelCallbacks chc;
        chc.onText = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
            wake_.notify_all();
        };
        channel_->setCallbacks(std::move(chc));
        writeFile(offerFile_, offerer_->createOffer());
        driver_ = std::jthread([this](std::stop_token stop) { drive(stop); });
    }
    ~SenderRig() {
        driver_.request_stop();
        wake_.notify_all();
        // Assigning an empty thread joins the old one, so the peer is closed only when nothing
        // sends any more. The join can take a while: send looks at the stop token between blocks,
        // and one wait for the buffer may last ten seconds.
        driver_ = {};
        offerer_->close();
    }

    std::string link() const {
        return "http://127.0.0.1:" + std::to_string(stand_->port()) + "/" + UID;
    }
    std::vector<json> requests(const std::string& method, const std::string& path) {
        std::vector<json> out;
        for (const auto& line : stand_->lines()) {
            // A line that is not JSON gives a discarded value instead of an exception, and
            // is_object then skips it. The path is compared by its start, so a query such as
            // "?offset=524288" does not hide a request.
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("method", "") == method &&
                j["path"].get<std::string>().starts_with("/" + UID + path))
                out.push_back(j);
        }
        return out;
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    // Relays the recipient's answer and candidates to our peer; sends the content after START.
    void drive(std::stop_token stop) {
        // lines() gives the whole list each time, so this index keeps an answer or candidate from
        // being applied twice.
        std::size_t seen = 0;
        bool answered = false;
        while (!stop.stop_requested()) {
            auto lines = stand_->lines();
            for (; seen < lines.size(); ++seen) {
                json j = json::parse(lines[seen], nullptr, false);
                if (!j.is_object() || j.value("method", "") != "POST") continue;
                std::string path = j["path"];
                json body = json::parse(j.value("body", ""), nullptr, false);
                if (path.ends_with("/answer")) {
                    offerer_->setRemoteDescription(SdpType::Answer, body["sdp"]);
                    answered = true;
                } else if (path.ends_with("/candidate") &&
                           body["candidate"] != "end-of-candidates") {
                    offerer_->addIceCandidate(body["sdpMLineIndex"], body["candidate"]);
                }
            }
            std::unique_lock lock(mutex_);
            bool started = wake_.wait_for(lock, stop, 10ms, [this] {
                return std::find(texts_.begin(), texts_.end(), "START") != texts_.end();
            });
            // Released before the transfer: onText and texts() need the same mutex and would
            // otherwise wait until all is sent.
            lock.unlock();
            if (started && answered) {
                send(stop);
                return;
            }
        }
    }

    void send(std::stop_token stop) {
        std::size_t offset = 0;
        // The recipient says in its /offer request where to go on, and the latest request counts.
        // 7 is the length of "offset=", and stoul stops at the first character that is no digit,
        // so "offset=524288&x=1" gives 524288. Without the parameter the content is sent from 0.
        auto offers = requests("GET", "/offer");
        if (!offers.empty()) {
            std::string path = offers.back()["path"];
            if (auto at = path.find("offset="); at != std::string::npos)
                offset = std::stoul(path.substr(at + 7));
        }
        for (std::size_t at = offset; at < content_.size() && !stop.stop_requested();
             at += 262144) {
            if (plan_.errorAfter && at - offset >= *plan_.errorAfter) {
                channel_->sendText("ERROR");
                return;
            }
            // Nothing tells the recipient about this: no EOF and no ERROR, and the channel stays
            // open.
            if (plan_.holdAfter && at - offset >= *plan_.holdAfter) return;
            // At most one block is queued at a time, so the content does not pile up in the
            // channel's buffer.
            if (!channel_->waitBufferDrained(10s)) return;
            // In messages a receiver on our stack takes whole and in order, as our sender does.
            std::size_t n = std::min<std::size_t>(262144, content_.size() - at);
            for (std::size_t piece = 0; piece < n; piece += WEBRTC_STACK_SAFE_MESSAGE_SIZE)
                channel_->sendBinary(
                    std::span(reinterpret_cast<const std::uint8_t*>(content_.data()) + at + piece,
                              std::min(WEBRTC_STACK_SAFE_MESSAGE_SIZE, n - piece)));
        }
        // EOF follows only when the data has left the buffer. Empty content skips the loop and
        // sends EOF alone.
        if (channel_->waitBufferDrained(10s)) channel_->sendText("EOF");
    }

    std::string content_;
    SendPlan plan_;
    std::string offerFile_;
    std::unique_ptr<FixtureProcess> stand_;
    std::mutex mutex_;
    // The plain condition_variable has no wait that takes a stop token.
    std::condition_variable_any wake_;
    std::vector<std::string> texts_;
    WebRTCLoop loop_;
    std::shared_ptr<PeerConnection> offerer_;
    std::shared_ptr<DataChannel> channel_;
    std::jthread driver_;
};

// The result must be kept in a variable for the whole test. As a temporary it would put the old
// environment back before the client or the pwk process could see these values.
test::ScopedEnv loopbackPeers() {
    return test::ScopedEnv({{"WEBRTC_STUN_SERVER", ""},
                            {"WEBRTC_LOCAL_ADDRESS", "127.0.0.1"},
                            {"WEBRTC_CLI_CONNECTION_TIMEOUT", "20"}});
}

TEST(WebRTCReceiveRig, WholeContentOverTheChannelVerifiedAndConfirmed) {
    SKIP_WITHOUT_STACK();
    auto env = loopbackPeers();
    Workspace w(3 * 1048576 + 12345);
    SenderRig rig(w, {});
    CaptureLog log("bases.Downloader");
    Client client;
    fs::path out = w.out("data.bin");
    EXPECT_EQ(client.downloader.downloadFile(rig.link(), out.string()), out.string());
    EXPECT_TRUE(readFile(out) == w.content);
    EXPECT_TRUE(client.said("File transfer completed"));
    EXPECT_TRUE(client.said("Checksum verified"));
    // No request for /download means that every byte came over the channel.
    EXPECT_TRUE(rig.requests("GET", "/download").empty());
    EXPECT_EQ(rig.texts(), std::vector<std::string>{"START"});
    std::vector<std::string> seen;
    for (const auto& m : log.messages())
        if (m.starts_with("WebRTC status: ")) seen.push_back(m.substr(15));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "Downloading");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Downloading"), 1);
    ASSERT_TRUE(test::waitFor([&] { return !rig.requests("POST", "/complete").empty(); }));
    EXPECT_EQ(json::parse(rig.requests("POST", "/complete")[0]["body"].get<std::string>()),
              json({{"peerId", "0123456789abcdef0123456789abcdef"}}));
}

TEST(WebRTCReceiveRig, ASenderErrorMidwayContinuesOverHTTPFromTheBytesWritten) {
    SKIP_WITHOUT_STACK();
    auto env = loopbackPeers();
    Workspace w(2 * 1048576 + 777);
    SenderRig rig(w, {.errorAfter = 1048576, .holdAfter = std::nullopt, .corruptAt = std::nullopt});
    Client client;
    fs::path out = w.out("data.bin");
    client.downloader.downloadFile(rig.link(), out.string());
    EXPECT_TRUE(readFile(out) == w.content);
    EXPECT_TRUE(client.said("Server reported error during transfer"));
    auto downloads = rig.requests("GET", "/download");
    ASSERT_EQ(downloads.size(), 1u);
    // Four blocks were written before the ERROR, and the request over HTTP starts right behind
    // them: nothing is fetched twice and nothing is left out.
    EXPECT_EQ(downloads[0]["range"], "bytes=1048576-");
    EXPECT_FALSE(client.said("Checksum verified"));
}

// Bytes that fail the sender's checksum are not the file: nothing of them is kept into a file,
// and on standard output, where they cannot be taken back, the download fails.
TEST(WebRTCReceiveRig, ContentThatFailsTheChecksumIsFetchedAgainOrFails) {
    SKIP_WITHOUT_STACK();
    auto env = loopbackPeers();
    // Byte 700000 lies in the third block, which runs from 524288 to 786431. The length stays
    // right and EOF arrives as usual, so only the checksum can tell.
    Workspace w(1048576 + 99);
    {
        SenderRig rig(w,
                      {.errorAfter = std::nullopt, .holdAfter = std::nullopt, .corruptAt = 700000});
        Client client;
        fs::path out = w.out("data.bin");
        client.downloader.downloadFile(rig.link(), out.string());
        EXPECT_TRUE(readFile(out) == w.content);
        auto downloads = rig.requests("GET", "/download");
        ASSERT_EQ(downloads.size(), 1u);
        // The fallback must start from zero. Going on behind the received bytes would keep the
        // changed one in the file.
        EXPECT_TRUE(downloads[0]["range"].is_null() || downloads[0]["range"] == "bytes=0-")
            << downloads[0]["range"];
        EXPECT_FALSE(client.said("Checksum verified")); // the data channel's bytes were not
    }
    fs::path pwk = pwkBinary();
    if (!fs::exists(pwk)) GTEST_SKIP() << "pwk not built";
    SenderRig rig(w, {.errorAfter = std::nullopt, .holdAfter = std::nullopt, .corruptAt = 700000});
    fs::path got = w.dir / "got.bin", err = w.dir / "err.txt";
    std::string rc = testing::runCommand(pwk.string() + " --cli download --stdout " + rig.link() +
                                         " >" + got.string() + " 2>" + err.string() + "; echo $?");
    EXPECT_EQ(rc, "1\n");
    EXPECT_NE(readFile(err).find("Checksum verification failed"), std::string::npos)
        << readFile(err);
    // The changed bytes are already on standard output, so a second copy over HTTP would only be
    // added behind them.
    EXPECT_TRUE(rig.requests("GET", "/download").empty());
}

TEST(WebRTCReceiveRig, ResumeAsksFromThePartialFileAndAppends) {
    SKIP_WITHOUT_STACK();
    auto env = loopbackPeers();
    Workspace w(1000000);
    SenderRig rig(w, {});
    fs::path out = w.out("data.bin");
    // Half a mebibyte is already there, so 475712 bytes remain: one full block and one of 213568.
    writeFile(out, w.content.substr(0, 524288));
    CaptureLog log("bases.Downloader");
    Client client;
    client.downloader.downloadFile(rig.link(), out.string(), std::nullopt, true);
    EXPECT_TRUE(readFile(out) == w.content);
    // The sizes are shown in steps of 1000 and cut: 524288 becomes 524K, 1000000 becomes 1M.
    EXPECT_TRUE(client.said("Resuming WebRTC download from 524K / 1M"));
    auto offers = rig.requests("GET", "/offer");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_NE(offers[0]["path"].get<std::string>().find("offset=524288"), std::string::npos);
    // The bytes already on disk were hashed first: the whole content is verified.
    EXPECT_TRUE(client.said("Checksum verified"));
    EXPECT_TRUE(rig.requests("GET", "/download").empty())
        << ::testing::PrintToString(log.messages());
}

TEST(WebRTCReceiveRig, AnEmptyShareGivesAnEmptyFileWithAndWithoutResume) {
    SKIP_WITHOUT_STACK();
    auto env = loopbackPeers();
    Workspace w(0);
    fs::path out = w.out("data.bin");
    // The order matters: the first round leaves an empty file, and the second resumes from it.
    // There 0 bytes are already the whole content, and the transfer must still end normally.
    for (bool resume : {false, true}) {
        SCOPED_TRACE(resume);
        SenderRig rig(w, {});
        Client client;
        EXPECT_EQ(client.downloader.downloadFile(rig.link(), out.string(), std::nullopt, resume),
                  out.string());
        ASSERT_TRUE(fs::exists(out));
        EXPECT_EQ(fs::file_size(out), 0u);
        EXPECT_TRUE(client.said("File transfer completed"));
        EXPECT_TRUE(rig.requests("GET", "/download").empty());
    }
}

TEST(WebRTCReceiveRig, TheStallTestToStandardOutputResumesBehindWhatWasWritten) {
    SKIP_WITHOUT_STACK();
    fs::path pwk = pwkBinary();
    if (!fs::exists(pwk)) GTEST_SKIP() << "pwk not built";
    auto env = loopbackPeers();
    // The pwk process inherits these values. The stall limit equals holdAfter below, so both sides
    // stop at the same byte.
    test::ScopedEnv stall(
        {{"WEBRTC_CLI_SIMULATE_STALL", "True"}, {"WEBRTC_CLI_STALL_AFTER_BYTES", "1048576"}});
    Workspace w(3 * 1048576 + 5);
    // Nothing is in flight when the download closes the channel at the stall.
    SenderRig rig(w, {.errorAfter = std::nullopt, .holdAfter = 1048576, .corruptAt = std::nullopt});
    fs::path got = w.dir / "got.bin", err = w.dir / "err.txt";
    std::string rc = testing::runCommand(pwk.string() + " --cli download --stdout " + rig.link() +
                                         " >" + got.string() + " 2>" + err.string() + "; echo $?");
    // The stall is no failure to the user: the rest comes over HTTP and the command ends with 0.
    EXPECT_EQ(rc, "0\n") << readFile(err);
    EXPECT_EQ(fs::file_size(got), w.content.size());
    EXPECT_TRUE(readFile(got) == w.content);
    auto offers = rig.requests("GET", "/offer");
    // One offer means that the peer-to-peer way was not tried again after the stall.
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_NE(offers[0]["path"].get<std::string>().find("simulate-stall=true&stall-after=1048576"),
              std::string::npos);
    auto downloads = rig.requests("GET", "/download");
    ASSERT_EQ(downloads.size(), 1u);
    // Standard output cannot be rewound, so the range must begin exactly behind the bytes already
    // written. The 2097157 that remain then follow without a gap or a repeat.
    EXPECT_EQ(downloads[0]["range"], "bytes=1048576-");
}

} // namespace
} // namespace pwk::downloadertest
