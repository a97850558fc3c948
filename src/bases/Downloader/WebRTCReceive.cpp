// The download command's peer-to-peer attempt: the recipient's signalling against the
// sender's routes, the reception over the data channel, and the watch that ends it.

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "bases/Checksum/Types.h"
#include "bases/Downloader/DownloadOutput.h"
#include "bases/Downloader/SignallingClient.h"
#include "bases/Downloader/WebRTCDownloader.h"
#include "bases/Downloader/WebRTCReception.h"
#include "bases/E2EE/WebRTCStreamHandler.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Progress/Progress.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Size.h"
#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

Logger& logger() { return getLogger("bases.Downloader.WebRTCReceive"); }

std::string tr(std::string_view text) { return translateText(text); }

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    std::size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
    return text;
}

// Waits `delay` unless `stop` is asked first; false when stopped.
bool pause(std::stop_token stop, std::chrono::milliseconds delay) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

// Our local candidates, posted to "/candidate" in the order gathered, none before the answer
// has been posted: the sender drops candidates for a peer it has no answer for yet.
class CandidatePump {
public:
    CandidatePump(const std::string& base, const HttpHeaders& headers, std::string peerId)
        : peerId_(std::move(peerId)),
          thread_([this, base, headers](std::stop_token stop) { run(stop, base, headers); }) {}
    ~CandidatePump() {
        thread_.request_stop();
        wake_.notify_all();
    }

    void push(const LocalCandidate& c) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(c);
        }
        wake_.notify_all();
    }
    // From now on candidates go out; `mid` stands in for a candidate's missing sdpMid (the
    // answer's, which echoes the offer's).
    void release(std::string mid) {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            mid_ = std::move(mid);
        }
        wake_.notify_all();
    }

private:
    void run(std::stop_token stop, const std::string& base, const HttpHeaders& headers) {
        ::pthread_setname_np(::pthread_self(), "CandidatePump");
        SignallingClient client(base, headers, [stop] { return !stop.stop_requested(); });
        for (;;) {
            std::string body;
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait(lock, stop, [this] { return released_ && !queue_.empty(); }))
                    return;
                const LocalCandidate& c = queue_.front();
                body = json{{"peerId", peerId_},
                            {"candidate", c.end ? std::string("end-of-candidates") : c.candidate},
                            {"sdpMid", c.sdpMid.empty() ? mid_ : c.sdpMid},
                            {"sdpMLineIndex", c.sdpMLineIndex}}
                           .dump();
                queue_.pop_front();
            }
            try {
                auto reply = client.postJSON("/candidate", body, 10s);
                if (reply.status >= 400)
                    logger().warning("Failed to send ICE candidate: HTTP {}", reply.status);
            } catch (const std::exception& e) {
                logger().warning("Failed to send ICE candidate: {}", e.what());
            }
        }
    }

    std::string peerId_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<LocalCandidate> queue_;
    bool released_ = false;
    std::string mid_;
    std::jthread thread_;
};

// What the stack's notices reach, kept alive by them while they may still come.
struct AttemptState {
    std::unique_ptr<WebRTCReception> reception;
    std::mutex pumpMutex; // the stack may report a candidate after the attempt ended
    std::unique_ptr<CandidatePump> pump;
    std::shared_ptr<StatusWatch> watch = std::make_shared<StatusWatch>();
    std::mutex peerMutex;
    std::shared_ptr<ReceiverPeer> peer;
    std::string mid = "0";
    bool hang = false;
    // Workers started from the stack's notices: the channel's close, the completion notice.
    std::mutex workerMutex;
    std::vector<std::jthread> channelClosers;
    std::jthread completion;
    std::shared_future<void> completionDone;

    void pushCandidate(const LocalCandidate& c) {
        std::lock_guard lock(pumpMutex);
        if (pump) pump->push(c);
    }
    std::unique_ptr<CandidatePump> takePump() {
        std::lock_guard lock(pumpMutex);
        return std::move(pump);
    }

