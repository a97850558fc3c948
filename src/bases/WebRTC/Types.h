#pragma once

// Small types of the WebRTC sender: its settings and what a recipient says about itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bases/Kernel/Value.h"
#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

struct WebRTCSenderSettings {
    std::int64_t chunkSize = 262144;                    // TRANSFER_CHUNK_SIZE
    std::int64_t sendBufferDrainTimeout = 60;           // WEBRTC_SEND_BUFFER_DRAIN_TIMEOUT, s
    std::int64_t heartbeatIdleTimeout = 300;            // WEBRTC_HEARTBEAT_IDLE_TIMEOUT, s
    std::int64_t maxWaitForStart = 7200;                // WEBRTC_MAX_WAIT_FOR_START, s
    // Peers alive at once; an offer beyond them is refused, so the recipient goes on over HTTP.
    std::int64_t maxPeers = 16; // WEBRTC_MAX_PEERS
    // A peer whose data channel has not opened this long after its offer is closed.
    std::int64_t channelOpenTimeout = 30; // WEBRTC_CHANNEL_OPEN_TIMEOUT, s
    std::int64_t chromeEdgeLocalSleepInterval = 262144; // WEBRTC_CHROME_EDGE_LOCAL_SLEEP_INTERVAL
    double chromeEdgeLocalSleepDelay = 0.047;           // WEBRTC_CHROME_EDGE_LOCAL_SLEEP_DELAY, s
    PeerSettings peer;                                  // WEBRTC_STUN_SERVER, WEBRTC_LOCAL_ADDRESS

    // Each value from its variable, converted by the type of its default; a bad one gives the
    // default. The pacing interval defaults to the chunk size.
    static WebRTCSenderSettings fromEnvironment();
};

// What the recipient says about itself in its answer.
struct ClientInfo {
    std::string browser = "unknown";
    std::string domain = "unknown";
    std::string protocol = "unknown";
    std::string userAgent = "unknown";
    bool isLocalConnection = false;
    std::optional<std::string> detectedIp;

    static ClientInfo fromValue(const Value* clientInfo);
};

} // namespace pwk
