#pragma once

// What the stack's source files share; never included outside this module.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <glib.h>

#include "bases/Kernel/Logging.h"
#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

struct WebRTCLoop::Impl {
    Impl();
    ~Impl();
    void post(std::function<void()> task);
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task);
    void invoke(const std::function<void()>& task);

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::atomic<bool> stopped{false};
    std::thread::id threadId;
    std::jthread thread;
};

Logger& webRTCLog();
// gst_init once, then GLib's and GStreamer's messages routed into the program's logging.
void ensureGstInit();
void routeStackLogging();

} // namespace pwk
