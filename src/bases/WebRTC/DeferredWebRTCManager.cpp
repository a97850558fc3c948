/*
 * Puts off building the WebRTC manager until an operation first needs it, then forwards calls to
 * it. manager() builds on demand, choosing a dummy when the object is closed or the stack is
 * unavailable, while made() only looks. Completion notices and closing take the second way, so
 * neither creates a manager just to tell it something.
 */
#include "bases/WebRTC/DeferredWebRTCManager.h"

#include "bases/Kernel/Logging.h"
#include "bases/WebRTC/DummyWebRTCManager.h"
#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

DeferredWebRTCManager::DeferredWebRTCManager(WebRTCManagerCallbacks callbacks, Make make)
    : callbacks_(std::move(callbacks)), make_(std::move(make)) {}

// Once set, manager_ is not replaced, so the returned reference stays good after the lock is
// released.
WebRTCManagerBase& DeferredWebRTCManager::manager() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!manager_) {
        if (closed_) {
            // A request racing the server's stop gets the refusal, not a new loop.
            manager_ = std::make_unique<DummyWebRTCManager>();
        } else if (auto why = webRTCStackUnavailable()) {
            getLogger("bases.WebRTC")
                .warning("WebRTC unavailable, sharing over HTTP only: {}", *why);
            manager_ = std::make_unique<DummyWebRTCManager>();
        } else {
            // Runs under the lock, so simultaneous first calls share one manager; make_ must not
            // call back into this object. If it throws, manager_ stays empty and the next call
            // tries again.
            manager_ = make_(callbacks_);
        }
    }
    return *manager_;
}

WebRTCManagerBase* DeferredWebRTCManager::made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return manager_.get();
}

Value DeferredWebRTCManager::runAsync(std::function<Value()> operation, bool wait,
                                      std::chrono::milliseconds timeout, const std::string& name) {
    return manager().runAsync(std::move(operation), wait, timeout, name);
}

Dict DeferredWebRTCManager::createOffer(const WebRTCOfferRequest& request) {
    return manager().createOffer(request);
}

std::string DeferredWebRTCManager::setAnswer(const Dict& body) { return manager().setAnswer(body); }

std::string DeferredWebRTCManager::addCandidate(const Dict& body) {
    return manager().addCandidate(body);
}

std::optional<Dict> DeferredWebRTCManager::getCandidates(const std::string& peerId) {
    return manager().getCandidates(peerId);
}

void DeferredWebRTCManager::notifyDownloadComplete(const Dict& body,
                                                   std::function<void(bool)> done) {
    if (WebRTCManagerBase* made = this->made()) {
        made->notifyDownloadComplete(body, std::move(done));
        return;
    }
    // No manager, so no peer this notice could be for.
    if (done) done(false);
}

void DeferredWebRTCManager::closeWebRTC() {
    WebRTCManagerBase* made;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // Only the pointer is taken under the lock; closing happens outside it, so other callers
        // are not held up meanwhile.
        made = manager_.get();
    }
    if (made) made->closeWebRTC();
}

} // namespace pwk