    std::shared_ptr<ReceiverPeer> currentPeer() {
        std::lock_guard lock(peerMutex);
        return peer;
    }
    // Calls into the peer without taking a reference: the stack's own thread must never hold
    // the last one (the peer's loop cannot end on itself).
    template <typename F> void withPeer(F&& f) {
        std::lock_guard lock(peerMutex);
        if (peer) f(*peer);
    }
};

void pollRemoteCandidates(std::stop_token stop, const std::string& base, const HttpHeaders& headers,
                          const std::string& peerId, std::shared_ptr<AttemptState> state) {
    ::pthread_setname_np(::pthread_self(), "CandidatePoll");
    SignallingClient client(base, headers, [stop] { return !stop.stop_requested(); });
    int failures = 0;
    while (!stop.stop_requested()) {
        try {
            auto reply = client.get("/candidate", {{"peer", peerId}},
                                    WebRTCDownloader::CANDIDATE_POLL_TIMEOUT);
            if (reply.status == 404) return; // the sender has let the peer go
            if (reply.status >= 400) throw HTTPStatusError(reply.status, client.url("/candidate"));
            failures = 0;
            if (reply.status == 204) {
                if (!pause(stop, WebRTCDownloader::ICE_IDLE_SLEEP)) return;
                continue;
            }
            json c = json::parse(reply.body);
            std::string line = c.value("candidate", std::string());
            if (line == "end-of-candidates") return;
            std::string mid = c.contains("sdpMid") && c["sdpMid"].is_string()
                                  ? c["sdpMid"].get<std::string>()
                                  : state->mid;
            int index = c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number_integer()
                            ? c["sdpMLineIndex"].get<int>()
                            : 0;
            if (!line.empty())
                if (auto peer = state->currentPeer()) peer->addRemoteCandidate(line, mid, index);
        } catch (const std::exception& e) {
            if (stop.stop_requested()) return;
            ++failures;
            if (failures >= WebRTCDownloader::MAX_ICE_RETRIES) {
                logger().warning("Stopped polling ICE candidates after {} failures: {}", failures,
                                 e.what());
                return;
            }
            logger().debug("ICE candidate poll failed ({}): {}", failures, e.what());
            if (!pause(stop, WebRTCDownloader::ICE_RETRY_DELAYS[failures - 1])) return;
        }
    }
}

void notifyCompletion(std::stop_token stop, const std::string& base, const HttpHeaders& headers,
                      const std::string& peerId) {
    try {
        SignallingClient client(base, headers, [stop] { return !stop.stop_requested(); });
        auto reply = client.postJSON("/complete", json{{"peerId", peerId}}.dump(), 10s);
        // 404: the sender already let the peer go.
        if (reply.status >= 400 && reply.status != 404)
            logger().warning("Failed to notify completion: HTTP {}", reply.status);
    } catch (const std::exception& e) {
        if (!stop.stop_requested()) logger().warning("Failed to notify completion: {}", e.what());
    }
}

// The end of every attempt: a completion notice still running gets at most 2 s more, and the
// connection's close at most 5 s; a close that overruns goes to `linger`, which keeps the
// thread until the downloader goes.
void endAttempt(AttemptState& state, const std::function<void(std::jthread)>& linger) {
    state.takePump().reset();
    std::jthread completion;
    std::shared_future<void> completionDone;
    std::vector<std::jthread> closers;
    {
        std::lock_guard lock(state.workerMutex);
        completion = std::move(state.completion);
        completionDone = state.completionDone;
        closers = std::move(state.channelClosers);
    }
    if (completion.joinable()) {
        if (completionDone.wait_for(WebRTCDownloader::COMPLETE_NOTICE_WAIT) !=
            std::future_status::ready)
            logger().debug("Completion notice abandoned");
        completion.request_stop(); // the request ends within about a second
    }
    std::shared_ptr<ReceiverPeer> peer;
    {
        std::lock_guard lock(state.peerMutex);
        peer = std::move(state.peer);
    }
    for (auto& closer : closers)
        linger(std::move(closer));
    if (!peer) return;
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    std::jthread closer([peer = std::move(peer), closed]() mutable {
        try {
            peer->close();
        } catch (const std::exception& e) {
            logger().debug("Closing the peer connection failed: {}", e.what());
        }
        peer.reset();
        closed->set_value();
    });
    if (done.wait_for(WebRTCDownloader::PEER_CLOSE_WAIT) != std::future_status::ready) {
        logger().warning("Peer connection did not close within {} s",
                         WebRTCDownloader::PEER_CLOSE_WAIT.count());
        linger(std::move(closer));
    }
}

