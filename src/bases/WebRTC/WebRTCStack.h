#pragma once

// The program's WebRTC stack: peer connections with one ordered data channel each, over
// GStreamer's webrtcbin. Nothing outside this module sees a GStreamer, GLib or libnice type.
//
// Threads. Every owner (the sender's manager, a download) makes one `WebRTCLoop`: a GLib main
// loop on its own thread. All callbacks of the peers made on it run on that thread, one at a
// time and in the order the stack reported them, so a callback may call any operation here
// (send, close, add a candidate). A callback must not block for long: it holds up every other
// peer of the loop. Operations may be called from any thread.
//
// An answerer (the download command) uses it so:
//
//   if (auto why = webRTCStackUnavailable()) { ... fall back to HTTP, *why says why ... }
//   WebRTCLoop loop;
//   PeerCallbacks cb;
//   cb.onLocalCandidate = [&](const IceCandidate& c) { ... POST it after the answer ... };
//   cb.onDataChannel = [&](std::shared_ptr<DataChannel> ch) {
//       ChannelCallbacks chc;
//       chc.onOpen = [ch] { ch->sendText("START"); };
//       chc.onBinary = [&](std::span<const std::uint8_t> piece) { ... append; pieces, not
//                                                                  whole messages ... };
//       chc.onText = [&](const std::string& text) { ... "EOF", "ERROR", "PONG" ... };
//       ch->setCallbacks(std::move(chc));  // messages that came before are delivered now
//   };
//   auto pc = PeerConnection::create(loop, PeerSettings{}, std::move(cb));
//   pc->setRemoteDescription(SdpType::Offer, offerSdp);   // validated; throws WebRTCStackError
//   std::string answer = pc->createAnswer();                // already set as local description
//   ... POST answer; then each GET /candidate line: pc->addIceCandidate(c.sdpMLineIndex, c.line)
//   ... at the end: pc->close();  (the destructor closes too)
//
// The offerer does createDataChannel("filetransfer") first, then createOffer(), then
// setRemoteDescription(SdpType::Answer, ...).
//
// Binary data arrives in pieces: the stack's SCTP layer does not keep message boundaries, so a
// receiver must treat the binary callbacks as one byte stream. Text messages arrive whole.
// A binary callback may block (a slow writer): the peer then stops reading from the network
// once WEBRTC_RECEIVE_BACKLOG_LIMIT bytes wait, and the sender's buffer fills instead.
//
// A receiver built on this stack must only be sent messages of at most
// WEBRTC_STACK_SAFE_MESSAGE_SIZE bytes. Its SCTP layer hands a larger message over in pieces
// while it arrives, and now and then hands the last piece over after the messages that follow
// it (seen with 262144-byte messages: three pieces of 66304 bytes, the next message, "EOF", then
// the last 63232 bytes). A message below that size is handed over whole, in order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bases/Kernel/Errors.h"

