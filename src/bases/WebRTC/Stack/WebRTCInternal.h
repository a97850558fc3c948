#pragma once

// What the stack's source files share; never included outside this folder.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <glib.h>

#include "bases/Kernel/Logging.h"
#include "bases/WebRTC/StackModule.h"
#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

// A GLib main loop on its own thread.
struct GLibLoop final : WebRTCLoop::Impl {
    GLibLoop();
    ~GLibLoop() override;
    void post(std::function<void()> task) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;
    void invoke(const std::function<void()>& task) override;
    std::thread::id threadId() const override { return threadId_; }
    void stop() override;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::atomic<bool> stopped{false};
    std::thread::id threadId_;
    std::jthread thread;
};

// The stack's own loop behind `loop`: every loop of a process is made here.
inline std::shared_ptr<GLibLoop> glibLoopOf(const WebRTCLoop& loop) {
    return std::static_pointer_cast<GLibLoop>(loop.impl());
}

Logger& webRTCLog();
// gst_init once, then GLib's and GStreamer's messages routed into the program's logging.
void ensureGstInit();
void routeStackLogging();

// The steps the module installs (StackModule.h).
std::optional<std::string> stackUnavailableHere();
std::shared_ptr<WebRTCLoop::Impl> startGLibLoop();
std::shared_ptr<PeerConnection> createStackPeer(WebRTCLoop& loop, const PeerSettings& settings,
                                                PeerCallbacks callbacks);

} // namespace pwk
