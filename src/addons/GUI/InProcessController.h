#pragma once

// Runs each Start on a thread of the window's own process instead of a worker process. The
// run's print and log output is cut into lines for the console, its code is the entry body's,
// and Stop takes the Ctrl+C road: the share driver shuts its server and tunnel and returns.
//
//   InProcessController::install();                              // before the window opens
//   InProcessController::setupInProcessExecution(body);          // once, before the first run
//   auto run = InProcessController().start(form.runArguments());
//   run->stop();                                                 // the share ends, then the run
//
// One run at a time: the print and log sinks and the interrupt are process-wide.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "addons/GUI/Model/ProcessController.h"

namespace pwk {

class InProcessController : public gui::ProcessController {
public:
    // The form's entry body, given a run's arguments (without the program); its result is the
    // run's code.
    using EntryBody = std::function<int(const std::vector<std::string>& arguments)>;

    // Marks this process as running its runs in-process (the window then uses this
    // controller).
    static void install();
    static bool installed();

    // Records the entry body; later calls change nothing.
    static void setupInProcessExecution(EntryBody body);
    // Calls the entry body; 1 when none was set up.
    static int invokeMain(const std::vector<std::string>& arguments);

    // A run's arguments: the form's words minus the program (element 0) and every worker flag.
    static std::vector<std::string> runArguments(const std::vector<std::string>& formArgv);

    // Whether the pending interrupt is a Stop of an in-process run, not the user's Ctrl+C.
    static bool stopInProgress();

    std::unique_ptr<gui::RunHandle> start(const std::vector<std::string>& argv) override;
};

} // namespace pwk
