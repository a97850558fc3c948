#pragma once

// The sender's side of peer-to-peer transfer: one manager per sharing server, owning its peers.
// Each GET "/offer" makes a peer with the data channel "filetransfer" and a send thread that
// waits for the channel to open and for the recipient's START, then sends the content in
// chunks, several in flight (paced by the channel's buffered amount), and ends with "EOF" (or
// "ERROR") once the buffer has drained. Everything that touches
// a peer runs on the manager's loop thread; the send threads only wait, read and send.
//
// At most WEBRTC_MAX_PEERS peers live at once (an offer beyond them is refused, so the recipient
// goes on over HTTP). A peer that never opens its channel within WEBRTC_CHANNEL_OPEN_TIMEOUT
// (and WEBRTC_HEARTBEAT_IDLE_TIMEOUT) of its offer, or
// whose connection fails or closes before that, is cleaned up: an offer costs threads and
// sockets, and anyone with the link may ask for one.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bases/Kernel/Value.h"
#include "bases/Server/Types.h"
#include "bases/WebRTC/Types.h"
#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

class Progress;
class TransferChecksumSession;

class WebRTCManager : public WebRTCManagerBase {
public:
    explicit WebRTCManager(WebRTCManagerCallbacks callbacks,
                           WebRTCSenderSettings settings = WebRTCSenderSettings::fromEnvironment());
    ~WebRTCManager() override;
    WebRTCManager(const WebRTCManager&) = delete;
    WebRTCManager& operator=(const WebRTCManager&) = delete;

    Value runAsync(std::function<Value()> operation, bool wait = true,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15),
                   const std::string& name = "task") override;
    // Refuses a negative offset, one past a known size and, under end-to-end encryption, one
    // that is not a multiple of the chunk size (ValueError), before registering anything.
    Dict createOffer(const WebRTCOfferRequest& request) override;
    std::string setAnswer(const Dict& body) override;
    std::string addCandidate(const Dict& body) override;
    std::optional<Dict> getCandidates(const std::string& peerId) override;
    void notifyDownloadComplete(const Dict& body, std::function<void(bool)> done) override;
    // Runs shutdownWebRTC on the loop and waits at most 5 s; on the loop thread it only hands
    // the shutdown over.
    void closeWebRTC() override;
    // Cancels every send task (a cancelled task sends no "ERROR"), closes every peer, clears
    // the tables. On the loop thread.
    void shutdownWebRTC();

    // Registered peers, for the owner's and the tests' checks.
    std::size_t peerCount() const;
    const WebRTCSenderSettings& settings() const { return settings_; }
    std::size_t chunkSize() const { return static_cast<std::size_t>(settings_.chunkSize); }

protected:
    // After START, before the first chunk; PermissionError refuses the transfer.
    virtual void _handleStartDownloadActions(std::optional<std::uint64_t> size) { (void)size; }
    // After a completed send, on the loop thread; the base counts the download.
    virtual void _handlePostDownloadActions(std::uint64_t sentBytes);

private:
    struct Peer;
    class Reaper;

    void sendFile(std::stop_token stop, std::shared_ptr<Peer> peer, WebRTCOfferRequest request);
    bool waitForOpen(std::stop_token stop, Peer& peer);
    void waitForStart(std::stop_token stop, Peer& peer);
    void sendChunks(std::stop_token stop, Peer& peer, const WebRTCOfferRequest& request);
    // Waits until at most `atMost` bytes are buffered on the peer's channel, at most
    // WEBRTC_SEND_BUFFER_DRAIN_TIMEOUT ("WebRTC send buffer stalled during {phase} ...").
    void drain(std::stop_token stop, Peer& peer, const char* phase, std::uint64_t sentBytes,
               std::uint64_t atMost);
    // With a receive window from the recipient: waits until `next` more bytes fit in it beside
    // those sent and not yet acknowledged, at most WEBRTC_SEND_BUFFER_DRAIN_TIMEOUT.
    void waitForReceiver(std::stop_token stop, Peer& peer, std::uint64_t sentBytes,
                         std::size_t next);
    void finishSend(std::stop_token stop, Peer& peer, const WebRTCOfferRequest& request,
                    Progress& progress, std::optional<TransferChecksumSession>& session,
                    std::uint64_t sent, std::chrono::steady_clock::time_point began);
    void waitForCompletion(std::stop_token stop, Peer& peer);
    void onChannelText(Peer& peer, const std::string& text);
    void queueCandidate(const std::string& peerId, const IceCandidate& candidate);
    void onStateChange(const std::string& peerId, PeerState state);
    // Posts the removal of a peer to the loop (or does it there).
    void cleanupPeer(const std::string& peerId);
    void removePeerOnLoop(const std::string& peerId);
    void reportFailure(std::exception_ptr error);
    std::shared_ptr<Peer> findPeer(const std::string& peerId) const;

    WebRTCManagerCallbacks callbacks_;
    WebRTCSenderSettings settings_;
    WebRTCLoop loop_;
    std::unique_ptr<Reaper> reaper_;
    mutable std::mutex mutex_; // peers_ and every peer's candidate queue
    std::map<std::string, std::shared_ptr<Peer>> peers_;
};

} // namespace pwk