// Watches the attempt every 0.1 s until the transfer completes or fails, the sender reports
// a failure, the connection time-out passes before any content, or Ctrl+C.
void watchAttempt(AttemptState& state, std::stop_token stop, std::chrono::seconds timeout,
                  std::chrono::seconds stallTimeout, const std::function<void()>& onDownloading) {
    WebRTCReception& reception = *state.reception;
    auto began = std::chrono::steady_clock::now();
    bool downloading = false;
    for (;;) {
        reception.expireTail(std::chrono::steady_clock::now());
        WebRTCReception::State now = reception.waitFor(WebRTCDownloader::WATCH_INTERVAL);
        if (stop.stop_requested()) {
            reception.abandon();
            throw UserInterrupt();
        }
        if (!downloading && reception.downloadStarted()) {
            downloading = true;
            reception.withLock(onDownloading);
        }
        if (state.watch->failed()) {
            reception.abandon();
            std::rethrow_exception(state.watch->error());
        }
        // A sender that vanished says nothing at all: silence while the transfer runs ends it.
        if (downloading && now == WebRTCReception::State::Running &&
            reception.silentFor(stallTimeout, std::chrono::steady_clock::now())) {
            reception.abandon();
            throw RuntimeError("WebRTC transfer stalled: nothing received for " +
                               std::to_string(stallTimeout.count()) + " seconds");
        }
        if (!downloading && now == WebRTCReception::State::Running &&
            std::chrono::steady_clock::now() - began > timeout) {
            reception.abandon();
            throw WebRTCConnectionTimeout("WebRTC connection timeout after " +
                                          std::to_string(timeout.count()) + " seconds");
        }
        if (now == WebRTCReception::State::Complete) return;
        if (now == WebRTCReception::State::Failed) {
            if (auto error = reception.error()) std::rethrow_exception(error);
            throw RuntimeError("Download failed due to error in data channel");
        }
    }
}

// The attempt's own part of the reception's hooks: "START" and the channel's close go through
// the peer.
void addPeerHooks(ReceptionHooks& hooks, const std::weak_ptr<AttemptState>& weak) {
    hooks.sendStart = [weak] {
        if (auto s = weak.lock()) s->withPeer([](ReceiverPeer& p) { p.sendText("START"); });
    };
    hooks.requestChannelClose = [weak] {
        auto s = weak.lock();
        if (!s) return;
        // Never from the stack's own thread: closing there can deadlock it.
        std::lock_guard lock(s->workerMutex);
        s->channelClosers.emplace_back([weak] {
            if (auto s2 = weak.lock())
                if (auto peer = s2->currentPeer()) peer->closeChannel();
        });
    };
}

// The completion notice, once what arrived has been verified: at a download limit it ends
// the share, so content that failed its check could not be fetched again.
void startCompletionNotice(AttemptState& s, const std::string& base, const HttpHeaders& headers,
                           const std::string& peerId) {
    auto done = std::make_shared<std::promise<void>>();
    std::lock_guard lock(s.workerMutex);
    s.completionDone = done->get_future().share();
    s.completion = std::jthread([done, base, headers, peerId](std::stop_token stop) {
        notifyCompletion(stop, base, headers, peerId);
        done->set_value();
    });
}

