#include "bases/Downloader/PeerAttempt.h"

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "bases/Checksum/Types.h"
#include "bases/Downloader/DownloadDisplay.h"
#include "bases/Downloader/DownloadOutput.h"
#include "bases/Downloader/OutputPlanner.h"
#include "bases/Downloader/PeerSignalling.h"
#include "bases/Downloader/SignallingClient.h"
#include "bases/Downloader/TransferVerification.h"
#include "bases/Downloader/WebRTCReception.h"
#include "bases/E2EE/WebRTCStreamHandler.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Size.h"
#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Downloader.WebRTCReceive"); }
// The wait for the loop logs as the downloader it serves.
Logger& downloaderLogger() { return getLogger("bases.Downloader.WebRTCDownloader"); }

std::string tr(std::string_view text) { return translateText(text); }

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    std::size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
    return text;
}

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
        if (completionDone.wait_for(PeerAttempt::COMPLETE_NOTICE_WAIT) != std::future_status::ready)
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
    if (done.wait_for(PeerAttempt::PEER_CLOSE_WAIT) != std::future_status::ready) {
        logger().warning("Peer connection did not close within {} s",
                         PeerAttempt::PEER_CLOSE_WAIT.count());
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
        WebRTCReception::State now = reception.waitFor(PeerAttempt::WATCH_INTERVAL);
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
        PeerSignalling::notifyCompletion(stop, base, headers, peerId);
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

} // namespace

PeerAttempt::PeerAttempt(PeerAttemptParts parts, const ReceiverPeerFactory& factory)
    : parts_(std::move(parts)), factory_(factory) {}

void PeerAttempt::setStatus(const std::string& status) {
    logger().debug("WebRTC status: {}", status);
    parts_.display.describe(tr(status));
}

PeerAttempt::Plan PeerAttempt::plan(const WebRTCAttemptArgs& args) {
    parts_.output.setStreamed(0);
    URLInfo classified;
    const URLInfo* info = args.urlInfo;
    if (!info) {
        classified = parts_.classify(args.url, args.credentials);
        info = &classified;
    }
    if (info->isGenericURL || !info->supportsWebRTC)
        throw RuntimeError("WebRTC not supported for this URL");
    Plan t;
    t.base = info->baseURL;
    t.headers = ShortRequests::makeHeaders(args.credentials);
    // The share names its content only to a recipient past its checks.
    if (args.pickupCode) t.headers.emplace_back("X-PWK-Pickup", *args.pickupCode);
    if (args.proof) t.headers.emplace_back("X-PWK-Proof", *args.proof);

    t.meta = parts_.requests.metadata(t.base, t.headers);
    t.path = parts_.output.plan(args.outputPath, t.meta.name, args.resume, t.meta.size).writePath;
    // The sender's name may carry terminal controls: it is shown as it will be saved.
    parts_.display.log(replaced(replaced(tr("Downloading {filename} ({fileSize})"), "{filename}",
                                         safeFileName(t.meta.name)),
                                "{fileSize}", byteCountText(t.meta.size)));
    const std::optional<E2EEContext>& e2ee = *args.e2eeContext;
    std::optional<std::size_t> chunk;
    if (e2ee) chunk = e2ee->chunkSize;
    t.position = OutputPlanner::resumePosition(t.path, t.meta.size, args.resume, chunk);
    Verification v =
        parts_.verifier.plan(t.path, t.position, e2ee.has_value(), args.checksumAlgorithm);
    t.verified = v != Verification::None;
    t.hashExisting = v == Verification::WholeFile;
    return t;
}

// A file already whole: only a positive size can be reached (an empty share still sends
// "EOF", and the empty file is made then).
std::string PeerAttempt::finishComplete(const WebRTCAttemptArgs& args, const Plan& t) {
    parts_.display.showAlreadyComplete(t.meta.size);
    if (t.verified) {
        ChecksumState whole(args.checksumAlgorithm);
        hashFilePrefix(whole, t.path, t.position);
        parts_.verifier.verify(t.base, t.headers, whole, TRANSPORT_WEBRTC);
    }
    return parts_.output.commit();
}

