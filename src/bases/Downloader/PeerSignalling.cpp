/*
 * Carries the messages that set up and end one peer connection over HTTP. requestOffer() yields
 * the peer id that the answer, the candidates in both directions and the completion notice then
 * carry. The static functions block the thread that calls them, while CandidatePump posts from a
 * thread of its own and shares its queue, release flag and fallback mid with callers under one
 * mutex. Local candidates may be pushed before the answer is posted; they wait in the queue until
 * release(), which belongs after postAnswer() has returned.
 */
#include "bases/Downloader/PeerSignalling.h"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "bases/Downloader/SignallingClient.h"
#include "bases/Downloader/Types.h"
#include "bases/Kernel/Logging.h"
#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

Logger& logger() { return getLogger("bases.Downloader.WebRTCReceive"); }

// Waits `delay` unless `stop` is asked first; false when stopped.
bool pause(std::stop_token stop, std::chrono::milliseconds delay) {
    // Nobody notifies this local condition variable: it serves only as a sleep that a stop token
    // can cut short.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so wait_for() returns false on time-out and on stop alike;
    // the stop_requested() check is what tells the two apart.
    return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

} // namespace

PeerSignalling::Offer PeerSignalling::requestOffer(SignallingClient& signalling,
                                                   const URLParameters& query) {
    auto offerReply = signalling.get("/offer", query, OFFER_TIMEOUT);
    // Tested before the general check below, so that a sender without this endpoint gets a message
    // of its own instead of a bare status error.
    if (offerReply.status == 404)
        throw RuntimeError("WebRTC not supported (/offer endpoint returned 404)");
    // Must precede the general status check: a 401, or a 403 or 429 that names a recipient check,
    // leaves here as AccessRefused with the headers refusalAdvice() reads. Other refusals fall
    // through to HTTPStatusError.
    throwIfAccessRefused(offerReply.status, signalling.url("/offer", query), offerReply.headers);
    if (offerReply.status >= 400)
        throw HTTPStatusError(offerReply.status, signalling.url("/offer", query));
    // With exceptions off, a malformed body parses to a discarded value, which is not an object,
    // so it ends in the same error as a missing or non-string field.
    json offer = json::parse(offerReply.body, nullptr, false);
    if (!offer.is_object() || !offer.contains("sdp") || !offer["sdp"].is_string() ||
        !offer.contains("peerId") || !offer["peerId"].is_string())
        throw RuntimeError("Invalid WebRTC offer from the server");
    Offer result{offer["peerId"].get<std::string>(), offer["sdp"].get<std::string>()};
    // The stack would answer anything and then wait for a connection that cannot come.
    if (auto problem = sdp::dataChannelProblem(result.sdp))
        throw RuntimeError("Invalid WebRTC offer: " + *problem);
    return result;
}

void PeerSignalling::postAnswer(SignallingClient& signalling, const std::string& peerId,
                                const std::string& answerSdp) {
    json clientInfo = {{"browser", "cli"},
                       {"domain", "cli"},
                       {"protocol", "webrtc"},
                       {"userAgent", "parcelwick-cli"}};
    json answer = {
        {"peerId", peerId}, {"type", "answer"}, {"sdp", answerSdp}, {"clientInfo", clientInfo}};
    auto answerReply = signalling.postJSON("/answer", answer.dump(), OFFER_TIMEOUT);
    // Throwing here keeps a caller that releases the pump next from sending candidates for an
    // answer the server refused.
    if (answerReply.status >= 400)
        throw HTTPStatusError(answerReply.status, signalling.url("/answer"));
}