namespace pwk {

// A failure of the stack: a refused description, a failed promise, a send refused, a time-out.
class WebRTCStackError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Absent when the stack can run here; otherwise why not (its module cannot be loaded, a
// missing GStreamer element such as webrtcbin, or libnice's ICE elements). The first call loads
// the stack (StackModule.h); the answer is remembered.
std::optional<std::string> webRTCStackUnavailable();

// The largest message the stack announces and accepts (a=max-message-size).
inline constexpr std::uint64_t WEBRTC_MAX_MESSAGE_SIZE = 1073741823;
// The largest message a receiver on this stack takes whole and in order (see above): well below
// the 65536 bytes from which its SCTP layer starts handing a message over in pieces.
inline constexpr std::size_t WEBRTC_STACK_SAFE_MESSAGE_SIZE = 32768;

// Received message bytes of one peer that may wait in the stack and for their callbacks, counted
// from where they enter its SCTP layer. Above it the peer stops taking packets from the network
// until its callbacks catch up, so a slow receiver holds the sender back instead of growing
// memory (SCTP resends what was held back); the packet that crosses it still goes in.
inline constexpr std::uint64_t WEBRTC_RECEIVE_BACKLOG_LIMIT = 4u << 20;

// The send and receive buffers asked for on a peer's UDP socket once its path is chosen. The
// system's default (about 208 KiB) holds a few milliseconds of a fast transfer: a receiving
// thread that falls behind for longer loses datagrams at the socket, and SCTP then halves its
// rate. This holds about 30 ms at a gigabit (the system may grant less, up to its own maximum).
inline constexpr int WEBRTC_SOCKET_BUFFER_BYTES = 4 << 20;

// One GLib main loop on its own thread. Destroying it closes nothing by itself: close or drop
// the peers first (a peer keeps a reference to its loop's internals, so late callbacks are safe).
class WebRTCLoop {
public:
    WebRTCLoop();
    ~WebRTCLoop();
    WebRTCLoop(const WebRTCLoop&) = delete;
    WebRTCLoop& operator=(const WebRTCLoop&) = delete;

    // Runs `task` on the loop thread later, never inside this call (also when called on the loop
    // thread). Tasks run in the order they were posted. After the loop stopped, tasks are dropped.
    void post(std::function<void()> task);
    // Runs `task` on the loop thread once `delay` has passed (dropped when the loop stops first).
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task);
    // Runs `task` on the loop thread and waits for it (at once when already on the loop thread).
    // Throws what the task threw; WebRTCStackError when the loop has stopped.
    void invoke(const std::function<void()>& task);
    bool onLoopThread() const;
    std::thread::id threadId() const;

    // The stack's own loop (StackModule.h).
    struct Impl;
    std::shared_ptr<Impl> impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

enum class SdpType { Offer, Answer };

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
const char* peerStateName(PeerState state); // "new", "connecting", ... as browsers name them

// A local candidate as the signalling routes carry it. `end` marks the end of gathering.
struct IceCandidate {
    std::string candidate; // "candidate:..." line, or "end-of-candidates" when `end`
    std::string sdpMid;
    int sdpMLineIndex = 0;
    bool end = false;
};

// Public STUN servers, as "stun:host:port"; only the first is used (webrtcbin takes one).
inline const std::vector<std::string> DEFAULT_ICE_SERVERS = {
    "stun:stun.l.google.com:19302",
    "stun:stun1.l.google.com:19302",
    "stun:stun.cloudflare.com:3478",
    "stun:stun.nextcloud.com:443",
};

struct PeerSettings {
    // One STUN server as "stun:host:port" (or "stun://host:port"); empty: host candidates only.
    std::string stunServer;
    // Gather host candidates on this address only ("127.0.0.1" for two programs on one machine:
    // libnice leaves the loopback address out when another interface exists); empty: every
    // interface.
    std::string localAddress;
};

// WEBRTC_STUN_SERVER (unset: the first of DEFAULT_ICE_SERVERS; empty: none) and
// WEBRTC_LOCAL_ADDRESS (unset or empty: every interface), read at each call.
PeerSettings peerSettingsFromEnvironment();

struct ChannelCallbacks {
    std::function<void()> onOpen;
    std::function<void()> onClose;
    std::function<void(const std::string&)> onError;
    std::function<void(std::span<const std::uint8_t>)> onBinary; // a piece, not a message
    std::function<void(const std::string&)> onText;
};

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    virtual bool isOpen() const = 0;
    // Replaces the callbacks; events that arrived while none were set are delivered now, on the
    // loop thread, in order.
    virtual void setCallbacks(ChannelCallbacks callbacks) = 0;
    // Queue one message; throws WebRTCStackError when the stack refuses it.
    virtual void sendBinary(std::span<const std::uint8_t> data) = 0;
    virtual void sendText(const std::string& text) = 0;
    virtual std::uint64_t bufferedAmount() const = 0;
    // The most received message bytes of this peer that waited in the stack and for their
    // callbacks at once.
    virtual std::uint64_t receiveBacklogPeak() const = 0;
    // The buffered amount below which the stack gives its low-water notice (0 by default: only
    // once everything has left).
    virtual void setBufferedAmountLowThreshold(std::uint64_t bytes) = 0;
    // Waits until at most `bytes` are buffered (true), the time ran out or the channel closed
    // (false). Any thread but the loop thread.
    virtual bool waitBufferedAmountAtMost(std::uint64_t bytes,
                                          std::chrono::milliseconds timeout) = 0;
    // Waits until everything sent so far left the send buffer.
    bool waitBufferDrained(std::chrono::milliseconds timeout) {
        return waitBufferedAmountAtMost(0, timeout);
    }
    // Waits until the channel has closed: the far side closed it, or the peer went (true), or
    // the time ran out (false). Any thread but the loop thread.
    virtual bool waitClosed(std::chrono::milliseconds timeout) = 0;
    // Resets the channel's outgoing stream. Messages sent right before may be lost: the stack's
    // SCTP elements drop what they still hold for a stream when it is reset, on either side.
    virtual void close() = 0;
};

struct PeerCallbacks {
    std::function<void(const IceCandidate&)> onLocalCandidate; // end of gathering last
    std::function<void(PeerState)> onStateChange;
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel; // answerer side
};

class PeerConnection {
public:
    // Builds and starts the peer on `loop`. Throws WebRTCStackError when the stack cannot.
    static std::shared_ptr<PeerConnection> create(WebRTCLoop& loop, const PeerSettings& settings,
                                                  PeerCallbacks callbacks);
    virtual ~PeerConnection() = default;

