#pragma once

// The widget toolkit as the thumbnail makers use it: started once for the process, with its
// runtime, bitmaps and desktop lookups (type icons, stock art) under one process-wide
// re-entrant lock. Decoding, scaling and encoding a wxImage that one thread owns needs no lock.
//
//   WxRuntimeManager::ensureInitialized();          // RuntimeError without a display
//   std::lock_guard guard(WxRuntimeManager::lock());
//   ... wxImage work ...

#include <chrono>
#include <functional>
#include <mutex>

namespace pwk {

class WxRuntimeManager {
public:
    // Creates the toolkit's application object when none exists (the window's own one is used
    // as it is) and registers the image handlers once. Without a display it raises
    // RuntimeError "Display not available for wx: {e}", on every call.
    static void ensureInitialized();
    // ensureInitialized() as a test: false without a display.
    static bool available();
    static std::recursive_mutex& lock();

    // Runs `work` where the toolkit's desktop calls may run: on the window's main thread while
    // its event loop runs (waiting at most `limit` for it; false when it did not run in
    // time), else on this thread. `work` takes the lock itself; the caller must not hold it.
    static bool runOnToolkitThread(const std::function<void()>& work,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
};

} // namespace pwk
