#pragma once

// What the stack's source files share; never included outside this module.

#include <atomic>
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
    void invoke(const std::function<void()>& task);

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::atomic<bool> stopped{false};
    std::thread::id threadId;
    std::jthread thread;
};

Logger& webRTCLog();
void ensureGstInit();

} // namespace pwk
