#pragma once

// A recipient built from the program's own stack, speaking the signalling routes and channel
// messages the way the download page does: GET /offer, POST /answer, poll GET /candidate, post
// its own candidates after the answer, "START" (or "CANCEL") on open, bytes until "EOF", then
// POST /complete; told "ERROR", it closes the channel. Encrypted frames are opened with the
// share's context.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bases/E2EE/Types.h"
#include "bases/E2EE/WebRTCStreamHandler.h"
#include "bases/Http/RawClient.h"
#include "bases/WebRTC/WebRTCStack.h"
#include "support/WaitFor.h"

namespace pwk::testing {

struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
};

inline HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& path,
                             const std::string& body = "", const std::string& extraHeaders = "") {
    RawClient c(port);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    if (method == "POST")
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    c.send(req + "\r\n" + body);
    std::string raw = c.readReply(method == "HEAD");
    HttpReply r;
    r.status = raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0;
    auto split = raw.find("\r\n\r\n");
    r.head = raw.substr(0, split == std::string::npos ? raw.size() : split + 4);
    r.body = split == std::string::npos ? "" : raw.substr(split + 4);
    return r;
}

struct RecipientOptions {
    std::int64_t offset = 0;
    std::string startText = "START";
    bool pingFirst = false; // "PING" before the start text; the sender must answer "PONG"
    std::optional<E2EEContext> e2ee;
    bool isLocalConnection = false;
    // Sent as "WINDOW:<n>" before the start text; the test then says what it saved with
    // acknowledge(), as the download page does after each write.
    std::optional<std::uint64_t> window;
};

class WebRTCRecipient {
public:
    WebRTCRecipient(std::uint16_t port, std::string uid, RecipientOptions options = {})
        : port_(port), uid_(std::move(uid)), options_(std::move(options)) {
        if (options_.e2ee)
            decryptor_.emplace(options_.e2ee->contentKey, options_.e2ee->nonceBase,
                               options_.e2ee->filename, options_.e2ee->filesize,
                               options_.e2ee->chunkSize);
    }
    ~WebRTCRecipient() {
        poller_ = {};
        if (pc_) pc_->close();
    }

    // Runs the whole exchange; true when "EOF" (or "ERROR") arrived before the exchange was
    // silent for `limit` and before the channel closed: a wait bound by progress, so that a
    // loaded machine only makes it longer.
    bool receive(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        HttpReply offer =
            httpRequest(port_, "GET", path("/offer?offset=" + std::to_string(options_.offset)));
        if (offer.status != 200)
            throw std::runtime_error("offer: " + std::to_string(offer.status) + " " + offer.body);
        auto o = nlohmann::json::parse(offer.body);
        peerId = o["peerId"].get<std::string>();

        PeerSettings settings;
        settings.localAddress = "127.0.0.1";
        PeerCallbacks cb;
        cb.onLocalCandidate = [this](const IceCandidate& c) {
            std::lock_guard lock(mutex_);
            if (!c.end) ownCandidates_.push_back(c);
            cv_.notify_all();
        };
        cb.onDataChannel = [this](std::shared_ptr<DataChannel> ch) { attach(std::move(ch)); };
        pc_ = PeerConnection::create(loop_, settings, std::move(cb));
        pc_->setRemoteDescription(SdpType::Offer, o["sdp"].get<std::string>());
        std::string answer = pc_->createAnswer();
        nlohmann::ordered_json a = {{"peerId", peerId},
                                    {"type", "answer"},
                                    {"sdp", answer},
                                    {"clientInfo",
                                     {{"browser", "test"},
                                      {"domain", "127.0.0.1"},
                                      {"protocol", "http:"},
                                      {"userAgent", "recipient-test"},
                                      {"isLocalConnection", options_.isLocalConnection}}}};
        HttpReply ar = httpRequest(port_, "POST", path("/answer"), a.dump());
        if (ar.body != "OK") throw std::runtime_error("answer: " + ar.body);
        poller_ = std::jthread([this](std::stop_token stop) { exchangeCandidates(stop); });
        auto progress = [this] {
            std::lock_guard lock(mutex_);
            return std::pair(wireBytes_ + wire_.size(), texts_.size());
        };
        for (auto seen = progress(); !gotEof();) {
            if (closed()) return false;
            if (!test::waitFor([&] { return gotEof() || closed() || progress() != seen; }, limit,
                               std::chrono::milliseconds(20)))
                return false;
            seen = progress();
        }
        std::shared_ptr<DataChannel> ch;
        {
            std::lock_guard lock(mutex_);
            openWire();
            if (gotErrorLocked()) ch = channel_;
        }
        // As the page and the download command do; never on the loop thread.
        if (ch) ch->close();
        return true;
    }

    // The channel closed (before or after the end).
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    HttpReply complete() {
        nlohmann::ordered_json c = {{"peerId", peerId}, {"receivedBytes", receivedSize()}};
        return httpRequest(port_, "POST", path("/complete"), c.dump());
    }

