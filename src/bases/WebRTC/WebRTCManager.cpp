/*
 * Keeps the table of recipients and carries each one from offer to removal, while the content goes
 * out on one send thread per peer. createOffer registers a peer, starts its thread and returns the
 * SDP; setAnswer and addCandidate then feed in the recipient's half, and getCandidates hands out
 * the local half entry by entry. Stack callbacks write what happened into the peer's fields and
 * signal its condition variable, which is how the send thread learns of it. Removal takes the peer
 * out of the table first and passes its thread to the Reaper, so no caller has to join it.
 */
#include "bases/WebRTC/WebRTCManager.h"
#include "bases/WebRTC/WebRTCManagerPeer.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "bases/Checksum/TransferChecksumStore.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Progress/Progress.h"
#include "bases/Progress/Throttler.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Size.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Logger& log() {
    static Logger& l = getLogger("bases.WebRTC.WebRTCManager");
    return l;
}

// The count of a receiver's "WINDOW:<n>" or "ACK:<n>": decimal digits only, within 64 bits.
std::optional<std::uint64_t> receiverCount(std::string_view text, std::string_view prefix) {
    // substr clamps its length, so a text shorter than the prefix compares unequal instead of
    // failing. "ACK:4096" with the prefix "ACK:" hands "4096" to parseDigits.
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    return parseDigits(text.substr(prefix.size()));
}

// A text of blanks alone ends up empty: the first search finds nothing and erases everything, then
// the second one's npos + 1 wraps to 0, which is a valid position in the empty string.
std::string trimmed(std::string s) {
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    return s;
}

// A missing key and a null both give "", so callers need only test for emptiness. A value that is
// not a string is turned into its text form rather than refused.
std::string textField(const Dict& body, const char* key) {
    const Value* v = body.find(key);
    if (!v || v->isNull()) return "";
    return v->isString() ? v->asString() : v->toString();
}

std::string peerIdOf(const Dict& body) { return textField(body, "peerId"); }

} // namespace

// chunkSize has to be read first, because it is also the fallback for
// chromeEdgeLocalSleepInterval. The peer cap and the open timeout are raised to at least 1, so
// WEBRTC_MAX_PEERS=0 still admits one peer.
WebRTCSenderSettings WebRTCSenderSettings::fromEnvironment() {
    WebRTCSenderSettings s;
    s.chunkSize = transferChunkSize();
    s.sendBufferDrainTimeout = getEnv("WEBRTC_SEND_BUFFER_DRAIN_TIMEOUT", s.sendBufferDrainTimeout);
    s.heartbeatIdleTimeout = getEnv("WEBRTC_HEARTBEAT_IDLE_TIMEOUT", s.heartbeatIdleTimeout);
    s.maxWaitForStart = getEnv("WEBRTC_MAX_WAIT_FOR_START", s.maxWaitForStart);
    s.maxPeers = std::max<std::int64_t>(1, getEnv("WEBRTC_MAX_PEERS", s.maxPeers));
    s.channelOpenTimeout =
        std::max<std::int64_t>(1, getEnv("WEBRTC_CHANNEL_OPEN_TIMEOUT", s.channelOpenTimeout));
    s.chromeEdgeLocalSleepInterval = getEnv("WEBRTC_CHROME_EDGE_LOCAL_SLEEP_INTERVAL", s.chunkSize);
    s.chromeEdgeLocalSleepDelay =
        getEnv("WEBRTC_CHROME_EDGE_LOCAL_SLEEP_DELAY", s.chromeEdgeLocalSleepDelay);
    s.peer = peerSettingsFromEnvironment();
    return s;
}

// Reads what the recipient says about itself, field by field: a value that is missing, of another
// type or empty leaves the default in place. detectedIp differs in accepting an empty string, and
// isLocalConnection goes by truthiness, so it need not be a real boolean.
ClientInfo ClientInfo::fromValue(const Value* v) {
    ClientInfo info;
    if (!v || !v->isDict()) return info;
    const Dict& d = v->asDict();
    auto text = [&](const char* key, std::string& into) {
        if (const Value* x = d.find(key); x && x->isString() && !x->asString().empty())
            into = x->asString();
    };
    text("browser", info.browser);
    text("domain", info.domain);
    text("protocol", info.protocol);
    text("userAgent", info.userAgent);
    if (const Value* x = d.find("isLocalConnection")) info.isLocalConnection = x->truthy();
    if (const Value* x = d.find("detectedIp"); x && x->isString()) info.detectedIp = x->asString();
    return info;
}

