/*
 * Reads a peer's STUN server and local address from the environment, and gives each connection
 * state a lowercase name.
 */
#include <cstdlib>

#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

PeerSettings peerSettingsFromEnvironment() {
    PeerSettings settings;
    const char* stun = std::getenv("WEBRTC_STUN_SERVER");
    // A variable set to empty stays empty, and the peer then uses no STUN server; only an unset
    // one takes the default.
    settings.stunServer = stun ? std::string(stun) : DEFAULT_ICE_SERVERS.front();
    if (const char* local = std::getenv("WEBRTC_LOCAL_ADDRESS")) settings.localAddress = local;
    return settings;
}

const char* peerStateName(PeerState state) {
    switch (state) {
    case PeerState::New:
        return "new";
    case PeerState::Connecting:
        return "connecting";
    case PeerState::Connected:
        return "connected";
    case PeerState::Disconnected:
        return "disconnected";
    case PeerState::Failed:
        return "failed";
    case PeerState::Closed:
        return "closed";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

} // namespace pwk