// The stack's notices, passed on to the attempt while it lives.
ReceiverPeerEvents peerEvents(const std::weak_ptr<AttemptState>& weak) {
    ReceiverPeerEvents events;
    events.onLocalCandidate = [weak](const LocalCandidate& c) {
        if (auto s = weak.lock()) s->pushCandidate(c);
    };
    events.onConnectionState = [weak](const std::string& connection) {
        if (auto s = weak.lock())
            s->reception->connectionStateChanged(connection, s->watch->error());
    };
    events.onDataChannel = [weak] {
        if (auto s = weak.lock(); s && !s->hang) s->reception->channelArrived();
    };
    events.onChannelOpen = [weak] {
        if (auto s = weak.lock(); s && !s->hang) s->reception->channelOpened();
    };
    events.onText = [weak](std::string_view text) {
        if (auto s = weak.lock()) s->reception->handleText(text);
    };
    events.onBinary = [weak](ByteView bytes) {
        if (auto s = weak.lock()) s->reception->handleBinary(bytes);
    };
    return events;
}

void postAnswer(SignallingClient& signalling, const std::string& peerId,
                const std::string& answerSdp) {
    json clientInfo = {{"browser", "cli"},
                       {"domain", "cli"},
                       {"protocol", "webrtc"},
                       {"userAgent", "parcelwick-cli"}};
    json answer = {
        {"peerId", peerId}, {"type", "answer"}, {"sdp", answerSdp}, {"clientInfo", clientInfo}};
    auto answerReply =
        signalling.postJSON("/answer", answer.dump(), WebRTCDownloader::OFFER_TIMEOUT);
    if (answerReply.status >= 400)
        throw HTTPStatusError(answerReply.status, signalling.url("/answer"));
}

} // namespace

void WebRTCDownloader::setReceiverPeerFactory(ReceiverPeerFactory factory) {
    if (!factory) {
        webrtcAttempt_ = {};
        return;
    }
    webrtcAttempt_ = [this, factory = std::move(factory)](const WebRTCAttemptArgs& args,
                                                          std::stop_token stop) {
        return _downloadViaWebRTC(args, stop, factory);
    };
}

void WebRTCDownloader::setStatus(const std::string& status) {
    logger().debug("WebRTC status: {}", status);
    if (progress_) progress_->setDescription(tr(status));
}

struct WebRTCDownloader::PeerTransfer {
    std::string base;
    HttpHeaders headers; // the pickup code and the proof join them before the signalling
    RemoteMetadata meta;
    std::string path;
    std::int64_t position = 0;
    bool verified = false;     // with the checksum algorithm we compute
    bool hashExisting = false; // the bytes already on disk go into the checksum first
    std::string peerId;
    std::string offerSdp;
};

WebRTCDownloader::PeerTransfer WebRTCDownloader::planPeerTransfer(const WebRTCAttemptArgs& args) {
    streamedBytes_ = 0;
    URLInfo classified;
    const URLInfo* info = args.urlInfo;
    if (!info) {
        classified = _extractURLInfo(args.url, args.credentials);
        info = &classified;
    }
    if (info->isGenericURL || !info->supportsWebRTC)
        throw RuntimeError("WebRTC not supported for this URL");
    PeerTransfer t;
    t.base = info->baseURL;
    t.headers = _makeHeaders(args.credentials);
    // The share names its content only to a recipient past its checks.
    if (args.pickupCode) t.headers.emplace_back("X-PWK-Pickup", *args.pickupCode);
    if (args.proof) t.headers.emplace_back("X-PWK-Proof", *args.proof);

    t.meta = _getRemoteMetadata(t.base, t.headers);
    t.path = planOutput(args.outputPath, t.meta.name, args.resume, t.meta.size).writePath;
    // The sender's name may carry terminal controls: it is shown as it will be saved.
    log(replaced(replaced(tr("Downloading {filename} ({fileSize})"), "{filename}",
                          safeFileName(t.meta.name)),
                 "{fileSize}", byteCountText(t.meta.size)));
    const std::optional<E2EEContext>& e2ee = *args.e2eeContext;
    std::optional<std::size_t> chunk;
    if (e2ee) chunk = e2ee->chunkSize;
    t.position = _handleResumeLogic(t.path, t.meta.size, args.resume, chunk);
    Verification v = planVerification(t.path, t.position, e2ee.has_value(), args.checksumAlgorithm);
    t.verified = v != Verification::None;
    t.hashExisting = v == Verification::WholeFile;
    return t;
}