// Joins threads that cannot join themselves: a peer's clean-up may run for its own send thread.
class WebRTCManager::Reaper {
public:
    Reaper() : worker_([this](std::stop_token stop) { run(stop); }) {}
    // The worker may see the stop before it takes up the last queued threads, so whatever is left
    // is joined here. By then the worker has ended and the queue can be read without the lock.
    ~Reaper() {
        worker_.request_stop();
        cv_.notify_all();
        worker_.join();
        for (auto& t : queue_)
            t.join();
    }
    // The stop request goes out before queueing, so several threads can wind down at the same time
    // although the worker joins them one after another. An empty handle is dropped without being
    // counted, or waitIdle would wait for it in vain.
    void add(std::jthread thread) {
        if (!thread.joinable()) return;
        thread.request_stop();
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(thread));
        ++pending_;
        cv_.notify_all();
    }
    // True when every thread handed over so far has ended.
    bool waitIdle(Clock::time_point deadline) {
        // pending_ also counts the thread being joined at the moment, which has already left
        // queue_; an empty queue alone would report idle too early.
        std::unique_lock lock(mutex_);
        return idle_.wait_until(lock, deadline, [&] { return pending_ == 0; });
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            // The stop token ends this wait even with an empty queue, which lets the destructor
            // finish.
            cv_.wait(lock, stop, [&] { return !queue_.empty(); });
            while (!queue_.empty()) {
                std::jthread t = std::move(queue_.front());
                queue_.pop_front();
                // The join can take as long as the send thread needs to end, so the lock is
                // released for it; otherwise add, and with it the loop thread, would block here.
                lock.unlock();
                t.join();
                lock.lock();
                --pending_;
                idle_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::condition_variable_any idle_;
    std::deque<std::jthread> queue_;
    std::size_t pending_ = 0;
    std::jthread worker_; // last: it uses the members above
};

WebRTCManager::WebRTCManager(WebRTCManagerCallbacks callbacks, WebRTCSenderSettings settings)
    : callbacks_(std::move(callbacks)), settings_(std::move(settings)),
      reaper_(std::make_unique<Reaper>()) {
    // createOffer divides by the chunk size when it checks an encrypted offset, so zero must not
    // get through.
    if (settings_.chunkSize <= 0) settings_.chunkSize = DEFAULT_TRANSFER_CHUNK_SIZE;
}

WebRTCManager::~WebRTCManager() {
    // This waits a limited time and only logs a timeout, so threads may still be running
    // afterwards; the reset below waits for them without a limit. Members are destroyed in reverse
    // order, so without that reset peers_ and mutex_ would be gone before the threads were joined.
    closeWebRTC();
    reaper_.reset(); // every send thread has ended before the loop goes
}

// Runs an operation on the loop thread. Without wait the caller gets an empty Value at once and a
// failure goes to the log and to onException; with wait the result or the exception comes back to
// the caller. A timeout ends only the waiting: the operation may still run later, so it must not
// refer to the caller's locals.
Value WebRTCManager::runAsync(std::function<Value()> operation, bool wait,
                              std::chrono::milliseconds timeout, const std::string& name) {
    if (!wait) {
        loop_.post([this, operation = std::move(operation), name] {
            try {
                operation();
            } catch (const std::exception& e) {
                log().error("{} failed: {}", name, e.what());
                reportFailure(std::current_exception());
            }
        });
        return Value();
    }
    // Waiting for a posted task on the loop thread itself would block the very thread that has to
    // run it, so the operation is called directly.
    if (loop_.onLoopThread()) return operation();
    // Shared with the task, because a caller that timed out has left by the time a late task sets
    // its result.
    auto promise = std::make_shared<std::promise<Value>>();
    auto result = promise->get_future();
    loop_.post([operation = std::move(operation), promise] {
        try {
            promise->set_value(operation());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    try {
        if (result.wait_for(timeout) != std::future_status::ready)
            throw TimeoutError(
                name + " did not finish within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                "s");
        return result.get();
    } catch (const std::future_error&) {
        log().error("Error in runAsync: {}", "WebRTC loop has stopped");
        throw WebRTCStackError("WebRTC loop has stopped");
    } catch (const std::exception& e) {
        log().error("Error in runAsync: {}", e.what());
        throw;
    }
}

// An exception thrown by the callback stops here, since this runs inside a loop task with no
// caller to receive it.
void WebRTCManager::reportFailure(std::exception_ptr error) {
    if (!callbacks_.onException) return;
    try {
        callbacks_.onException(error);
    } catch (const std::exception& e) {
        log().error("WebRTC exception callback failed: {}", e.what());
    }
}

// Returns its own reference, so the peer stays valid after the lock is released even if it is
// removed from the table meanwhile. An unknown id gives null.
std::shared_ptr<WebRTCManager::Peer> WebRTCManager::findPeer(const std::string& peerId) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peerId);
    return it == peers_.end() ? nullptr : it->second;
}

std::size_t WebRTCManager::peerCount() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

Dict WebRTCManager::createOffer(const WebRTCOfferRequest& request) {
    const auto chunk = settings_.chunkSize;
    if (request.offset < 0) throw ValueError("Invalid offset: " + std::to_string(request.offset));
    // The cast is sound because negative offsets were refused just before. An offset equal to the
    // size passes: with 1000 bytes, 1000 is accepted and 1001 is not.
    if (request.fileSize && static_cast<std::uint64_t>(request.offset) > *request.fileSize)
        throw ValueError("Offset " + std::to_string(request.offset) + " is beyond the size " +
                         std::to_string(*request.fileSize));
    // With a chunk size of 1000, the offsets 0 and 3000 pass and 2500 is refused. Without
    // encryption any offset within the size will do.
    if (request.e2eeManager && request.offset % chunk != 0)
        throw ValueError("Offset " + std::to_string(request.offset) +
                         " is not a multiple of the chunk size " + std::to_string(chunk));
    if (!request.reader) throw ValueError("No content is shared");
    {
        // Each peer holds threads and descriptors for its life, and anyone with the link may
        // ask for one: beyond the cap the recipient is sent on over HTTP.
        std::lock_guard lock(mutex_);
        if (peers_.size() >= static_cast<std::size_t>(settings_.maxPeers)) {
            log().info("Offer refused: {} peer-to-peer transfers are running or being set up",
                       peers_.size());
            throw WebRTCDisabledError(
                _("Too many peer-to-peer transfers at once; please download over HTTP"));
        }
    }

    auto peer = std::make_shared<Peer>();
    std::string uuid = randomUuid();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    peer->id = uuid;
    peer->fileSize = request.fileSize;
    peer->offset = request.offset;
    const std::string id = peer->id;

    PeerCallbacks pcb;
    // These callbacks hold the id and not the peer: the peer owns the connection, so a reference
    // back would keep both alive for good. A callback that arrives after removal finds no table
    // entry and does nothing.
    pcb.onLocalCandidate = [this, id](const IceCandidate& c) { queueCandidate(id, c); };
    pcb.onStateChange = [this, id](PeerState s) { onStateChange(id, s); };
    peer->pc = PeerConnection::create(loop_, settings_.peer, std::move(pcb));
    {
        // The peer is registered before the offer is made, because queueCandidate discards
        // candidates whose peer is not in the table. From here on a failure has to undo the
        // registration, which the catch block below does.
        std::lock_guard lock(mutex_);
        peers_[id] = peer;
    }
    try {
        peer->channel = peer->pc->createDataChannel("filetransfer");
        // The channel keeps its callbacks and the peer keeps the channel, so a strong reference in
        // them would be a cycle.
        std::weak_ptr<Peer> weak = peer;
        ChannelCallbacks ccb;
        ccb.onOpen = [weak] {
            if (auto p = weak.lock()) {
                std::lock_guard lock(p->mutex);
                p->open = true;
                p->lastMessage = Clock::now();
                p->cv.notify_all();
            }
        };
        ccb.onClose = [weak] {
            if (auto p = weak.lock()) {
                std::lock_guard lock(p->mutex);
                // Only a close before the first open counts as endedBeforeOpen. The notification
                // goes out either way, so that a waiting send thread looks at its state again.
                if (!p->open) p->endedBeforeOpen = true;
                p->cv.notify_all();
            }
        };
        ccb.onText = [this, weak](const std::string& text) {
            if (auto p = weak.lock()) onChannelText(*p, text);
        };
        // The bytes themselves are ignored; their arrival counts only as a sign of life in
        // lastMessage.
        ccb.onBinary = [weak](std::span<const std::uint8_t>) {
            if (auto p = weak.lock()) {
                std::lock_guard lock(p->mutex);
                p->lastMessage = Clock::now();
            }
        };
        peer->channel->setCallbacks(std::move(ccb));
        // webrtcbin has no setting through which a browser family reaches its SCTP transport.
        log().warning("The WebRTC stack has no transport setting for the browser hint \"{}\"",
                      request.browserHint);
        {
            // removePeerOnLoop moves the task out under the same mutex, so the assignment needs it
            // too. The thread holds its own reference to the peer and a copy of the request, and
            // so can outlive the table entry. The peer in turn holds the thread, a cycle that
            // removal breaks by taking the task out.
            std::lock_guard lock(mutex_);
            peer->task = std::jthread(
                [this, peer, request](std::stop_token stop) { sendFile(stop, peer, request); });
        }
        std::string sdp = peer->pc->createOffer(15s);
        return Dict{{"type", "offer"}, {"sdp", sdp}, {"peerId", id}};
    } catch (...) {
        removePeerOnLoop(id);
        throw;
    }
}

void WebRTCManager::onChannelText(Peer& peer, const std::string& text) {
    {
        std::lock_guard lock(peer.mutex);
        peer.lastMessage = Clock::now();
        if (text == "START" || text == "CANCEL") {
            peer.started = true;
            peer.cv.notify_all();
            return;
        }
        if (auto n = receiverCount(text, "WINDOW:")) {
            // "WINDOW:0" is consumed but changes nothing; taken literally it would leave no room
            // for a single byte.
            if (*n > 0) peer.receiveWindow = *n;
            return;
        }
        if (auto n = receiverCount(text, "ACK:")) {
            // The count is a running total and never moves back: an "ACK:300" after "ACK:500"
            // leaves 500. The signal wakes a send thread that is waiting for room in the window.
            peer.acknowledged = std::max(peer.acknowledged, *n);
            peer.cv.notify_all();
            return;
        }
    }
    // The peer's mutex is already released here, so sending does not hold up the send thread. A
    // PONG that fails is only logged and leaves the transfer alone.
    if (text == "PING") {
        try {
            peer.channel->sendText("PONG");
        } catch (const std::exception& e) {
            log().debug("PONG to peer {} failed: {}", peer.id, e.what());
        }
        return;
    }
    log().debug("Ignoring message from peer {}: {}", peer.id, text.substr(0, 64));
}

void WebRTCManager::queueCandidate(const std::string& peerId, const IceCandidate& c) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peerId);
    if (it == peers_.end()) return;
    // The end marker is queued like any candidate, so the recipient gets it after those gathered
    // before it.
    if (c.end)
        it->second->candidates.push_back(Dict{{"candidate", "end-of-candidates"}});
    else
        it->second->candidates.push_back(Dict{
            {"candidate", c.candidate}, {"sdpMid", c.sdpMid}, {"sdpMLineIndex", c.sdpMLineIndex}});
}

void WebRTCManager::onStateChange(const std::string& peerId, PeerState state) {
    if (state != PeerState::Failed && state != PeerState::Closed) return;
    auto peer = findPeer(peerId);
    if (!peer) return;
    std::lock_guard lock(peer->mutex);
    // After the channel has opened, a failed or closed connection changes nothing here; this only
    // ends the wait for the opening.
    if (!peer->open) {
        peer->endedBeforeOpen = true;
        peer->cv.notify_all();
    }
}

// An unknown or missing peer id is answered with "skip" rather than an exception. The observers
// are told before the description is applied, so the event marks an answer received, not an open
// channel.
std::string WebRTCManager::setAnswer(const Dict& body) {
    std::string id = peerIdOf(body);
    auto peer = id.empty() ? nullptr : findPeer(id);
    if (!peer) return "skip";
    ClientInfo info = ClientInfo::fromValue(body.find("clientInfo"));
    {
        std::lock_guard lock(mutex_);
        peer->clientInfo = info;
    }
    log().info("WebRTC answer from peer {}: {} at {} ({})", id, info.browser, info.domain,
               info.isLocalConnection ? "Local" : "Remote");
    PWKEvent::webrtcConnected.trigger(Payload{
        {"peerId", id},
        {"connectionType", info.isLocalConnection ? "local" : "remote"},
        {"clientInfo",
         Value(Dict{
             {"browser", info.browser}, {"domain", info.domain}, {"platform", info.userAgent}})},
    });
    peer->pc->setRemoteDescription(SdpType::Answer, textField(body, "sdp"), 15s);
    return "OK";
}

// Most unusable input is answered with "skip": an unknown peer, a connection that has ended, an
// empty line or the end marker. A candidate that comes before the answer is dropped too, but gets
// "OK".
std::string WebRTCManager::addCandidate(const Dict& body) {
    std::string id = peerIdOf(body);
    if (id.empty()) return "skip";
    auto peer = findPeer(id);
    if (!peer) {
        log().warning("Candidate for unknown peer {} skipped", id.substr(0, 64));
        return "skip";
    }
    PeerState state = peer->pc->state();
    if (state == PeerState::Closed || state == PeerState::Failed) return "skip";
    std::string line = trimmed(textField(body, "candidate"));
    if (line.empty() || line == "end-of-candidates") return "skip";
    // webrtcbin would keep it, but a candidate before the answer belongs to no known session.
    if (!peer->pc->hasRemoteDescription()) {
        log().warning("Dropping ICE candidate for peer {}: no remote description yet", id);
        return "OK";
    }
    int mline = 0;
    // An index that is missing or not an integer means section 0. Clamping before the narrowing
    // keeps a large number from wrapping: 5000 becomes 1024 and -1 becomes 0.
    if (const Value* v = body.find("sdpMLineIndex"); v && v->isInt())
        mline = static_cast<int>(std::clamp<std::int64_t>(v->asInt(), 0, 1024));
    peer->pc->addIceCandidate(mline, line);
    return "OK";
}

// Takes the oldest queued candidate, one per call. nullopt means nothing is waiting at the moment,
// while an unknown peer throws, so a polling caller can tell "try again" from "gone".
std::optional<Dict> WebRTCManager::getCandidates(const std::string& peerId) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peerId);
    if (it == peers_.end()) throw ValueError("Unknown peerId: " + peerId);
    auto& queue = it->second->candidates;
    if (queue.empty()) return std::nullopt;
    Dict front = std::move(queue.front());
    queue.pop_front();
    return front;
}

