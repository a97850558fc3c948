#pragma once

// The user's Ctrl+C, as the rest of the program sees it.
//
// The signal handler only calls Interrupt::request(), which is async-signal-safe. Code that
// blocks on the thread that runs the share watches the request: it polls requested() in timed
// waits, sleeps through sleepFor(), or registers a callback that makes its wait return (the
// server loop, the tunnel hand-over queue). After that wait returns it calls
// throwIfRequested(), which raises UserInterrupt on that thread.

#include <chrono>
#include <functional>
#include <memory>

namespace pwk {

class Interrupt {
public:
    using Callback = std::function<void()>;

    // Whether the user asked to stop.
    static bool requested();
    // Marks the request and wakes the watcher; safe to call from a signal handler.
    static void request();
    // Raises UserInterrupt when a request is pending.
    static void throwIfRequested();
    // Sleeps, returning early with UserInterrupt when interrupted.
    static void sleepFor(std::chrono::milliseconds duration);

    // Runs `callback` on the watcher thread when a request arrives (at once when one is
    // pending). The registration lasts as long as the returned handle.
    [[nodiscard]] static std::shared_ptr<void> onInterrupt(Callback callback);

    // Clears a pending request; for tests and for a new run in the same process.
    static void reset();
};

} // namespace pwk
