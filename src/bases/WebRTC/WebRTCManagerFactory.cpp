#include "bases/WebRTC/WebRTCManagerFactory.h"

#include "bases/Utils/Env.h"
#include "bases/WebRTC/DeferredWebRTCManager.h"
#include "bases/WebRTC/DummyWebRTCManager.h"
#include "bases/WebRTC/WebRTCManager.h"

namespace pwk {

WebRTCManagerFactory chooseWebRTCManagerFactory(bool torEnabled, bool forceRelay) {
    auto dummy = [](const WebRTCManagerCallbacks&) -> std::unique_ptr<WebRTCManagerBase> {
        return std::make_unique<DummyWebRTCManager>();
    };
    auto disabled = getEnvRaw("DISABLE_WEBRTC");
    if (torEnabled || forceRelay || (disabled && *disabled == "True")) return dummy;
    // Whether the stack runs here is found out at the first peer request, not before the link.
    return [](const WebRTCManagerCallbacks& callbacks) -> std::unique_ptr<WebRTCManagerBase> {
        return std::make_unique<DeferredWebRTCManager>(
            callbacks, [](const WebRTCManagerCallbacks& cb) -> std::unique_ptr<WebRTCManagerBase> {
                return std::make_unique<WebRTCManager>(cb);
            });
    };
}

} // namespace pwk
