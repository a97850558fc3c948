#pragma once

// The progress lines of one run of the form: "GUI progress: N", N from 0 to 100, one line
// each, which the window turns into its progress bar.
//
//   auto progress = GUIProgressManager::create();
//   progress->subscribe();      // observers on, start-up animation climbing 1..90
//   ...                         // the run's share
//   progress->unsubscribe();    // observers off, animation ended (also on destruction)
//
// While the link is being prepared the bar climbs by 1 every step (0.1 s) up to 90 and waits
// there; the link sets 100. Transfers (HTTP and WebRTC) show their percentage, cut to a whole
// number and kept at 99 or below; 100 comes when the last active transfer ends. An upload shows
// its progress and 100 when it completes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class GUIProgressManager : public std::enable_shared_from_this<GUIProgressManager> {
public:
    static constexpr const char* PROGRESS_PREFIX = "GUI progress: ";

    // Receives each whole line, its "\n" included; flushPrint by default.
    using LineSink = std::function<void(std::string_view line)>;

    struct Options {
        LineSink sink;
        std::chrono::milliseconds animationStep{100};
        int animationLimit = 90;
    };

    static std::shared_ptr<GUIProgressManager> create(Options options);
    static std::shared_ptr<GUIProgressManager> create() { return create(Options{}); }
    ~GUIProgressManager();
    GUIProgressManager(const GUIProgressManager&) = delete;
    GUIProgressManager& operator=(const GUIProgressManager&) = delete;

    // Registers the observers (once) and starts the animation.
    void subscribe();
    // Drops the observers and ends the animation, waiting for its thread.
    void unsubscribe();

    void _emitProgress(int value);

    // A progress value as a whole percentage 0..99; absent for anything but a number.
    static std::optional<int> convertProgress(const Value& value);

    void _onShareLinkCreated(const Payload& payload);
    void _onDownloadStarted(const Payload& payload);
    void _onDownloadProgress(const Payload& payload);
    void _onDownloadCompleted(const Payload& payload);
    void _onDownloadFailed(const Payload& payload);
    void _onUploadStarted(const Payload& payload);
    void _onUploadProgress(const Payload& payload);
    void _onUploadCompleted(const Payload& payload);
    void _onUploadFailed(const Payload& payload);

    bool linkReady() const { return _linkReady.load(); }
    int activeDownloads() const;
    bool animationRunning() const { return animationRunning_.load(); }

    // The upload addon's event keys, registered here when that addon has not done so.
    static const std::vector<std::string>& uploadEventKeys();

private:
    explicit GUIProgressManager(Options options);
    void animate(std::stop_token stop);
    void markLinkReady();
    void endTransfer();

    Options options_;
    std::atomic<bool> _subscribed{false};
    std::atomic<bool> _linkReady{false};
    std::atomic<bool> animationRunning_{false};
    int _activeDownloads = 0;
    mutable std::mutex _lock;

    std::mutex wakeMutex_;
    std::condition_variable_any wake_;
    std::vector<std::pair<std::string, ObserverPtr>> subscriptions_;
    std::jthread _animationThread; // last: it ends before the rest goes
};

} // namespace pwk
