#pragma once

// The stack's GStreamer and libnice side (Stack/) is a module that the program carries inside
// itself and loads at the first peer request: the first offer of a share, the first peer
// attempt of a download. A run that never makes a peer maps none of the media libraries. A
// program that links the stack itself (the tests, the benchmarks) uses it in place.
//
// What crosses between the two sides: the steps below, filled by the module's entry, and the
// interfaces of WebRTCStack.h, whose classes the module implements.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bases/WebRTC/WebRTCStack.h"

namespace pwk {

inline constexpr const char* WEBRTC_STACK_MODULE_FILE = "pwk-webrtc.so";
inline constexpr const char* WEBRTC_STACK_ENTRY = "pwkInstallWebRTCStack";

// A loop of the stack, behind WebRTCLoop (see there for what each step promises).
struct WebRTCLoop::Impl {
    virtual ~Impl() = default;
    virtual void post(std::function<void()> task) = 0;
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    virtual void invoke(const std::function<void()>& task) = 0;
    virtual std::thread::id threadId() const = 0;
    // Stops the loop and waits for its thread; not on that thread.
    virtual void stop() = 0;
};

struct WebRTCStackSteps {
    // As webRTCStackUnavailable.
    std::optional<std::string> (*unavailable)() = nullptr;
    // A started loop; throws WebRTCStackError when it cannot start.
    std::shared_ptr<WebRTCLoop::Impl> (*startLoop)() = nullptr;
    // As PeerConnection::create.
    std::shared_ptr<PeerConnection> (*createPeer)(WebRTCLoop& loop, const PeerSettings& settings,
                                                  PeerCallbacks callbacks) = nullptr;
};

using WebRTCStackEntry = void (*)(WebRTCStackSteps& steps);

} // namespace pwk

// The module's entry, also defined by the stack's library for programs that link it.
extern "C" void pwkInstallWebRTCStack(pwk::WebRTCStackSteps& steps);