// The work is posted to the loop, so done is called there, after this method may have returned. It
// gets false when the peer is unknown.
void WebRTCManager::notifyDownloadComplete(const Dict& body, std::function<void(bool)> done) {
    loop_.post([this, body, done = std::move(done)] {
        bool accepted = false;
        std::string id = peerIdOf(body);
        if (auto peer = id.empty() ? nullptr : findPeer(id)) {
            if (const Value* v = body.find("receivedBytes"); v && !v->isNull()) {
                // A malformed count is logged and ignored; the completion itself is still accepted
                // below. The same holds for a count that is too small.
                if (!v->isInt() || v->asInt() < 0) {
                    log().info("Ignoring receivedBytes of peer {}: not a whole number", id);
                } else {
                    std::int64_t received = v->asInt();
                    {
                        std::lock_guard lock(mutex_);
                        peer->receivedBytes = received;
                    }
                    if (!peer->fileSize)
                        log().info("Peer {} received {}", id,
                                   formatSize(static_cast<double>(received)));
                    else if (static_cast<std::uint64_t>(received) < *peer->fileSize)
                        log().warning("Peer {} received {}, {} missing", id,
                                      formatSize(static_cast<double>(received)),
                                      formatSize(static_cast<double>(
                                          *peer->fileSize - static_cast<std::uint64_t>(received))));
                    else
                        log().info("Peer {} received all {}", id,
                                   formatSize(static_cast<double>(received)));
                }
            }
            std::lock_guard lock(peer->mutex);
            peer->completed = true;
            peer->cv.notify_all();
            accepted = true;
        }
        if (done) done(accepted);
    });
}