// The sender's offer for this attempt: its peer id and a description we can answer.
void WebRTCDownloader::requestOffer(SignallingClient& signalling, PeerTransfer& t) {
    URLParameters query;
    query.emplace_back("dl", logicalDownloadId());
    if (t.position > 0) query.emplace_back("offset", std::to_string(t.position));
    if (settings_.simulateICEFailure) query.emplace_back("simulate-ice-failure", "true");
    if (settings_.simulateStall) {
        query.emplace_back("simulate-stall", "true");
        query.emplace_back("stall-after", std::to_string(settings_.stallAfterBytes));
    }
    auto offerReply = signalling.get("/offer", query, OFFER_TIMEOUT);
    if (offerReply.status == 404)
        throw RuntimeError("WebRTC not supported (/offer endpoint returned 404)");
    throwIfAccessRefused(offerReply.status, signalling.url("/offer", query), offerReply.headers);
    if (offerReply.status >= 400)
        throw HTTPStatusError(offerReply.status, signalling.url("/offer", query));
    json offer = json::parse(offerReply.body, nullptr, false);
    if (!offer.is_object() || !offer.contains("sdp") || !offer["sdp"].is_string() ||
        !offer.contains("peerId") || !offer["peerId"].is_string())
        throw RuntimeError("Invalid WebRTC offer from the server");
    t.peerId = offer["peerId"].get<std::string>();
    t.offerSdp = offer["sdp"].get<std::string>();
    // The stack would answer anything and then wait for a connection that cannot come.
    if (auto problem = sdp::dataChannelProblem(t.offerSdp))
        throw RuntimeError("Invalid WebRTC offer: " + *problem);
}

ReceptionSetup WebRTCDownloader::receptionSetup(const WebRTCAttemptArgs& args,
                                                const PeerTransfer& t) {
    const std::optional<E2EEContext>& e2ee = *args.e2eeContext;
    ReceptionSetup setup;
    setup.outputPath = t.path;
    setup.position = t.position;
    setup.size = t.meta.size;
    setup.checkSize = t.meta.size > 0;
    if (t.verified) setup.checksumAlgorithm = args.checksumAlgorithm;
    setup.hashExisting = t.hashExisting;
    if (e2ee) {
        if (!e2eeClient_) throw RuntimeError("No encryption client for an encrypted share");
        setup.decryptor = e2eeClient_->createWebRTCDecryptor(*e2ee);
        setup.chunkSize = e2ee->chunkSize;
    }
    if (settings_.simulateStall) setup.stallAfterBytes = settings_.stallAfterBytes;
    return setup;
}

// The reception's hooks into the display: lines above it, and the bytes received.
ReceptionHooks WebRTCDownloader::displayHooks(const PeerTransfer& t) {
    std::int64_t size = t.meta.size;
    const std::string& path = t.path;
    ReceptionHooks hooks;
    hooks.writeLine = [this](const std::string& line) {
        if (progress_)
            progress_->write(line);
        else
            log(line);
    };
    hooks.onProgress = [this, size, path](std::int64_t received, bool final) {
        if (path == "-") streamedBytes_ = received;
        if (progress_) progress_->update(received, final, tr("WebRTC P2P"));
        if (progressCallback_) progressCallback_(received, size);
    };
    return hooks;
}

void WebRTCDownloader::verifyPeerTransfer(const PeerTransfer& t, ChecksumState& checksum) {
    try {
        _verifyTransferChecksum(t.base, t.headers, checksum, TRANSPORT_WEBRTC);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const RuntimeError& e) {
        // What arrived is not what was sent: the fallback must start again, not continue
        // behind it.
        if (t.path == "-") throw StreamedContentRejected(e.what());
        if (!isSpecialFile(t.path)) std::filesystem::resize_file(t.path, 0);
        throw;
    }
}

