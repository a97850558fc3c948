// Two peers of the stack, each on its own loop, over 127.0.0.1: an offerer that owns the channel
// and an answerer that receives it, as the sender and the download command use them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "bases/WebRTC/WebRTCStack.h"
#include "fixtures/CaptureLog.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_STACK()                                                                       \
    do {                                                                                           \
        if (auto why = webRTCStackUnavailable()) GTEST_SKIP() << *why;                             \
    } while (0)

std::vector<std::uint8_t> randomData(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

// Candidates go straight to the other peer, also before it has a remote description: the stack
// keeps such early candidates.
struct Pair {
    WebRTCLoop offerLoop;
    WebRTCLoop answerLoop;
    std::shared_ptr<PeerConnection> offerer;
    std::shared_ptr<PeerConnection> answerer;
    std::shared_ptr<DataChannel> sendChannel;
    std::shared_ptr<DataChannel> recvChannel;

    std::mutex mutex;
    std::vector<IceCandidate> offererCandidates;
    std::vector<std::uint8_t> received;
    std::vector<std::string> textsAtSender;
    std::vector<std::string> textsAtReceiver;
    bool recvOpen = false;
    // A slow reader: each received byte costs this long (in nanoseconds) before the next.
    std::uint64_t nanosPerByte = 0;
    // An a=candidate line put into the answer's media section before the offerer applies it.
    std::string answerCandidate;
    // Called on each side's loop when its channel's close completes.
    std::function<void()> onRecvClose;
    std::function<void()> onSendClose;

    void connect() {
        PeerSettings settings;
        settings.localAddress = "127.0.0.1";
        PeerCallbacks oc;
        oc.onLocalCandidate = [this](const IceCandidate& c) {
            {
                std::lock_guard lock(mutex);
                offererCandidates.push_back(c);
            }
            if (!c.end) answerer->addIceCandidate(c.sdpMLineIndex, c.candidate);
        };
        PeerCallbacks ac;
        ac.onLocalCandidate = [this](const IceCandidate& c) {
            if (!c.end) offerer->addIceCandidate(c.sdpMLineIndex, c.candidate);
        };
        ac.onDataChannel = [this](std::shared_ptr<DataChannel> ch) {
            ChannelCallbacks cb;
            cb.onOpen = [this, ch] {
                {
                    std::lock_guard lock(mutex);
                    recvOpen = true;
                }
                ch->sendText("START");
            };
            cb.onBinary = [this](std::span<const std::uint8_t> piece) {
                {
                    std::lock_guard lock(mutex);
                    received.insert(received.end(), piece.begin(), piece.end());
                }
                if (nanosPerByte)
                    std::this_thread::sleep_for(
                        std::chrono::nanoseconds(piece.size() * nanosPerByte));
            };
            // Long texts are content (a sender that floods texts); short ones are signals.
            cb.onText = [this](const std::string& t) {
                if (t.size() <= 64) {
                    std::lock_guard lock(mutex);
                    textsAtReceiver.push_back(t);
                    return;
                }
                {
                    std::lock_guard lock(mutex);
                    received.insert(received.end(), t.begin(), t.end());
                }
                if (nanosPerByte)
                    std::this_thread::sleep_for(std::chrono::nanoseconds(t.size() * nanosPerByte));
            };
            cb.onClose = [this] {
                if (onRecvClose) onRecvClose();
            };
            {
                std::lock_guard lock(mutex);
                recvChannel = ch;
            }
            ch->setCallbacks(std::move(cb));
        };
        answerer = PeerConnection::create(answerLoop, settings, std::move(ac));
        offerer = PeerConnection::create(offerLoop, settings, std::move(oc));
        sendChannel = offerer->createDataChannel("filetransfer");
        ChannelCallbacks sc;
        sc.onText = [this](const std::string& t) {
            std::lock_guard lock(mutex);
            textsAtSender.push_back(t);
        };
        sc.onClose = [this] {
            if (onSendClose) onSendClose();
        };
        sendChannel->setCallbacks(std::move(sc));
        std::string offer = offerer->createOffer();
        answerer->setRemoteDescription(SdpType::Offer, offer);
        std::string answer = answerer->createAnswer();
        if (!answerCandidate.empty()) {
            auto mid = answer.find("a=mid:");
            answer.insert(answer.find("\r\n", mid) + 2, answerCandidate + "\r\n");
        }
        offerer->setRemoteDescription(SdpType::Answer, answer);
    }

    bool senderGot(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::find(textsAtSender.begin(), textsAtSender.end(), text) != textsAtSender.end();
    }
    bool receiverGot(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::find(textsAtReceiver.begin(), textsAtReceiver.end(), text) !=
               textsAtReceiver.end();
    }
    std::size_t receivedSize() {
        std::lock_guard lock(mutex);
        return received.size();
    }

    ~Pair() {
        if (offerer) offerer->close();
        if (answerer) answerer->close();
    }
};

// What a stock browser sends: its only host candidate under an mDNS name.
constexpr const char* MDNS_CANDIDATE =
    "candidate:1467250027 1 udp 2122260223 0c8a5e3a-7f00-4a5c-9d65-0b1f2c3d4e5f.local 54321 typ "
    "host generation 0";

TEST(WebRTCStack, RemoteCandidatesUnderANameAreDroppedAndThePairStillConnects) {
    SKIP_WITHOUT_STACK();
    testing::CaptureLog log("bases.WebRTC");
    Pair pair;
    pair.answerCandidate = std::string("a=") + MDNS_CANDIDATE;
    pair.connect();
    pair.offerer->addIceCandidate(0, MDNS_CANDIDATE);
    pair.offerer->addIceCandidate(0, std::string("a=") + MDNS_CANDIDATE);
    ASSERT_TRUE(test::waitFor([&] { return pair.senderGot("START"); }, 20s));
    int drops = 0;
    for (const auto& m : log.messages())
        if (m.find("Dropping a remote ICE candidate") != std::string::npos &&
            m.find("0c8a5e3a-7f00-4a5c-9d65-0b1f2c3d4e5f.local") != std::string::npos)
            ++drops;
    // One from the answer's description, two added one by one.
    EXPECT_EQ(drops, 3);
}

TEST(WebRTCStack, QuarterMebibyteMessagesGetThroughAndSafeSizedOnesArriveInOrderBeforeEof) {
    SKIP_WITHOUT_STACK();
    Pair pair;
    pair.connect();
    ASSERT_TRUE(test::waitFor([&] { return pair.senderGot("START"); }, 20s));
    EXPECT_TRUE(pair.sendChannel->isOpen());

    // 262144-byte messages need the raised a=max-message-size on both sides. The answerer's
    // SCTP layer may hand the tail of such a message over after the next one, so only the count
    // of bytes is checked here.
    const auto big = randomData(3 * 262144, 5);
    const std::size_t quarter = 262144;
    for (std::size_t at = 0; at < big.size(); at += quarter) {
        ASSERT_TRUE(pair.sendChannel->waitBufferDrained(30s));
        pair.sendChannel->sendBinary(std::span(big).subspan(at, quarter));
    }
    ASSERT_TRUE(test::waitFor([&] { return pair.receivedSize() == big.size(); }, 30s));
    {
        std::lock_guard lock(pair.mutex);
        pair.received.clear();
    }

    // Messages of the safe size arrive whole and in order, all before the "EOF" behind them.
    const auto data = randomData(3 * 1024 * 1024 + 12345, 7);
    const std::size_t chunk = WEBRTC_STACK_SAFE_MESSAGE_SIZE;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        ASSERT_TRUE(pair.sendChannel->waitBufferedAmountAtMost(1 << 20, 30s));
        std::size_t n = std::min(chunk, data.size() - at);
        pair.sendChannel->sendBinary(std::span(data).subspan(at, n));
    }
    ASSERT_TRUE(pair.sendChannel->waitBufferDrained(30s));
    pair.sendChannel->sendText("EOF");
    ASSERT_TRUE(test::waitFor([&] { return pair.receiverGot("EOF"); }, 30s));
    ASSERT_EQ(pair.receivedSize(), data.size());
    std::lock_guard lock(pair.mutex);
    EXPECT_TRUE(pair.received == data);
    EXPECT_EQ(pair.offerer->state(), PeerState::Connected);
}

