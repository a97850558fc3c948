#include "bases/WebRTC/StackModule.h"

#include "bases/Settings/CarriedModule.h"

// Defined only where the stack is linked in; the program itself carries it as a module.
extern "C" void pwkInstallWebRTCStack(pwk::WebRTCStackSteps& steps) __attribute__((weak));

// The module's bytes, linked into the program from the module the build made (src/Core). Weak:
// a program without them sees null.
extern "C" {
extern const unsigned char pwk_webrtc_module_start[] __attribute__((weak));
extern const unsigned char pwk_webrtc_module_end[] __attribute__((weak));
}

namespace pwk {

namespace {

CarriedModule& stackModule() {
    static auto* module =
        new CarriedModule(WEBRTC_STACK_MODULE_FILE, pwk_webrtc_module_start, pwk_webrtc_module_end);
    return *module;
}

struct Installed {
    WebRTCStackSteps steps;
    std::string error; // why there are no steps
};

// The stack's steps, from the linked-in stack or the module loaded at the first call.
const Installed& installed() {
    static const Installed* answer = [] {
        auto* s = new Installed();
        WebRTCStackEntry entry = pwkInstallWebRTCStack;
        if (!entry)
            entry = reinterpret_cast<WebRTCStackEntry>(
                stackModule().entry(WEBRTC_STACK_ENTRY, &s->error));
        if (entry) entry(s->steps);
        if (entry && (!s->steps.unavailable || !s->steps.startLoop || !s->steps.createPeer))
            s->error = std::string(WEBRTC_STACK_MODULE_FILE) + " installs too few steps";
        return s;
    }();
    return *answer;
}

const WebRTCStackSteps& steps() {
    const Installed& s = installed();
    if (!s.error.empty()) throw WebRTCStackError(s.error);
    return s.steps;
}

} // namespace

std::optional<std::string> webRTCStackUnavailable() {
    const Installed& s = installed();
    if (!s.error.empty()) return s.error;
    return s.steps.unavailable();
}

std::shared_ptr<PeerConnection>
PeerConnection::create(WebRTCLoop& loop, const PeerSettings& settings, PeerCallbacks callbacks) {
    return steps().createPeer(loop, settings, std::move(callbacks));
}

WebRTCLoop::WebRTCLoop() : impl_(steps().startLoop()) {}

WebRTCLoop::~WebRTCLoop() { impl_->stop(); }

void WebRTCLoop::post(std::function<void()> task) { impl_->post(std::move(task)); }

void WebRTCLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    impl_->postAfter(delay, std::move(task));
}

void WebRTCLoop::invoke(const std::function<void()>& task) { impl_->invoke(task); }

bool WebRTCLoop::onLoopThread() const { return std::this_thread::get_id() == impl_->threadId(); }

std::thread::id WebRTCLoop::threadId() const { return impl_->threadId(); }

} // namespace pwk