void PeerAttempt::requestOffer(SignallingClient& signalling, Plan& t) {
    const DownloaderSettings& settings = parts_.settings;
    URLParameters query;
    query.emplace_back("dl", parts_.logicalDownloadId);
    if (t.position > 0) query.emplace_back("offset", std::to_string(t.position));
    if (settings.simulateICEFailure) query.emplace_back("simulate-ice-failure", "true");
    if (settings.simulateStall) {
        query.emplace_back("simulate-stall", "true");
        query.emplace_back("stall-after", std::to_string(settings.stallAfterBytes));
    }
    PeerSignalling::Offer offer = PeerSignalling::requestOffer(signalling, query);
    t.peerId = std::move(offer.peerId);
    t.offerSdp = std::move(offer.sdp);
}

ReceptionSetup PeerAttempt::receptionSetup(const WebRTCAttemptArgs& args, const Plan& t) {
    const std::optional<E2EEContext>& e2ee = *args.e2eeContext;
    ReceptionSetup setup;
    setup.outputPath = t.path;
    setup.position = t.position;
    setup.size = t.meta.size;
    setup.checkSize = t.meta.size > 0;
    if (t.verified) setup.checksumAlgorithm = args.checksumAlgorithm;
    setup.hashExisting = t.hashExisting;
    if (e2ee) {
        if (!parts_.e2eeClient) throw RuntimeError("No encryption client for an encrypted share");
        setup.decryptor = parts_.e2eeClient->createWebRTCDecryptor(*e2ee);
        setup.chunkSize = e2ee->chunkSize;
    }
    if (parts_.settings.simulateStall) setup.stallAfterBytes = parts_.settings.stallAfterBytes;
    return setup;
}

// The reception's hooks into the display: lines above it, and the bytes received.
ReceptionHooks PeerAttempt::displayHooks(const Plan& t) {
    std::int64_t size = t.meta.size;
    const std::string& path = t.path;
    DownloadDisplay& display = parts_.display;
    OutputPlanner& output = parts_.output;
    ReceptionHooks hooks;
    hooks.writeLine = [&display](const std::string& line) { display.writeLine(line); };
    hooks.onProgress = [&display, &output, size, path](std::int64_t received, bool final) {
        if (path == "-") output.setStreamed(received);
        display.update(received, final, tr("WebRTC P2P"));
        display.report(received, size);
    };
    return hooks;
}