// The sender keeps up to 8 MiB in its send buffer and the network is faster than the reader
// (about 5 MB/s): without a bound, most of the content would wait in the receiver's memory.
// Binary messages, and texts, which wait in the same queue.
TEST(WebRTCStack, ASlowReaderHoldsTheSenderBackAndStillGetsEveryByteInOrder) {
    SKIP_WITHOUT_STACK();
    for (bool asText : {false, true}) {
        SCOPED_TRACE(asText ? "texts" : "binary");
        Pair pair;
        pair.nanosPerByte = 200;
        pair.connect();
        ASSERT_TRUE(test::waitFor([&] { return pair.senderGot("START"); }, 20s));

        auto data = randomData(16 * 1024 * 1024 + 4321, 11);
        const std::size_t chunk = asText ? 65536 : 262144;
        if (asText)
            for (auto& b : data)
                b = static_cast<std::uint8_t>('a' + b % 26);
        for (std::size_t at = 0; at < data.size(); at += chunk) {
            while (pair.sendChannel->bufferedAmount() > 8u << 20)
                std::this_thread::sleep_for(1ms);
            auto part = std::span(data).subspan(at, std::min(chunk, data.size() - at));
            if (asText)
                pair.sendChannel->sendText(std::string(part.begin(), part.end()));
            else
                pair.sendChannel->sendBinary(part);
        }
        ASSERT_TRUE(pair.sendChannel->waitBufferDrained(60s));
        pair.sendChannel->sendText("EOF");
        ASSERT_TRUE(test::waitFor([&] { return pair.receiverGot("EOF"); }, 60s));
        std::uint64_t peak = pair.recvChannel->receiveBacklogPeak();
        // Counted where they pass the hold, the bytes go over the limit by the packet that
        // crossed it at most, however late the stack's threads hand them on (counted at the
        // callbacks' queue, 2.8 MiB more had passed on a busy machine).
        EXPECT_LE(peak, WEBRTC_RECEIVE_BACKLOG_LIMIT + 65536);
        EXPECT_GE(peak, WEBRTC_RECEIVE_BACKLOG_LIMIT / 2) << "the reader was never behind";
        ASSERT_EQ(pair.receivedSize(), data.size());
        std::lock_guard lock(pair.mutex);
        EXPECT_TRUE(pair.received == data);
        EXPECT_EQ(pair.offerer->state(), PeerState::Connected);
    }
}