    // Offerer: the data channel, ordered and reliable; before createOffer.
    virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label) = 0;
    // Creates the description, sets it as local and returns its text (with a=max-message-size).
    // Blocking, at most `timeout`; not on the loop thread.
    virtual std::string
    createOffer(std::chrono::milliseconds timeout = std::chrono::seconds(15)) = 0;
    virtual std::string
    createAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(15)) = 0;
    // Checks the text (one data-channel m=application section with ICE credentials and a DTLS
    // fingerprint), raises a lower a=max-message-size, and applies it. Throws WebRTCStackError.
    virtual void
    setRemoteDescription(SdpType type, const std::string& sdp,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15)) = 0;
    // A remote candidate line ("candidate:..." with or without "a="); one that arrives before the
    // remote description is kept by the stack and used once it is set. A candidate whose address
    // is a name (a browser's mDNS "<uuid>.local") is dropped with a debug line, here and in remote
    // descriptions: nothing here resolves such names, and the stack's own lookup of them asks
    // the network's name server. The ICE agent still learns the browser's address from its
    // connectivity checks (a peer-reflexive candidate).
    virtual void addIceCandidate(int sdpMLineIndex, const std::string& candidate) = 0;
    virtual PeerState state() const = 0;
    virtual bool hasRemoteDescription() const = 0;
    // Stops the peer: its sockets and threads go. Safe to call more than once, from any thread.
    virtual void close() = 0;
};

// SDP text helpers, exposed for tests.
namespace sdp {
// Sets a=max-message-size to at least `size` in every m=application section: inserted after
// a=sctp-port when absent, raised when lower.
std::string withMaxMessageSize(const std::string& text,
                               std::uint64_t size = WEBRTC_MAX_MESSAGE_SIZE);
// Absent when `text` has exactly one "m=application ... UDP/DTLS/SCTP webrtc-datachannel"
// section and carries ice-ufrag, ice-pwd and fingerprint; otherwise what is missing.
std::optional<std::string> dataChannelProblem(const std::string& text);
// The connection address of a candidate line ("candidate:..." with or without "a=") when it is
// a name rather than an IP address (a browser's "<uuid>.local"); absent for an address or a line
// that is not a candidate.
std::optional<std::string> candidateName(const std::string& candidate);
// `text` without its a=candidate lines whose address is a name; the names go to `dropped`.
std::string withoutNamedCandidates(const std::string& text,
                                   std::vector<std::string>* dropped = nullptr);
// The a=mid of the first media section ("" when none).
std::string firstMid(const std::string& text);
} // namespace sdp

} // namespace pwk