// The removal is always posted, so a send thread can ask for its own peer's removal and return
// while the loop does the rest.
void WebRTCManager::cleanupPeer(const std::string& peerId) {
    loop_.post([this, peerId] { removePeerOnLoop(peerId); });
}

// May be called more than once for a peer: the call that finds the table entry does the work and
// later ones return at once.
void WebRTCManager::removePeerOnLoop(const std::string& peerId) {
    std::shared_ptr<Peer> peer;
    std::jthread task;
    {
        std::lock_guard lock(mutex_);
        auto it = peers_.find(peerId);
        if (it == peers_.end()) return;
        peer = it->second;
        peers_.erase(it);
        task = std::move(peer->task);
    }
    // The stop request in add comes before the connection is closed, so the send thread can tell a
    // cancellation from a channel that broke. Joining here instead would hold up the caller until
    // the thread ended.
    reaper_->add(std::move(task));
    {
        // Signalling under the peer's mutex keeps a thread that has just checked its condition but
        // is not yet waiting from missing the wake-up.
        std::lock_guard lock(peer->mutex);
        peer->cv.notify_all();
    }
    try {
        peer->pc->close();
    } catch (const std::exception& e) {
        log().debug("Closing peer {} failed: {}", peerId, e.what());
    }
    // The exchange lets only one caller see true, so the failure is announced at most once and not
    // at all for a transfer already marked as ended.
    if (peer->transferOpen.exchange(false)) {
        try {
            PWKEvent::webrtcFailed.trigger(Payload{{"peerId", peerId}, {"reason", "peer-closed"}});
        } catch (const std::exception& e) {
            log().debug("Error in WebRTC failure observers: {}", e.what());
        }
    }
}

