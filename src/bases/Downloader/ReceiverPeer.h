#pragma once

// What the download command's peer-to-peer attempt needs of a WebRTC stack: the answering side
// of one peer connection, whose sender creates the data channel. A stack fills it in
// (StackReceiverPeer.h); tests drive the attempt with a peer of their own.
//
//   auto peer = factory(options, events);          // events may fire on any thread
//   std::string sdp = peer->answer(offerSdp);      // remote set, answer set as local
//   peer->addRemoteCandidate(line, mid, 0);
//   peer->sendText("START");                       // once the channel is open
//   peer->close();                                 // from a thread of ours, never an event's

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/crypto/Types.h"

namespace pwk {

struct ReceiverPeerOptions {
    // "stun://host:port"; the stack may take only one. Absent: the stack's own setting.
    std::optional<std::vector<std::string>> iceServers;
};

// A local candidate as gathered; `end` marks the end of gathering.
struct LocalCandidate {
    std::string candidate;
    std::string sdpMid;
    int sdpMLineIndex = 0;
    bool end = false;
};

// The stack's notices. Message notices come in the order the sender sent them, from one
// thread at a time; the stack may block in them (that is the reception's back-pressure).
struct ReceiverPeerEvents {
    std::function<void(const LocalCandidate&)> onLocalCandidate;
    std::function<void(const std::string& state)> onConnectionState; // "failed", "closed"...
    std::function<void()> onDataChannel;                             // the sender's channel arrived
    std::function<void()> onChannelOpen; // once, also when it arrived open
    std::function<void(std::string_view text)> onText;
    std::function<void(ByteView bytes)> onBinary; // a message or a piece of one
};

class ReceiverPeer {
public:
    virtual ~ReceiverPeer() = default;
    // Applies the offer, creates the answer and sets it as the local description; returns
    // the SDP to post. Throws when the stack refuses either.
    virtual std::string answer(const std::string& offerSdp) = 0;
    virtual void addRemoteCandidate(const std::string& candidate, const std::string& sdpMid,
                                    int sdpMLineIndex) = 0;
    virtual void sendText(const std::string& text) = 0;
    virtual void closeChannel() = 0;
    // Closes the connection; may block, so it is called from a worker thread.
    virtual void close() = 0;
};

using ReceiverPeerFactory = std::function<std::unique_ptr<ReceiverPeer>(
    const ReceiverPeerOptions& options, ReceiverPeerEvents events)>;

} // namespace pwk
