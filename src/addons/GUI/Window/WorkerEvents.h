#pragma once

// The window's end of the worker channel: a hook receiver on the loopback address that takes
// the worker's events and hands the three the window reacts to over to the toolkit's thread.
// The receiver's thread never touches a widget.
//
//   WorkerEvents events;
//   std::string url = events.start();            //
//   "http://pwk-gui:<token>@127.0.0.1:<port>/events" events.attach(window); // once the window
//   exists
//   ...
//   events.stop();                               // when the application exits

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "addons/GUI/Window/FormWindow.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Value.h"

namespace pwk {
class HookServer;
}

namespace pwk::gui {

inline constexpr const char* HOOK_USER = "pwk-gui";

class WorkerEvents {
public:
    // What the window does with an event, on the toolkit's thread.
    struct Reactions {
        std::function<void(FormWindow&, const Dict& data)> shareLinkCreated;
        std::function<void(FormWindow&)> downloadCompleted;
    };

    // The default reactions: onShareLinkCreated and onAnyDownloadCompleted.
    WorkerEvents();
    explicit WorkerEvents(Reactions reactions);
    ~WorkerEvents();
    WorkerEvents(const WorkerEvents&) = delete;
    WorkerEvents& operator=(const WorkerEvents&) = delete;

    // Starts the receiver (127.0.0.1, a free port, a fresh token) and returns its URL.
    std::string start();
    void stop();
    // The receiver's URL while it runs.
    std::optional<std::string> url() const;

    // Events from now on reach this window; until then (and after it has gone) they change
    // nothing.
    void attach(FormWindow& window);

    // One event as the receiver hands it over; returns no reply (the receiver's default).
    std::optional<Dict> onEvent(const std::string& eventName, const Dict& eventData);

private:
    Reactions reactions_;
    mutable std::mutex mutex_;
    FormWindow::Poster post_;
    FormWindow* window_ = nullptr; // used only on the toolkit's thread, through post_
    std::unique_ptr<HookServer> server_;
};

// _onShareLinkCreated's window part: the link on Share Link, the button shown, the footer laid
// out again, and the upload offer armed for a peer-to-peer share. Nothing without a link.
void onShareLinkCreated(FormWindow& window, const Dict& data);
// In-process runs: an observer of the run's share link that hands it to the window's
// onShareLinkCreated on the toolkit's thread (nothing once the window has gone).
ObserverPtr inProcessLinkObserver(FormWindow& window);
// A recipient's download completed: the upload offer is not made for this share.
void onAnyDownloadCompleted(FormWindow& window);

} // namespace pwk::gui