TEST(WebRTCStack, LocalCandidatesCarryTheMidAndGatheringEndsWithOneEndMarkerLast) {
    SKIP_WITHOUT_STACK();
    Pair pair;
    pair.connect();
    ASSERT_TRUE(test::waitFor(
        [&] {
            std::lock_guard lock(pair.mutex);
            return !pair.offererCandidates.empty() && pair.offererCandidates.back().end;
        },
        20s));
    std::lock_guard lock(pair.mutex);
    const auto& list = pair.offererCandidates;
    ASSERT_GE(list.size(), 2u);
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        EXPECT_FALSE(list[i].end);
        EXPECT_EQ(list[i].candidate.rfind("candidate:", 0), 0u) << list[i].candidate;
        EXPECT_NE(list[i].candidate.find("127.0.0.1"), std::string::npos) << list[i].candidate;
        EXPECT_FALSE(list[i].sdpMid.empty());
        EXPECT_EQ(list[i].sdpMLineIndex, 0);
    }
    EXPECT_EQ(list.back().candidate, "end-of-candidates");
}

long systemSetting(const char* path) {
    long value = 0;
    std::ifstream(path) >> value;
    return value;
}

// The buffer sizes (as the system reports them, doubled) of this process's UDP sockets bound
// to 127.0.0.1: the peers' ICE sockets.
std::vector<std::pair<int, int>> loopbackUdpBuffers() {
    std::vector<std::pair<int, int>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
            continue;
        sockaddr_in address{};
        length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET || address.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            continue;
        int received = 0, sent = 0;
        length = sizeof received;
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &received, &length);
        length = sizeof sent;
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sent, &length);
        out.emplace_back(received, sent);
    }
    return out;
}

TEST(WebRTCStack, BothPeersSocketsGetBuffersForAFastTransferOnceTheirPathIsChosen) {
    SKIP_WITHOUT_STACK();
    // What the system grants: all that was asked as root, else up to its maximum; it reports
    // twice the size (its bookkeeping share).
    auto granted = [](const char* maximum) {
        long asked = WEBRTC_SOCKET_BUFFER_BYTES;
        return 2 * (geteuid() == 0 ? asked : std::min(asked, systemSetting(maximum)));
    };
    const long wantReceive = granted("/proc/sys/net/core/rmem_max");
    const long wantSend = granted("/proc/sys/net/core/wmem_max");
    if (wantReceive <= 2 * systemSetting("/proc/sys/net/core/rmem_default"))
        GTEST_SKIP() << "the system allows no receive buffer above its default";
    Pair pair;
    pair.connect();
    ASSERT_TRUE(test::waitFor([&] { return pair.senderGot("START"); }, 20s));
    std::vector<std::pair<int, int>> sizes;
    // Both peers' paths are chosen before the channel opens; the wait only absorbs the agents'
    // threads reporting it.
    bool sized = test::waitFor(
        [&] {
            sizes = loopbackUdpBuffers();
            return std::count_if(sizes.begin(), sizes.end(), [&](const auto& s) {
                       return s.first >= wantReceive && s.second >= wantSend;
                   }) >= 2;
        },
        10s);
    std::string seen;
    for (const auto& [r, w] : sizes)
        seen += std::to_string(r) + "/" + std::to_string(w) + " ";
    EXPECT_TRUE(sized) << "want " << wantReceive << "/" << wantSend << ", saw " << seen;
}

