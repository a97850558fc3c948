/*
 * Adapts the WebRTC stack's peer connection to the receiver peer interface. The constructor wires
 * the stack's callbacks to the caller's events and creates the connection last; answer then takes
 * the offer and returns the description to send back. The first data channel the other side opens
 * is kept under a mutex, since a stack callback stores it while callers may be asking for it.
 * Sending or closing without a channel does nothing.
 */
#include "bases/Downloader/StackReceiverPeer.h"

#include <mutex>

#include "bases/Kernel/Logging.h"
#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Downloader.StackReceiverPeer"); }

class StackReceiverPeer : public ReceiverPeer {
public:
    StackReceiverPeer(const ReceiverPeerOptions& options, ReceiverPeerEvents events)
        : events_(std::make_shared<ReceiverPeerEvents>(std::move(events))) {
        PeerSettings settings = peerSettingsFromEnvironment();
        // A given list overrides the environment's STUN server, even when it is empty; only its
        // first entry is used.
        if (options.iceServers)
            settings.stunServer =
                options.iceServers->empty() ? std::string() : options.iceServers->front();
        PeerCallbacks callbacks;
        // The callbacks share ownership of the events, so these stay alive for as long as the
        // stack holds a callback.
        auto ev = events_;
        callbacks.onLocalCandidate = [ev](const IceCandidate& c) {
            if (ev->onLocalCandidate)
                ev->onLocalCandidate({c.candidate, c.sdpMid, c.sdpMLineIndex, c.end});
        };
        callbacks.onStateChange = [ev](PeerState state) {
            if (ev->onConnectionState) ev->onConnectionState(peerStateName(state));
        };
        callbacks.onDataChannel = [this, ev](std::shared_ptr<DataChannel> channel) {
            {
                // The lock ends before the events run, so a handler may call sendText or
                // closeChannel, which take the same mutex.
                std::lock_guard lock(mutex_);
                if (channel_) return; // the sender opens one channel
                channel_ = channel;
            }
            if (ev->onDataChannel) ev->onDataChannel();
            ChannelCallbacks cb;
            cb.onOpen = [ev] {
                if (ev->onChannelOpen) ev->onChannelOpen();
            };
            // A channel that goes before "EOF" ends the transfer like a broken connection.
            cb.onClose = [ev] {
                if (ev->onConnectionState) ev->onConnectionState("closed");
            };
            // Reported as a failed connection, so the caller can handle both in one place.
            cb.onError = [ev](const std::string& error) {
                logger().warning("Data channel error: {}", error);
                if (ev->onConnectionState) ev->onConnectionState("failed");
            };
            cb.onText = [ev](const std::string& text) {
                if (ev->onText) ev->onText(text);
            };
            cb.onBinary = [ev](std::span<const std::uint8_t> piece) {
                if (ev->onBinary) ev->onBinary(piece);
            };
            channel->setCallbacks(std::move(cb));
        };
        peer_ = PeerConnection::create(loop_, settings, std::move(callbacks));
    }

    ~StackReceiverPeer() override { close(); }

    std::string answer(const std::string& offerSdp) override {
        peer_->setRemoteDescription(SdpType::Offer, offerSdp);
        return peer_->createAnswer();
    }

    // The media line is chosen by its index; the second argument is not used.
    void addRemoteCandidate(const std::string& candidate, const std::string&,
                            int sdpMLineIndex) override {
        peer_->addIceCandidate(sdpMLineIndex, candidate);
    }

    void sendText(const std::string& text) override {
        if (auto channel = currentChannel()) channel->sendText(text);
    }

    void closeChannel() override {
        if (auto channel = currentChannel()) channel->close();
    }

    void close() override {
        if (peer_) peer_->close();
    }

private:
    // Hands out a shared copy, so the channel stays alive while it is used after the lock is
    // released.
    std::shared_ptr<DataChannel> currentChannel() {
        std::lock_guard lock(mutex_);
        return channel_;
    }

    // What the loop's callbacks use is declared before the loop, so it outlives its thread.
    std::mutex mutex_;
    std::shared_ptr<DataChannel> channel_;
    std::shared_ptr<ReceiverPeerEvents> events_;
    WebRTCLoop loop_;
    std::shared_ptr<PeerConnection> peer_; // last: it goes before the loop
};

} // namespace

ReceiverPeerFactory stackReceiverPeerFactory(std::string* why) {
    // An empty factory tells the caller that this kind of peer is not available; why is written
    // only in that case.
    if (auto problem = webRTCStackUnavailable()) {
        if (why) *why = *problem;
        return {};
    }
    return [](const ReceiverPeerOptions& options, ReceiverPeerEvents events) {
        return std::unique_ptr<ReceiverPeer>(
            std::make_unique<StackReceiverPeer>(options, std::move(events)));
    };
}

} // namespace pwk
