/*
 * Serves one file to peers over WebRTC data channels. An offer creates a peer and files it under a
 * generated id; the answer and the remote candidates then find it by that id, while local
 * candidates queue until they are asked for. The receiver's START text launches a thread that
 * reads the file, sends it in paced chunks and ends with EOF. One lock guards the table of peers,
 * and another in each peer guards its candidate queue and the start of its thread.
 */
#include "FastSender.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bases/Checksum/TransferChecksumStore.h"
#include "bases/Kernel/Value.h"
#include "bases/WebRTC/WebRTCStack.h"

namespace pwkbench {

namespace {

using namespace std::chrono_literals;
using pwk::Dict;
using pwk::Value;

// A missing key and a value that is not a string both give an empty string, so callers need only
// one test.
std::string textOf(const Dict& body, const char* key) {
    const Value* v = body.find(key);
    return v && v->isString() ? v->asString() : std::string();
}

class FastSender : public pwk::WebRTCManagerBase {
public:
    FastSender(const pwk::WebRTCManagerCallbacks& callbacks, std::filesystem::path file,
               std::uint64_t inFlight)
        : callbacks_(callbacks), file_(std::move(file)), inFlight_(inFlight) {}

    ~FastSender() override {
        // The peers are moved out under the lock and stopped after it is released, so joining a
        // sender thread does not hold up the table.
        std::vector<Peer> peers;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, p] : peers_)
                peers.push_back(p);
            peers_.clear();
        }
        for (auto& p : peers) {
            // Assigning an empty jthread requests a stop and joins the old thread, so sending has
            // ended before the connection closes.
            p->sender = {};
            p->pc->close();
        }
    }

    Dict createOffer(const pwk::WebRTCOfferRequest&) override {
        auto peer = std::make_shared<PeerState>();
        peer->id = "fast" + std::to_string(++count_);
        pwk::PeerSettings settings;
        settings.localAddress = "127.0.0.1";
        pwk::PeerCallbacks cb;
        // The peer owns the connection that holds these callbacks; a strong pointer here would
        // form a cycle and keep both alive.
        std::weak_ptr<PeerState> weak = peer;
        cb.onLocalCandidate = [weak](const pwk::IceCandidate& c) {
            auto p = weak.lock();
            if (!p) return;
            std::lock_guard lock(p->mutex);
            if (c.end)
                p->candidates.push_back(Dict{{"candidate", "end-of-candidates"}});
            else
                p->candidates.push_back(Dict{{"candidate", c.candidate},
                                             {"sdpMid", c.sdpMid},
                                             {"sdpMLineIndex", c.sdpMLineIndex}});
        };
        peer->pc = pwk::PeerConnection::create(loop_, settings, std::move(cb));
        // The channel has to exist before createOffer so that the SDP describes it, and its
        // callbacks are set before a remote side can answer.
        peer->channel = peer->pc->createDataChannel("filetransfer");
        pwk::ChannelCallbacks ccb;
        ccb.onText = [this, weak](const std::string& text) {
            auto p = weak.lock();
            if (!p || text != "START") return;
            std::lock_guard lock(p->mutex);
            // A finished thread stays joinable until it is joined, so a repeated START is ignored
            // and each peer gets one transfer.
            if (!p->sender.joinable())
                p->sender = std::jthread([this, p](std::stop_token stop) { send(stop, *p); });
        };
        peer->channel->setCallbacks(std::move(ccb));
        std::string sdp = peer->pc->createOffer();
        {
            std::lock_guard lock(mutex_);
            peers_[peer->id] = peer;
        }
        return Dict{{"type", "offer"}, {"sdp", sdp}, {"peerId", peer->id}};
    }

    std::string setAnswer(const Dict& body) override {
        auto p = find(textOf(body, "peerId"));
        if (!p) return "skip";
        p->pc->setRemoteDescription(pwk::SdpType::Answer, textOf(body, "sdp"));
        return "OK";
    }

    std::string addCandidate(const Dict& body) override {
        auto p = find(textOf(body, "peerId"));
        std::string line = textOf(body, "candidate");
        if (!p || line.empty() || line == "end-of-candidates") return "skip";
        const Value* index = body.find("sdpMLineIndex");
        // Without an integer index the candidate goes to section 0, the only one in an offer that
        // carries just a data channel.
        p->pc->addIceCandidate(index && index->isInt() ? static_cast<int>(index->asInt()) : 0,
                               line);
        return "OK";
    }

    // Hands out one candidate per call, in gathering order. An empty result means nothing is
    // queued at the moment; the end marker is an entry of its own.
    std::optional<Dict> getCandidates(const std::string& peerId) override {
        auto p = find(peerId);
        if (!p) throw pwk::ValueError("Unknown peerId: " + peerId);
        std::lock_guard lock(p->mutex);
        if (p->candidates.empty()) return std::nullopt;
        Dict front = std::move(p->candidates.front());
        p->candidates.pop_front();
        return front;
    }

    void notifyDownloadComplete(const Dict&, std::function<void(bool)> done) override {
        if (done) done(true);
    }

private:
    struct PeerState {
        std::string id;
        std::shared_ptr<pwk::PeerConnection> pc;
        std::shared_ptr<pwk::DataChannel> channel;
        std::mutex mutex;
        std::deque<Dict> candidates;
        std::jthread sender;
    };
    using Peer = std::shared_ptr<PeerState>;

    Peer find(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = peers_.find(id);
        return it == peers_.end() ? nullptr : it->second;
    }

    // Chunks of 262144 bytes while the send buffer holds less than `inFlight_`.
    void send(std::stop_token stop, PeerState& p) {
        std::optional<pwk::TransferChecksumSession> session;
        if (callbacks_.checksumStore)
            session.emplace(callbacks_.checksumStore->begin("webrtc", false));
        std::ifstream in(file_, std::ios::binary);
        std::vector<char> chunk(262144);
        // A short last read sets the stream's fail state but its bytes still count: 600000 bytes
        // go out as 262144, 262144 and 75712, then the loop ends.
        while (!stop.stop_requested() && in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            // The level is checked before a chunk is added, so the buffer can pass the limit by
            // one chunk: with 8388608 it may reach 8650752 bytes.
            while (p.channel->bufferedAmount() > inFlight_ && !stop.stop_requested())
                std::this_thread::sleep_for(200us);
            auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), n);
            p.channel->sendBinary(bytes);
            if (session) session->update(bytes);
        }
        // The checksum is committed before EOF is sent, so a receiver that asks for it on EOF
        // finds it. A stopped or undrained transfer does neither.
        if (stop.stop_requested() || !p.channel->waitBufferDrained(60s)) return;
        if (session) session->commit();
        p.channel->sendText("EOF");
    }

    pwk::WebRTCManagerCallbacks callbacks_;
    std::filesystem::path file_;
    std::uint64_t inFlight_;
    std::mutex mutex_;
    std::map<std::string, Peer> peers_;
    std::atomic<int> count_{0};
    pwk::WebRTCLoop loop_; // last: its thread goes first
};

} // namespace

// The lambda keeps its own copies of the path and limit, so it can outlive this call and build
// several managers.
pwk::WebRTCManagerFactory fastSenderFactory(std::filesystem::path file, std::uint64_t inFlight) {
    return [file, inFlight](const pwk::WebRTCManagerCallbacks& callbacks) {
        return std::unique_ptr<pwk::WebRTCManagerBase>(
            std::make_unique<FastSender>(callbacks, file, inFlight));
    };
}

} // namespace pwkbench
