#pragma once

// The manager class of a share: the refusing one for a Tor proxy, for relayed transfer
// (--force-relay) or with DISABLE_WEBRTC "True"; otherwise the real one, made at the first
// peer request (DeferredWebRTCManager.h), or the refusing one then when the stack cannot run
// here (a missing GStreamer element).

#include "bases/Server/Types.h"

namespace pwk {

WebRTCManagerFactory chooseWebRTCManagerFactory(bool torEnabled, bool forceRelay = false);

} // namespace pwk
