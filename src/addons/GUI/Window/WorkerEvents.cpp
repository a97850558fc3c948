/*
 * Turns the events of worker processes into work on the form window: a new link is shown and may
 * arm the upload offer, a completed download disarms it. A HookServer on the loopback address
 * receives them, and onEvent passes the matching reaction to the window's poster, which keeps
 * widget work on the toolkit's thread. Events that arrive before attach() are dropped. An
 * in-process run bypasses the server through inProcessLinkObserver.
 */
#include "addons/GUI/Window/WorkerEvents.h"

#include "addons/GUI/P2PUploadController.h"
#include "addons/GUI/Window/LinkButtons.h"
#include "addons/GUI/Window/PasswordButton.h"
#include "addons/GUI/Window/UploadOffers.h"
#include "bases/Hook/HookServer.h"
#include "bases/Kernel/Logging.h"

namespace pwk::gui {

namespace {

void showLinkOf(FormWindow& window, const Dict& data) {
    const Value* link = data.find("link");
    // Without a usable link the preferences are left alone too.
    if (!link || !link->isString() || link->asString().empty()) return;
    showShareLink(window, link->asString());
    onLinkPreferences(window, data);
}

} // namespace

void onShareLinkCreated(FormWindow& window, const Dict& data) {
    showLinkOf(window, data);
    if (armUploadOffer(data)) installStopHandler(window);
}

ObserverPtr inProcessLinkObserver(FormWindow& window) {
    FormWindow::Poster post = window.poster();
    FormWindow* shown = &window;
    return makeObserver([post, shown](const Payload& p) {
        // Armed here, on the run's thread, before any download of this share can complete.
        bool armed = armUploadOffer(p);
        // Copied because the posted work runs after this callback has returned.
        Dict data = p;
        post([shown, data, armed] {
            showLinkOf(*shown, data);
            if (armed) installStopHandler(*shown);
        });
    });
}

// Once somebody has the file, Stop and close no longer ask about uploading it.
void onAnyDownloadCompleted(FormWindow&) { P2PUploadController::disarm(); }

WorkerEvents::WorkerEvents() : WorkerEvents(Reactions{onShareLinkCreated, onAnyDownloadCompleted}) {}

WorkerEvents::WorkerEvents(Reactions reactions) : reactions_(std::move(reactions)) {}

// The server's callback holds `this`, so it is stopped before the members go.
WorkerEvents::~WorkerEvents() { stop(); }

std::string WorkerEvents::start() {
    if (!server_) {
        // Port 0 lets the system pick a free port, so the URL is read only after start().
        server_ = std::make_unique<HookServer>(
            "127.0.0.1", 0, "/events", std::string(HOOK_USER), HookServer::generateToken(),
            [this](const std::string& name, const Dict& data) { return onEvent(name, data); });
        server_->start();
    }
    return server_->getHookURL();
}

void WorkerEvents::stop() {
    if (server_) server_->stop();
}

std::optional<std::string> WorkerEvents::url() const {
    if (!server_ || !server_->running()) return std::nullopt;
    return server_->getHookURL();
}

void WorkerEvents::attach(FormWindow& window) {
    // Keeps the poster and its window a matching pair for onEvent, which reads both under this
    // lock.
    std::lock_guard<std::mutex> lock(mutex_);
    post_ = window.poster();
    window_ = &window;
}

std::optional<Dict> WorkerEvents::onEvent(const std::string& eventName, const Dict& eventData) {
    std::function<void(FormWindow&)> work;
    if (eventName == "/share/link/create") {
        // Copied into the work, which then needs nothing from this object when it runs.
        auto react = reactions_.shareLinkCreated;
        Dict data = eventData;
        work = [react, data](FormWindow& w) {
            if (react) react(w, data);
        };
    } else if (eventName == "/download/complete" || eventName == "/webrtc/transfer/complete") {
        auto react = reactions_.downloadCompleted;
        work = [react](FormWindow& w) {
            if (react) react(w);
        };
    } else {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!post_) return std::nullopt;
    // The poster runs the work only while the window's frame lives.
    FormWindow* window = window_;
    post_([window, work = std::move(work)] { work(*window); });
    return std::nullopt;
}

} // namespace pwk::gui
