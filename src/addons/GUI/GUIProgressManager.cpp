/*
 * Translates link, upload and download events into progress lines for one sink, while a thread of
 * its own fills the time until the link is there. _lock guards the count of active downloads and
 * is held while transfer lines go out; wakeMutex_ and wake_ serve the animation's waiting.
 * _linkReady goes from false to true and never back, so a manager serves a single run. Call
 * subscribe() before the run and unsubscribe() after it: until then the observers keep the manager
 * alive.
 */
#include "addons/GUI/GUIProgressManager.h"

#include <cmath>

#include "bases/Kernel/PWKEvent.h"
#include "bases/Utils/Console.h"

namespace pwk {

namespace {

const Value* member(const Payload& payload, std::string_view key) { return payload.find(key); }

} // namespace

const std::vector<std::string>& GUIProgressManager::uploadEventKeys() {
    static const auto* keys = new std::vector<std::string>{"/upload/create", "/upload/progress",
                                                           "/upload/complete", "/upload/fail"};
    return *keys;
}

// The constructor is private, which rules out std::make_shared. Shared ownership is required
// because subscribe() calls shared_from_this().
std::shared_ptr<GUIProgressManager> GUIProgressManager::create(Options options) {
    return std::shared_ptr<GUIProgressManager>(new GUIProgressManager(std::move(options)));
}

GUIProgressManager::GUIProgressManager(Options options) : options_(std::move(options)) {
    if (!options_.sink)
        options_.sink = [](std::string_view line) {
            std::string_view text = line;
            if (text.ends_with('\n')) text.remove_suffix(1);
            flushPrint(text);
        };
}

// This only signals. The join follows in the destructor of _animationThread, which runs before
// wake_ and the mutexes are destroyed.
GUIProgressManager::~GUIProgressManager() {
    _animationThread.request_stop();
    wake_.notify_all();
}

void GUIProgressManager::subscribe() {
    // Makes a second call, even a simultaneous one, return at once. The flag is not reset by
    // unsubscribe(), so a new run needs a new manager.
    if (_subscribed.exchange(true)) return;
    auto& events = EventService::getInstance();
    for (const auto& key : uploadEventKeys())
        events.registerEvent(key);
    std::weak_ptr<GUIProgressManager> weak = weak_from_this();
    auto self = shared_from_this();
    using Handler = void (GUIProgressManager::*)(const Payload&);
    auto observe = [&](const std::string& key, Handler handler) {
        // The observer holds the manager: the run drops it with the subscription.
        auto observer =
            makeObserver([self, handler](const Payload& p) { (self.get()->*handler)(p); });
        events.subscribe(key, observer);
        // Kept because unsubscribe() must hand back the same observer pointer under the same key.
        subscriptions_.emplace_back(key, observer);
    };
    observe(PWKEvent::shareLinkCreate.key(), &GUIProgressManager::_onShareLinkCreated);
    observe("/upload/create", &GUIProgressManager::_onUploadStarted);
    observe("/upload/progress", &GUIProgressManager::_onUploadProgress);
    observe("/upload/complete", &GUIProgressManager::_onUploadCompleted);
    observe("/upload/fail", &GUIProgressManager::_onUploadFailed);
    observe(PWKEvent::downloadStarted.key(), &GUIProgressManager::_onDownloadStarted);
    observe(PWKEvent::downloadProgress.key(), &GUIProgressManager::_onDownloadProgress);
    observe(PWKEvent::downloadCompleted.key(), &GUIProgressManager::_onDownloadCompleted);
    observe(PWKEvent::downloadFailed.key(), &GUIProgressManager::_onDownloadFailed);
    // WebRTC transfers share the handlers and the count of HTTP downloads: with one of each
    // active, the bar reaches 100 after both have ended.
    observe(PWKEvent::webrtcTransferStarted.key(), &GUIProgressManager::_onDownloadStarted);
    observe(PWKEvent::webrtcTransferProgress.key(), &GUIProgressManager::_onDownloadProgress);
    observe(PWKEvent::webrtcTransferCompleted.key(), &GUIProgressManager::_onDownloadCompleted);
    observe(PWKEvent::webrtcFailed.key(), &GUIProgressManager::_onDownloadFailed);
    // Set before the thread starts; set afterwards, it could overwrite the false of an animation
    // that has already finished.
    animationRunning_ = true;
    _animationThread = std::jthread([this](std::stop_token stop) { animate(stop); });
}

void GUIProgressManager::unsubscribe() {
    auto& events = EventService::getInstance();
    for (const auto& [key, observer] : subscriptions_)
        events.unsubscribe(key, observer);
    // Breaks the cycle of manager, subscription and observer. The caller must hold its own pointer
    // here, or the manager could be destroyed in the middle of this method.
    subscriptions_.clear();
    _animationThread.request_stop();
    wake_.notify_all();
    // A thread cannot join itself, which would happen if the sink called unsubscribe() from the
    // animation.
    if (_animationThread.joinable() && _animationThread.get_id() != std::this_thread::get_id())
        _animationThread.join();
}

void GUIProgressManager::animate(std::stop_token stop) {
    int value = 0;
    std::unique_lock lock(wakeMutex_);
    while (!stop.stop_requested() && !_linkReady.load() && value < options_.animationLimit) {
        ++value;
        // The sink runs without wakeMutex_, so a slow one does not block markLinkReady(). With the
        // default options the climb takes about 90 * 0.1 = 9 seconds.
        lock.unlock();
        _emitProgress(value);
        lock.lock();
        wake_.wait_for(lock, stop, options_.animationStep, [&] { return _linkReady.load(); });
    }
    // At the limit the bar waits silently for the link, or for the run to end.
    wake_.wait(lock, stop, [&] { return _linkReady.load(); });
    animationRunning_ = false;
}

// Called from the animation thread and from event handlers, so a sink must bear concurrent calls.
// Some handlers hold _lock meanwhile; a sink that calls activeDownloads() would then deadlock.
void GUIProgressManager::_emitProgress(int value) {
    options_.sink(std::string(PROGRESS_PREFIX) + std::to_string(value) + "\n");
}

// 57.9 gives 57, 99.6 gives 99 and -3 gives 0. The range checks come before the cast because
// converting NaN, infinity or a huge number to int is undefined.
std::optional<int> GUIProgressManager::convertProgress(const Value& value) {
    if (!value.isNumber()) return std::nullopt;
    double number = value.asDouble();
    if (std::isnan(number)) return std::nullopt;
    // Every source sends a percentage (0 to 100); a transfer under way never shows a full bar.
    if (number <= 0) return 0;
    if (number >= 99) return 99;
    return static_cast<int>(number);
}

void GUIProgressManager::markLinkReady() {
    {
        // The flag is atomic, yet the lock is needed: without it the change and its notification
        // could fall between the animation's check and its sleep, and the thread would miss the
        // wake-up.
        std::lock_guard guard(wakeMutex_);
        _linkReady = true;
    }
    wake_.notify_all();
}

void GUIProgressManager::_onShareLinkCreated(const Payload&) {
    markLinkReady();
    _emitProgress(100);
}

void GUIProgressManager::_onDownloadStarted(const Payload&) {
    std::lock_guard guard(_lock);
    ++_activeDownloads;
}

void GUIProgressManager::_onDownloadProgress(const Payload& payload) {
    std::lock_guard guard(_lock);
    // A late event after the last transfer has ended would otherwise pull the bar back from 100.
    if (_activeDownloads <= 0) return;
    const Value* given = member(payload, "percentage");
    auto percent = convertProgress(given ? *given : Value(0));
    if (percent) _emitProgress(*percent);
}

// Success and failure count alike. With two downloads the first end goes from 2 to 1 silently and
// the second from 1 to 0 with the 100. The count never drops below 0, so an end without a start
// does not distort later ones.
void GUIProgressManager::endTransfer() {
    std::lock_guard guard(_lock);
    if (_activeDownloads > 0) --_activeDownloads;
    if (_activeDownloads == 0) _emitProgress(100);
}

void GUIProgressManager::_onDownloadCompleted(const Payload&) { endTransfer(); }
void GUIProgressManager::_onDownloadFailed(const Payload&) { endTransfer(); }

// Stops the climb without sending 100, as the upload's own percentages follow.
void GUIProgressManager::_onUploadStarted(const Payload&) { markLinkReady(); }

void GUIProgressManager::_onUploadProgress(const Payload& payload) {
    std::lock_guard guard(_lock);
    // The first truthy entry wins: "progress" 0 with "percent" 42 shows 42. If none is truthy, the
    // line says 0.
    Value chosen(0);
    for (const char* key : {"progress", "percent", "percentage"}) {
        const Value* v = member(payload, key);
        if (v && v->truthy()) {
            chosen = *v;
            break;
        }
    }
    if (auto percent = convertProgress(chosen)) _emitProgress(*percent);
}

void GUIProgressManager::_onUploadCompleted(const Payload&) {
    std::lock_guard guard(_lock);
    _emitProgress(100);
}

// No line is sent, so the bar keeps its last value instead of looking complete.
void GUIProgressManager::_onUploadFailed(const Payload&) {}

int GUIProgressManager::activeDownloads() const {
    std::lock_guard guard(_lock);
    return _activeDownloads;
}

} // namespace pwk