// Blocks its caller for the whole exchange, so it needs a thread that can wait. A reply carries at
// most one candidate; after one is handled the next request follows at once, and only an idle 204
// or a failure brings a pause.
void PeerSignalling::pollRemoteCandidates(std::stop_token stop, const std::string& base,
                                          const HttpHeaders& headers, const std::string& peerId,
                                          const std::string& defaultMid, const AddCandidate& add) {
    ::pthread_setname_np(::pthread_self(), "CandidatePoll");
    SignallingClient client(base, headers, [stop] { return !stop.stop_requested(); });
    int failures = 0;
    while (!stop.stop_requested()) {
        try {
            auto reply = client.get("/candidate", {{"peer", peerId}}, CANDIDATE_POLL_TIMEOUT);
            if (reply.status == 404) return; // the sender has let the peer go
            if (reply.status >= 400) throw HTTPStatusError(reply.status, client.url("/candidate"));
            failures = 0;
            if (reply.status == 204) {
                if (!pause(stop, ICE_IDLE_SLEEP)) return;
                continue;
            }
            json c = json::parse(reply.body);
            std::string line = c.value("candidate", std::string());
            if (line == "end-of-candidates") return;
            // The type is checked because a JSON null for sdpMid is possible and value() would
            // throw on it; null and absent both fall back to the default mid.
            std::string mid = c.contains("sdpMid") && c["sdpMid"].is_string()
                                  ? c["sdpMid"].get<std::string>()
                                  : defaultMid;
            int index = c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number_integer()
                            ? c["sdpMLineIndex"].get<int>()
                            : 0;
            // An empty line is skipped and polling goes on. An exception from add() lands in the
            // catch below and counts as a failed poll.
            if (!line.empty()) add(line, mid, index);
        } catch (const std::exception& e) {
            // A request that fails once stop is asked is part of the shutdown, so it is neither
            // counted nor logged.
            if (stop.stop_requested()) return;
            ++failures;
            if (failures >= MAX_ICE_RETRIES) {
                logger().warning("Stopped polling ICE candidates after {} failures: {}", failures,
                                 e.what());
                return;
            }
            logger().debug("ICE candidate poll failed ({}): {}", failures, e.what());
            // Failures 1 to 4 wait 200, 400, 800 and 1600 ms. The fifth has already returned
            // above, which keeps the index inside the array.
            if (!pause(stop, ICE_RETRY_DELAYS[failures - 1])) return;
        }
    }
}

// Exceptions end here as log lines, so a notice that cannot be delivered does not fail the caller.
// It may block for the length of the request.
void PeerSignalling::notifyCompletion(std::stop_token stop, const std::string& base,
                                      const HttpHeaders& headers, const std::string& peerId) {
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

// The thread captures base and headers by value because the constructor's arguments may be gone
// before it uses them.
CandidatePump::CandidatePump(const std::string& base, const HttpHeaders& headers,
                             std::string peerId)
    : peerId_(std::move(peerId)),
      thread_([this, base, headers](std::stop_token stop) { run(stop, base, headers); }) {}

// The join happens when thread_ is destroyed, ahead of the mutex and queue declared before it,
// which the thread still uses until then.
CandidatePump::~CandidatePump() {
    thread_.request_stop();
    wake_.notify_all();
}

// Only queues, with no network work, so a notice of the stack returns quickly whichever thread it
// comes on.
void CandidatePump::push(const LocalCandidate& c) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(c);
    }
    wake_.notify_all();
}

// The flag and the mid change under one lock, so the thread cannot see the release without the mid
// that goes with it.
void CandidatePump::release(std::string mid) {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        mid_ = std::move(mid);
    }
    wake_.notify_all();
}

void CandidatePump::run(std::stop_token stop, const std::string& base, const HttpHeaders& headers) {
    ::pthread_setname_np(::pthread_self(), "CandidatePump");
    SignallingClient client(base, headers, [stop] { return !stop.stop_requested(); });
    for (;;) {
        std::string body;
        {
            std::unique_lock lock(mutex_);
            // After a stop request wait() still returns the predicate's value: the loop ends at
            // once if nothing was released or queued, but released candidates still in the queue
            // are each attempted first.
            if (!wake_.wait(lock, stop, [this] { return released_ && !queue_.empty(); })) return;
            const LocalCandidate& c = queue_.front();
            // Built under the lock because c refers to the queue's front and dies with
            // pop_front(). The missing mid is filled in here, not in push(), since it is unknown
            // until release().
            body = json{{"peerId", peerId_},
                        {"candidate", c.end ? std::string("end-of-candidates") : c.candidate},
                        {"sdpMid", c.sdpMid.empty() ? mid_ : c.sdpMid},
                        {"sdpMLineIndex", c.sdpMLineIndex}}
                       .dump();
            queue_.pop_front();
        }
        // Posting happens outside the lock so push() never waits for the network. The candidate
        // has already left the queue, so a failed one is logged and not retried.
        try {
            auto reply = client.postJSON("/candidate", body, 10s);
            if (reply.status >= 400)
                logger().warning("Failed to send ICE candidate: HTTP {}", reply.status);
        } catch (const std::exception& e) {
            logger().warning("Failed to send ICE candidate: {}", e.what());
        }
    }
}

} // namespace pwk
