#pragma once

// Each run as a worker process: the program started again with the form's arguments, in a
// process group of its own, its stderr merged into stdout. The worker gets GUI_WORKER=1, the
// window's process id (WINDOW_PID_ENV) and, when the window receives hook events,
// PWK_HOOK_URL, through its own environment only; variables of that family that this process
// inherited are removed from it, so a stale one from the shell or ".env" never reaches a
// worker. Each variable appears once in the worker's environment.
//
//   WorkerProcessController controller(hookServer.getHookURL());
//   auto run = controller.start(argv);
//   run->stop();   // SIGINT to the group, SIGKILL after STOP_GRACE, reaped
//
// A worker whose window ends without stopping it (killed, crashed) ends itself through its
// Ctrl+C road: endWithWindow() in the worker.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "addons/GUI/Model/ProcessController.h"

namespace pwk::gui {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The window's process id, as the worker sees it in its environment.
inline constexpr const char* WINDOW_PID_ENV = "PWK_GUI_WINDOW_PID";

// How long Stop waits after SIGINT (the Ctrl+C road: clean-up, status 0) before SIGKILL.
inline constexpr std::chrono::seconds STOP_GRACE{3};

// Whether a variable of this process must not reach a worker as it is: GUI_WORKER,
// PWK_HOOK_URL, PWK_P2P_UPLOAD and the PWK_GUI_ family.
bool isWindowChannelVariable(const std::string& name);

// The worker's environment changes, given the names of this process's variables: each
// channel variable removed, then GUI_WORKER=1 and, when given, PWK_HOOK_URL.
EnvChanges workerEnvironment(const std::vector<std::string>& inheritedNames,
                             const std::optional<std::string>& hookURL);

// The names of this process's environment variables.
std::vector<std::string> environmentNames();

// One change per name, the last one given for it, in the order the names first appear: a
// variable removed and then set is set once.
EnvChanges collapseChanges(const EnvChanges& changes);

// In a worker process: asks the kernel for SIGINT when the window process that started it
// ends, so a window that is killed never leaves its share served (Linux; elsewhere nothing).
// Does nothing outside a worker (no WINDOW_PID_ENV). A window already gone counts as ended.
void endWithWindow();

class WorkerProcessController : public ProcessController {
public:
    // `hookURL` absent: the worker forwards no events.
    explicit WorkerProcessController(std::optional<std::string> hookURL,
                                     EnvChanges extraChanges = {});

    std::unique_ptr<RunHandle> start(const std::vector<std::string>& argv) override;

    // The changes every worker gets (for the window's own checks and tests).
    const EnvChanges& environmentChanges() const { return changes_; }

    // Changes asked for afresh at each start, after the fixed ones (settings the window holds
    // for its next run).
    void addPerRunChanges(std::function<EnvChanges()> changes) {
        perRun_.push_back(std::move(changes));
    }

private:
    EnvChanges changes_;
    std::vector<std::function<EnvChanges()>> perRun_;
};

} // namespace pwk::gui