TEST(WebRTCStack, ClosingAPeerWakesASenderWaitingForTheBufferAndRefusesFurtherSteps) {
    SKIP_WITHOUT_STACK();
    Pair pair;
    pair.connect();
    ASSERT_TRUE(test::waitFor([&] { return pair.senderGot("START"); }, 20s));
    pair.offerer->close();
    pair.offerer->close(); // a second close does nothing
    EXPECT_EQ(pair.offerer->state(), PeerState::Closed);
    EXPECT_FALSE(pair.sendChannel->isOpen());
    EXPECT_FALSE(pair.sendChannel->waitBufferDrained(5s));
    EXPECT_THROW(pair.offerer->createOffer(), WebRTCStackError);
}

// What a sender waits for before it takes a peer down after its last message: the far side
// closing the channel.
TEST(WebRTCStack, AChannelTheFarSideClosesEndsTheWaitForItsCloseOnBothSides) {
    SKIP_WITHOUT_STACK();
    Pair pair;
    std::atomic<int> senderCloses{0};
    pair.onSendClose = [&] { ++senderCloses; };
    pair.connect();
    ASSERT_TRUE(test::waitFor([&] { return pair.senderGot("START"); }, 20s));
    EXPECT_FALSE(pair.sendChannel->waitClosed(200ms)) << "closed with nobody closing it";
    pair.sendChannel->sendText("ERROR");
    ASSERT_TRUE(test::waitFor([&] { return pair.receiverGot("ERROR"); }, 20s));
    pair.recvChannel->close();
    ASSERT_TRUE(pair.sendChannel->waitClosed(20s));
    EXPECT_FALSE(pair.sendChannel->isOpen());
    EXPECT_TRUE(pair.recvChannel->waitClosed(20s));
    ASSERT_TRUE(test::waitFor([&] { return senderCloses.load() > 0; }, 20s));
    EXPECT_EQ(senderCloses.load(), 1);
    EXPECT_TRUE(pair.sendChannel->waitClosed(0ms)); // stays closed
}

TEST(WebRTCStack, RemoteDescriptionsThatAreNotADataChannelOfferAreRefused) {
    SKIP_WITHOUT_STACK();
    WebRTCLoop loop;
    auto peer = PeerConnection::create(loop, PeerSettings{}, PeerCallbacks{});
    for (const std::string text : {"hello world", "", "v=0\r\n"}) {
        EXPECT_THROW(peer->setRemoteDescription(SdpType::Answer, text), WebRTCStackError) << text;
    }
    EXPECT_FALSE(peer->hasRemoteDescription());
    peer->close();
}

const char* kOffer = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-options:trickle\r\n"
                     "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                     "a=setup:actpass\r\na=ice-ufrag:abc\r\na=ice-pwd:defghijklmnopqrstuvwxyz\r\n"
                     "a=fingerprint:sha-256 AA:BB\r\na=mid:application0\r\na=sctp-port:5000\r\n";

TEST(WebRTCSdp, MaxMessageSizeIsInsertedAfterTheSctpPortOrRaisedButNeverLowered) {
    struct Case {
        std::string extra;    // appended to the section
        std::string expected; // the size line the result must carry
    };
    const Case cases[] = {
        {"", "a=sctp-port:5000\r\na=max-message-size:1073741823\r\n"},
        {"a=max-message-size:262144\r\n", "a=max-message-size:1073741823\r\n"},
        {"a=max-message-size:2000000000\r\n", "a=max-message-size:2000000000\r\n"},
    };
    for (const auto& c : cases) {
        std::string out = sdp::withMaxMessageSize(std::string(kOffer) + c.extra);
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        EXPECT_EQ(out.find("max-message-size"), out.rfind("max-message-size")) << out;
        EXPECT_FALSE(sdp::dataChannelProblem(out)) << out;
    }
    EXPECT_EQ(sdp::firstMid(kOffer), "application0");
}

