#include "bases/WebRTC/WebRTCManagerFactory.h"

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"
#include "bases/WebRTC/DummyWebRTCManager.h"
#include "bases/WebRTC/WebRTCManager.h"

namespace pwk {

WebRTCManagerFactory chooseWebRTCManagerFactory(bool torEnabled, bool forceRelay) {
    static Logger& log = getLogger("bases.WebRTC");
    auto dummy = [](const WebRTCManagerCallbacks&) -> std::unique_ptr<WebRTCManagerBase> {
        return std::make_unique<DummyWebRTCManager>();
    };
    auto disabled = getEnvRaw("DISABLE_WEBRTC");
    if (torEnabled || forceRelay || (disabled && *disabled == "True")) return dummy;
    if (auto why = webRTCStackUnavailable()) {
        log.warning("WebRTC unavailable, sharing over HTTP only: {}", *why);
        return dummy;
    }
    return [](const WebRTCManagerCallbacks& callbacks) -> std::unique_ptr<WebRTCManagerBase> {
        return std::make_unique<WebRTCManager>(callbacks);
    };
}

} // namespace pwk
