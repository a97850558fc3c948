#pragma once

// Owns the recipient's signalling of one peer-to-peer attempt: the offer, the answer, our
// candidates in order after the answer, the sender's candidates, the completion notice.
//
//   PeerSignalling::Offer offer = PeerSignalling::requestOffer(client, query);
//   CandidatePump pump(base, headers, offer.peerId);   // pump.push() from the stack's notices
//   PeerSignalling::postAnswer(client, offer.peerId, answerSdp);
//   pump.release(answerMid);

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "bases/Downloader/LinkSupport.h"
#include "bases/Downloader/ReceiverPeer.h"
#include "bases/Net/Types.h"

namespace pwk {

class SignallingClient;

class PeerSignalling {
public:
    static constexpr std::chrono::seconds OFFER_TIMEOUT{30};
    static constexpr std::chrono::seconds CANDIDATE_POLL_TIMEOUT{10};
    static constexpr int MAX_ICE_RETRIES = 5;
    static constexpr std::array<std::chrono::milliseconds, 5> ICE_RETRY_DELAYS{
        std::chrono::milliseconds(200), std::chrono::milliseconds(400),
        std::chrono::milliseconds(800), std::chrono::milliseconds(1600),
        std::chrono::milliseconds(2000)};
    static constexpr std::chrono::milliseconds ICE_IDLE_SLEEP{200};

    // The sender's offer for this attempt: its peer id and a description we can answer.
    struct Offer {
        std::string peerId;
        std::string sdp;
    };
    static Offer requestOffer(SignallingClient& signalling, const URLParameters& query);
    static void postAnswer(SignallingClient& signalling, const std::string& peerId,
                           const std::string& answerSdp);

    // A remote candidate line, its mid (`defaultMid` when it names none) and its index.
    using AddCandidate =
        std::function<void(const std::string& line, const std::string& mid, int index)>;
    // Polls "/candidate" until the sender's end of candidates, its 404, MAX_ICE_RETRIES
    // failures in a row, or `stop`.
    static void pollRemoteCandidates(std::stop_token stop, const std::string& base,
                                     const HttpHeaders& headers, const std::string& peerId,
                                     const std::string& defaultMid, const AddCandidate& add);
    // "/complete" for the peer; a failure is logged.
    static void notifyCompletion(std::stop_token stop, const std::string& base,
                                 const HttpHeaders& headers, const std::string& peerId);
};

// Our local candidates, posted to "/candidate" in the order gathered, none before the answer
// has been posted: the sender drops candidates for a peer it has no answer for yet.
class CandidatePump {
public:
    CandidatePump(const std::string& base, const HttpHeaders& headers, std::string peerId);
    ~CandidatePump();
    CandidatePump(const CandidatePump&) = delete;
    CandidatePump& operator=(const CandidatePump&) = delete;

    void push(const LocalCandidate& c);
    // From now on candidates go out; `mid` stands in for a candidate's missing sdpMid (the
    // answer's, which echoes the offer's).
    void release(std::string mid);

private:
    void run(std::stop_token stop, const std::string& base, const HttpHeaders& headers);

    std::string peerId_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<LocalCandidate> queue_;
    bool released_ = false;
    std::string mid_;
    std::jthread thread_; // last: it uses the members above
};

} // namespace pwk