TEST(WebRTCSdp, ADataChannelDescriptionNeedsOneSectionWithCredentialsAndFingerprint) {
    auto without = [](const std::string& what) {
        std::string s = kOffer;
        auto at = s.find(what);
        return s.erase(at, s.find("\r\n", at) + 2 - at);
    };
    std::string twoSections =
        std::string(kOffer) + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    std::string video = std::string(kOffer) + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    std::string oldSctp = kOffer;
    oldSctp.replace(oldSctp.find("UDP/DTLS/SCTP webrtc-datachannel"), 33, "DTLS/SCTP 5000");
    const std::pair<std::string, const char*> refused[] = {
        {"hello world", "not a session"},  {without("a=ice-ufrag"), "ice-ufrag"},
        {without("a=ice-pwd"), "ice-pwd"}, {without("a=fingerprint"), "fingerprint"},
        {twoSections, "one data-channel"}, {video, "unexpected media"},
        {oldSctp, "webrtc-datachannel"},
    };
    for (const auto& [text, why] : refused) {
        auto problem = sdp::dataChannelProblem(text);
        ASSERT_TRUE(problem) << text;
        EXPECT_NE(problem->find(why), std::string::npos) << *problem;
    }
    EXPECT_FALSE(sdp::dataChannelProblem(kOffer));
}

TEST(WebRTCSdp, OnlyCandidatesWhoseAddressIsANameAreTakenOutOfADescription) {
    const std::pair<std::string, std::optional<std::string>> lines[] = {
        {MDNS_CANDIDATE, "0c8a5e3a-7f00-4a5c-9d65-0b1f2c3d4e5f.local"},
        {"a=candidate:2 1 UDP 2015363327 Host.Example.LOCAL 9 typ host", "Host.Example.LOCAL"},
        {"candidate:3 1 udp 2122260223 peer.example.org 5000 typ host", "peer.example.org"},
        {"candidate:4 1 udp 2122260223 127.0.0.1 5000 typ host", std::nullopt},
        {"candidate:5 1 udp 2122260223 10.213.0.2 5000 typ host", std::nullopt},
        {"a=candidate:6 1 udp 2122260223 ::1 5000 typ host", std::nullopt},
        {"candidate:7 1 udp 1686052607 fe80::1:2 5000 typ srflx raddr 0.0.0.0 rport 0",
         std::nullopt},
        {"candidate:8 1 udp", std::nullopt},
        {"a=mid:0", std::nullopt},
    };
    std::string text = kOffer;
    for (const auto& [line, name] : lines) {
        EXPECT_EQ(sdp::candidateName(line), name) << line;
        if (line.rfind("a=candidate:", 0) == 0) text += line + "\r\n";
    }
    text += std::string("a=") + MDNS_CANDIDATE + "\r\n";
    std::vector<std::string> dropped;
    std::string kept = sdp::withoutNamedCandidates(text, &dropped);
    EXPECT_EQ(dropped, (std::vector<std::string>{"Host.Example.LOCAL",
                                                 "0c8a5e3a-7f00-4a5c-9d65-0b1f2c3d4e5f.local"}));
    EXPECT_NE(kept.find("a=candidate:6 1 udp 2122260223 ::1 5000"), std::string::npos) << kept;
    EXPECT_EQ(kept.find(".local"), std::string::npos) << kept;
    EXPECT_EQ(kept.find(".LOCAL"), std::string::npos) << kept;
    EXPECT_FALSE(sdp::dataChannelProblem(kept)) << kept;
}

TEST(WebRTCLoop, PostedTasksRunInOrderOnTheLoopThreadAndNeverInsideThePostingCall) {
    WebRTCLoop loop;
    std::mutex mutex;
    std::vector<int> order;
    bool ranInline = false;
    loop.invoke([&] {
        EXPECT_TRUE(loop.onLoopThread());
        for (int i = 0; i < 50; ++i) {
            loop.post([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
            });
        }
        std::lock_guard lock(mutex);
        ranInline = !order.empty();
    });
    EXPECT_FALSE(loop.onLoopThread());
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard lock(mutex);
        return order.size() == 50;
    }));
    EXPECT_FALSE(ranInline);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_THROW(loop.invoke([] { throw WebRTCStackError("boom"); }), WebRTCStackError);
}

} // namespace
} // namespace pwk