void WebRTCManager::shutdownWebRTC() {
    // The ids are copied first because removePeerOnLoop locks the same mutex, which is not
    // recursive, and erases from the map being walked.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, peer] : peers_)
            ids.push_back(id);
    }
    for (const auto& id : ids)
        removePeerOnLoop(id);
}

void WebRTCManager::closeWebRTC() {
    if (loop_.onLoopThread()) {
        // The download callback reaches the server's shutdown on this thread: never wait here.
        loop_.post([this] { shutdownWebRTC(); });
        return;
    }
    // Both waits share this deadline: if the shutdown takes 2 s, the send threads have 3 s left to
    // end. A timeout is logged and not thrown, which lets the destructor call this method.
    auto deadline = Clock::now() + 5s;
    try {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        loop_.post([this, done] {
            shutdownWebRTC();
            done->set_value();
        });
        if (finished.wait_until(deadline) != std::future_status::ready)
            throw TimeoutError("WebRTC shutdown did not finish within 5s");
        finished.get();
        if (!reaper_->waitIdle(deadline))
            throw TimeoutError("WebRTC send tasks did not end within 5s");
    } catch (const std::exception& e) {
        log().error("Error closing WebRTC connections: {}", e.what());
    }
}

// The base has no use for the byte count; it is there for overriding classes.
void WebRTCManager::_handlePostDownloadActions(std::uint64_t) {
    if (callbacks_.onDownload) callbacks_.onDownload();
}

} // namespace pwk