    std::string received() {
        std::lock_guard lock(mutex_);
        return data_;
    }
    std::int64_t receivedSize() {
        std::lock_guard lock(mutex_);
        return static_cast<std::int64_t>(data_.size());
    }
    // What the decryptor refused, and the bytes that came off the channel.
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    std::uint64_t wireBytes() {
        std::lock_guard lock(mutex_);
        return wireBytes_;
    }
    // The binary callbacks so far, and the largest piece one of them carried.
    std::size_t pieces() {
        std::lock_guard lock(mutex_);
        return pieces_;
    }
    std::size_t largestPiece() {
        std::lock_guard lock(mutex_);
        return largestPiece_;
    }
    // Bytes off the channel so far, opened or not.
    std::uint64_t arrived() {
        std::lock_guard lock(mutex_);
        return wireBytes_ + wire_.size();
    }
    void acknowledge(std::uint64_t saved) {
        std::shared_ptr<DataChannel> ch;
        {
            std::lock_guard lock(mutex_);
            ch = channel_;
        }
        if (ch) ch->sendText("ACK:" + std::to_string(saved));
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

    std::string peerId;

private:
    std::string path(const std::string& p) const { return "/" + uid_ + p; }

    bool gotEof() {
        std::lock_guard lock(mutex_);
        return std::find(texts_.begin(), texts_.end(), "EOF") != texts_.end() || gotErrorLocked();
    }
    bool gotErrorLocked() const {
        return std::any_of(texts_.begin(), texts_.end(),
                           [](const std::string& t) { return t.rfind("ERROR", 0) == 0; });
    }

    void attach(std::shared_ptr<DataChannel> ch) {
        ChannelCallbacks cb;
        cb.onOpen = [this, ch] {
            if (options_.window) ch->sendText("WINDOW:" + std::to_string(*options_.window));
            if (options_.pingFirst)
                ch->sendText("PING");
            else
                ch->sendText(options_.startText);
        };
        // Only copies: the loop delivers every peer's events, so callbacks return at once and the
        // frames are opened when the text that follows them arrives.
        cb.onBinary = [this](std::span<const std::uint8_t> piece) {
            std::lock_guard lock(mutex_);
            wire_.append(piece.begin(), piece.end());
            largestPiece_ = std::max(largestPiece_, piece.size());
            ++pieces_;
        };
        cb.onText = [this, ch](const std::string& t) {
            {
                std::lock_guard lock(mutex_);
                openWire();
                texts_.push_back(t);
            }
            if (t == "PONG" && options_.pingFirst) ch->sendText(options_.startText);
        };
        cb.onClose = [this] {
            std::lock_guard lock(mutex_);
            closed_ = true;
        };
        {
            std::lock_guard lock(mutex_);
            channel_ = ch;
        }
        ch->setCallbacks(std::move(cb));
    }

    // Moves the bytes received so far into the content, opening frames under end-to-end
    // encryption. With the mutex held.
    void openWire() {
        if (decryptor_) {
            try {
                Bytes plain = decryptor_->processChunk(
                    ByteView(reinterpret_cast<const std::uint8_t*>(wire_.data()), wire_.size()));
                data_.append(plain.begin(), plain.end());
            } catch (const std::exception& e) {
                failures_.push_back(e.what());
            }
        } else {
            data_ += wire_;
        }
        wireBytes_ += wire_.size();
        wire_.clear();
    }

    // Polls the sender's candidates until 404 or the end marker, and posts our own ones (all
    // after the answer, as the page does).
    void exchangeCandidates(std::stop_token stop) {
        try {
            exchangeCandidatesOrThrow(stop);
        } catch (const std::exception&) {
            // The share has ended (its limit was reached): nothing more to exchange.
        }
    }
    void exchangeCandidatesOrThrow(std::stop_token stop) {
        bool remoteDone = false;
        while (!stop.stop_requested()) {
            std::deque<IceCandidate> mine;
            {
                std::lock_guard lock(mutex_);
                mine.swap(ownCandidates_);
            }
            for (const auto& c : mine) {
                nlohmann::ordered_json body = {{"peerId", peerId},
                                               {"candidate", c.candidate},
                                               {"sdpMid", c.sdpMid},
                                               {"sdpMLineIndex", c.sdpMLineIndex}};
                httpRequest(port_, "POST", path("/candidate"), body.dump());
            }
            if (!remoteDone) {
                HttpReply r = httpRequest(port_, "GET", path("/candidate?peer=" + peerId));
                if (r.status == 404) {
                    remoteDone = true;
                } else if (r.status == 200) {
                    auto c = nlohmann::json::parse(r.body);
                    std::string line = c["candidate"].get<std::string>();
                    if (line == "end-of-candidates")
                        remoteDone = true;
                    else
                        pc_->addIceCandidate(c["sdpMLineIndex"].get<int>(), line);
                    continue;
                }
            }
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, stop, std::chrono::milliseconds(50),
                         [&] { return !ownCandidates_.empty(); });
        }
    }

    std::uint16_t port_;
    std::string uid_;
    RecipientOptions options_;
    WebRTCLoop loop_;
    std::shared_ptr<PeerConnection> pc_;
    std::shared_ptr<DataChannel> channel_;
    std::optional<WebRTCStreamDecryptor> decryptor_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<IceCandidate> ownCandidates_;
    std::string data_;
    std::vector<std::string> texts_;
    std::vector<std::string> failures_;
    std::uint64_t wireBytes_ = 0;
    std::string wire_; // received, not yet moved into data_
    std::size_t pieces_ = 0;
    std::size_t largestPiece_ = 0;
    bool closed_ = false;
    std::jthread poller_;
};

} // namespace pwk::testing
