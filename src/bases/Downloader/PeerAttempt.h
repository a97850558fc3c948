#pragma once

// Owns the peer-to-peer attempt of one download and its hand-over to HTTP, built only on the
// downloader's small parts (requests, display, output, verifier), never on the downloader.
//
//   PeerAttempt attempt(parts, factory);
//   std::string path = attempt.run(args, stop);   // on the downloader's loop

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "bases/Downloader/DownloaderLoop.h"
#include "bases/Downloader/HttpTransfer.h"
#include "bases/Downloader/ReceiverPeer.h"
#include "bases/Downloader/ShortRequests.h"
#include "bases/Downloader/Types.h"
#include "bases/E2EE/E2EEClient.h"
#include "bases/E2EE/Types.h"
#include "bases/Net/Types.h"

namespace pwk {

struct ChecksumState;
class DownloadDisplay;
class OutputPlanner;
class SignallingClient;
class TransferVerifier;
struct ReceptionHooks;
struct ReceptionSetup;

// What a peer-to-peer attempt is given; it returns the path written, or throws to hand
// over to HTTP. It runs on the downloader's loop and should end soon after `stop`.
struct WebRTCAttemptArgs : DownloadTarget {};
using WebRTCAttempt = std::function<std::string(const WebRTCAttemptArgs&, std::stop_token)>;

// What the attempt uses of its downloader.
struct PeerAttemptParts {
    ShortRequests& requests;
    DownloadDisplay& display;
    OutputPlanner& output;
    const TransferVerifier& verifier;
    const DownloaderSettings& settings;
    E2EEClient* e2eeClient = nullptr; // set when the share is encrypted
    std::string logicalDownloadId;    // the "dl" of the offer
    std::chrono::milliseconds statusPollInterval{500};
    // Classifies a link the arguments carry no URLInfo for.
    std::function<URLInfo(const std::string&, const std::optional<BasicCredentials>&)> classify;
    // Keeps a close that overran its wait until the downloader goes.
    std::function<void(std::jthread)> linger;
};

class PeerAttempt {
public:
    static constexpr std::chrono::milliseconds WATCH_INTERVAL{100};
    static constexpr std::chrono::seconds COMPLETE_NOTICE_WAIT{2};
    static constexpr std::chrono::seconds PEER_CLOSE_WAIT{5};
    // How long a cancelled attempt may take to end after Ctrl+C.
    static constexpr std::chrono::seconds CANCEL_WAIT{2};

    PeerAttempt(PeerAttemptParts parts, const ReceiverPeerFactory& factory);
    // Returns the path the content was saved to. Ends on completion, a failure, the connection
    // or stall time-out, or `stop`; any failure throws, and HTTP goes on from what it wrote.
    std::string run(const WebRTCAttemptArgs& args, std::stop_token stop);

private:
    // What the attempt settles before it connects.
    struct Plan {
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

    Plan plan(const WebRTCAttemptArgs& args);
    std::string finishComplete(const WebRTCAttemptArgs& args, const Plan& t);
    void requestOffer(SignallingClient& signalling, Plan& t);
    ReceptionSetup receptionSetup(const WebRTCAttemptArgs& args, const Plan& t);
    ReceptionHooks displayHooks(const Plan& t);
    void verify(const Plan& t, ChecksumState& checksum);
    void setStatus(const std::string& status);

    PeerAttemptParts parts_;
    const ReceiverPeerFactory& factory_;
};

// Runs `attempt` on `loop` and waits for it; on Ctrl+C the attempt is stopped and given
// CANCEL_WAIT to end before UserInterrupt goes on.
std::string runAttemptOnLoop(DownloaderLoop& loop, const WebRTCAttempt& attempt,
                             const WebRTCAttemptArgs& args, OutputPlanner& output,
                             DownloadDisplay& display);

// HTTP after a failed attempt, from what it wrote: `http(sharedProgress)` runs the transfer.
// Its failure names both roads, except for the failures that end the download as they are.
std::string handOverToHTTP(DownloadDisplay& display, bool disableHTTPFallback,
                           const std::string& webrtcError,
                           const std::function<std::string(bool sharedProgress)>& http);

} // namespace pwk