void PeerAttempt::verify(const Plan& t, ChecksumState& checksum) {
    try {
        parts_.verifier.verify(t.base, t.headers, checksum, TRANSPORT_WEBRTC);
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

std::string PeerAttempt::run(const WebRTCAttemptArgs& args, std::stop_token stop) {
    const DownloaderSettings& settings = parts_.settings;
    DownloadDisplay& display = parts_.display;
    Plan t = plan(args);
    if (t.meta.size > 0 && t.position >= t.meta.size) return finishComplete(args, t);
    if (t.position > 0 && t.meta.size > 0)
        display.log(replaced(replaced(tr("Resuming WebRTC download from {resumePos} / {totalSize}"),
                                      "{resumePos}", formatSize(static_cast<double>(t.position))),
                             "{totalSize}", formatSize(static_cast<double>(t.meta.size))));

    display.ensure(t.meta.size, tr(DownloadDisplay::STATUS_CONNECTING), t.position);
    setStatus(DownloadDisplay::STATUS_CONNECTING);
    setStatus(DownloadDisplay::STATUS_REQUESTING);

    auto keepGoing = [stop] { return !stop.stop_requested(); };
    SignallingClient signalling(t.base, t.headers, keepGoing);
    requestOffer(signalling, t);

    setStatus(DownloadDisplay::STATUS_SETUP_WEBRTC);
    ReceiverPeerOptions options;
    // A STUN server on a closed port of this machine: ICE gets nothing from it.
    if (settings.simulateICEFailure) options.iceServers = {"stun://127.0.0.1:9"};

    auto state = std::make_shared<AttemptState>();
    state->hang = settings.simulateConnectionHang;
    if (std::string mid = sdp::firstMid(t.offerSdp); !mid.empty()) state->mid = mid;
    ReceptionSetup setup = receptionSetup(args, t);
    state->pump = std::make_unique<CandidatePump>(t.base, t.headers, t.peerId);
    std::weak_ptr<AttemptState> weak = state;
    ReceptionHooks hooks = displayHooks(t);
    addPeerHooks(hooks, weak);
    state->reception = std::make_unique<WebRTCReception>(std::move(setup), std::move(hooks));

    auto peer = std::shared_ptr<ReceiverPeer>(factory_(options, peerEvents(weak)));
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
        endAttempt(*state, parts_.linger);
    }};

    setStatus(DownloadDisplay::STATUS_ESTABLISHING);
    std::string answerSdp = peer->answer(t.offerSdp);
    setStatus(DownloadDisplay::STATUS_NEGOTIATING);
    PeerSignalling::postAnswer(signalling, t.peerId, answerSdp);
    std::string answerMid = sdp::firstMid(answerSdp);
    state->pump->release(answerMid.empty() ? state->mid : answerMid);

    setStatus(DownloadDisplay::STATUS_WAITING_CHANNEL);
    statusPoller = startStatusPolling(t.base, t.headers, state->watch, parts_.statusPollInterval);
    // Under the hang test nothing arrives from the sender: the time-out must end the attempt.
    if (!state->hang)
        candidatePoll = std::jthread(
            PeerSignalling::pollRemoteCandidates, t.base, t.headers, t.peerId, state->mid,
            PeerSignalling::AddCandidate(
                [state](const std::string& line, const std::string& mid, int index) {
                    if (auto p = state->currentPeer()) p->addRemoteCandidate(line, mid, index);
                }));
    watchAttempt(*state, stop, settings.connectionTimeout, settings.receiveStallTimeout,
                 [this] { setStatus(DownloadDisplay::STATUS_DOWNLOADING); });

    display.finish(true);
    if (t.verified) verify(t, *state->reception->checksum());
    startCompletionNotice(*state, t.base, t.headers, t.peerId);
    return parts_.output.commit();
}

std::string runAttemptOnLoop(DownloaderLoop& loop, const WebRTCAttempt& webrtcAttempt,
                             const WebRTCAttemptArgs& args, OutputPlanner& output,
                             DownloadDisplay& display) {
    output.setStreamed(0);
    auto stop = std::make_shared<std::stop_source>();
    WebRTCAttempt attempt = webrtcAttempt;
    std::future<std::string> done =
        loop.post([attempt, &args, token = stop->get_token()] { return attempt(args, token); });
    try {
        return DownloaderLoop::waitInterruptibly(done);
    } catch (const UserInterrupt&) {
        // The attempt still uses `args`: it must have ended, or been given up on, before they go.
        stop->request_stop();
        if (done.wait_for(PeerAttempt::CANCEL_WAIT) != std::future_status::ready)
            downloaderLogger().debug("WebRTC attempt did not end within {} s of Ctrl+C",
                                     PeerAttempt::CANCEL_WAIT.count());
        else
            try {
                done.get();
            } catch (const std::exception& e) {
                downloaderLogger().debug("WebRTC attempt ended with: {}", e.what());
            }
        display.finish(false);
        throw;
    }
}

std::string handOverToHTTP(DownloadDisplay& display, bool disableHTTPFallback,
                           const std::string& webrtcError,
                           const std::function<std::string(bool sharedProgress)>& http) {
    if (disableHTTPFallback) {
        display.finish(false);
        throw RuntimeError(webrtcError);
    }
    display.describe(tr(DownloadDisplay::STATUS_HTTP_FALLBACK));
    try {
        std::string path = http(display.shown());
        display.finish(true);
        return path;
    } catch (const UserInterrupt&) {
        display.finish(false);
        throw;
    } catch (const FolderChangedException& e) {
        display.finish(false);
        throw FolderChangedException(e.what());
    } catch (const OutputWriteError&) {
        display.finish(false);
        throw;
    } catch (const std::exception& e) {
        display.finish(false);
        throw RuntimeError("Both WebRTC and HTTP downloads failed. WebRTC: " + webrtcError +
                           ". HTTP: " + e.what());
    }
}

} // namespace pwk