std::string WebRTCDownloader::_downloadViaWebRTC(const WebRTCAttemptArgs& args,
                                                 std::stop_token stop,
                                                 const ReceiverPeerFactory& factory) {
    PeerTransfer t = planPeerTransfer(args);
    // Only a positive size can be reached: an empty share still sends "EOF", and the empty
    // file is made then.
    if (t.meta.size > 0 && t.position >= t.meta.size) {
        showAlreadyComplete(t.meta.size);
        if (t.verified) {
            ChecksumState whole(args.checksumAlgorithm);
            hashFilePrefix(whole, t.path, t.position);
            _verifyTransferChecksum(t.base, t.headers, whole, TRANSPORT_WEBRTC);
        }
        return commitOutput();
    }
    if (t.position > 0 && t.meta.size > 0)
        log(replaced(replaced(tr("Resuming WebRTC download from {resumePos} / {totalSize}"),
                              "{resumePos}", formatSize(static_cast<double>(t.position))),
                     "{totalSize}", formatSize(static_cast<double>(t.meta.size))));

    ensureProgress(t.meta.size, tr(STATUS_CONNECTING), t.position);
    setStatus(STATUS_CONNECTING);
    setStatus(STATUS_REQUESTING);

    auto keepGoing = [stop] { return !stop.stop_requested(); };
    SignallingClient signalling(t.base, t.headers, keepGoing);
    requestOffer(signalling, t);

    setStatus(STATUS_SETUP_WEBRTC);
    ReceiverPeerOptions options;
    // A STUN server on a closed port of this machine: ICE gets nothing from it.
    if (settings_.simulateICEFailure) options.iceServers = {"stun://127.0.0.1:9"};

    auto state = std::make_shared<AttemptState>();
    state->hang = settings_.simulateConnectionHang;
    if (std::string mid = sdp::firstMid(t.offerSdp); !mid.empty()) state->mid = mid;
    ReceptionSetup setup = receptionSetup(args, t);
    state->pump = std::make_unique<CandidatePump>(t.base, t.headers, t.peerId);
    std::weak_ptr<AttemptState> weak = state;
    ReceptionHooks hooks = displayHooks(t);
    addPeerHooks(hooks, weak);
    state->reception = std::make_unique<WebRTCReception>(std::move(setup), std::move(hooks));

    auto peer = std::shared_ptr<ReceiverPeer>(factory(options, peerEvents(weak)));
    {
        std::lock_guard lock(state->peerMutex);
        state->peer = peer;
    }
    std::jthread statusPoller, candidatePoll;
    struct Finally {
        std::function<void()> f;
        ~Finally() { f(); }
    } finally{[&] {
        statusPoller = {};
        candidatePoll = {};
        endAttempt(*state, [this](std::jthread thread) {
            std::lock_guard lock(lingeringMutex_);
            lingering_.push_back(std::move(thread));
        });
    }};

    setStatus(STATUS_ESTABLISHING);
    std::string answerSdp = peer->answer(t.offerSdp);
    setStatus(STATUS_NEGOTIATING);
    postAnswer(signalling, t.peerId, answerSdp);
    std::string answerMid = sdp::firstMid(answerSdp);
    state->pump->release(answerMid.empty() ? state->mid : answerMid);

    setStatus(STATUS_WAITING_CHANNEL);
    statusPoller = _startStatusPollingThread(t.base, t.headers, state->watch);
    // Under the hang test nothing arrives from the sender: the time-out must end the attempt.
    if (!state->hang)
        candidatePoll = std::jthread(pollRemoteCandidates, t.base, t.headers, t.peerId, state);
    watchAttempt(*state, stop, settings_.connectionTimeout, settings_.receiveStallTimeout,
                 [this] { setStatus(STATUS_DOWNLOADING); });

    finishProgress(true);
    if (t.verified) verifyPeerTransfer(t, *state->reception->checksum());
    startCompletionNotice(*state, t.base, t.headers, t.peerId);
    return commitOutput();
}

} // namespace pwk
