/*
 * Brings up the wx toolkit on demand and decides which thread its desktop calls run on.
 * ensureInitialized keeps its outcome in one RuntimeState guarded by lock(), so later calls pass
 * quickly or repeat the stored failure. runOnToolkitThread reads that state: with an application
 * made here the work runs on the calling thread, while a window with a running loop gets it
 * queued.
 */
#include "addons/Preview/WxRuntimeManager.h"

#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {

Logger& log() { return getLogger("addons.Preview"); }

struct RuntimeState {
    // Set when the application object was made here; no event loop is run for it, so there is none
    // to queue work on.
    bool ownApp = false;
    bool handlersReady = false;
    std::optional<std::string> failure; // why the toolkit could not start
};

RuntimeState& state() {
    static RuntimeState s;
    return s;
}

// A display the toolkit can open: X11 or Wayland.
bool displayNamed() {
    // A variable that is set but empty counts as unset.
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

} // namespace

std::recursive_mutex& WxRuntimeManager::lock() {
    static std::recursive_mutex mutex;
    return mutex;
}

void WxRuntimeManager::ensureInitialized() {
    std::lock_guard<std::recursive_mutex> guard(lock());
    RuntimeState& s = state();
    if (!wxTheApp) {
        // A failed start is not tried again, but just while no application exists: once a window
        // has created one, this branch is skipped.
        if (s.failure) throw RuntimeError(*s.failure);
        wxLogNull quiet;
        std::string reason;
        if (!displayNamed()) {
            reason = "no DISPLAY or WAYLAND_DISPLAY";
        } else {
            wxApp::SetInstance(new wxApp());
            static char name[] = "pwk";
            static char* argv[] = {name, nullptr};
            int argc = 1;
            if (wxEntryStart(argc, argv)) {
                // Toolkit assertions would otherwise open dialogs from a connection thread.
                wxSetAssertHandler(nullptr);
                s.ownApp = true;
                log().debug("[Preview] Created wx application for thumbnail generation");
            } else {
                reason = "the toolkit could not open the display";
                // A failed start may leave the application behind. It must go, or the wxTheApp
                // test above would take it for a working one next time.
                if (wxTheApp) {
                    delete wxTheApp;
                    wxApp::SetInstance(nullptr);
                }
            }
        }
        if (!s.ownApp) {
            s.failure = "Display not available for wx: " + reason;
            throw RuntimeError(*s.failure);
        }
    }
    if (!s.handlersReady) {
        // The window may have added some handlers already; the toolkit's note about each
        // duplicate would otherwise reach the run's console.
        wxLogNull quiet;
        wxInitAllImageHandlers();
        s.handlersReady = true;
        log().debug("[Preview] Initialized wx image handlers");
    }
}

bool WxRuntimeManager::available() {
    try {
        ensureInitialized();
        return true;
    } catch (const RuntimeError&) {
        return false;
    }
}

bool WxRuntimeManager::runOnToolkitThread(const std::function<void()>& work,
                                          std::chrono::milliseconds limit) {
    bool ownApp;
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        // Copied out so the lock is free before the work runs; the work takes it itself, possibly
        // on another thread.
        ownApp = state().ownApp;
    }
    // The window's loop owns the toolkit: its thread makes the desktop calls.
    if (ownApp || !wxTheApp || !wxTheApp->IsMainLoopRunning() || wxIsMainThread()) {
        work();
        return true;
    }
    struct Handoff {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::function<void()> work;
    };
    auto handoff = std::make_shared<Handoff>();
    // A copy, because after a time-out the caller's function may be gone while the queued call
    // still needs it.
    handoff->work = work;
    wxTheApp->CallAfter([handoff] {
        handoff->work();
        std::lock_guard<std::mutex> g(handoff->mutex);
        handoff->finished = true;
        handoff->done.notify_all();
    });
    std::unique_lock<std::mutex> wait(handoff->mutex);
    // The predicate covers work that finished before the wait began and spurious wake-ups. After
    // false the work may still run later.
    return handoff->done.wait_for(wait, limit, [&] { return handoff->finished; });
}

} // namespace pwk
