#pragma once

// The manager class of a share: the refusing one for a Tor proxy, for relayed transfer
// (--force-relay), with DISABLE_WEBRTC "True", or when the stack cannot run here (a missing
// GStreamer element); the real one otherwise.

#include "bases/Server/Types.h"

namespace pwk {

WebRTCManagerFactory chooseWebRTCManagerFactory(bool torEnabled, bool forceRelay = false);

} // namespace pwk
