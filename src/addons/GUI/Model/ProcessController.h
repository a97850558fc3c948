#pragma once

// How the form starts one run and follows it. A run hands out its output lines and its
// outcome and can be stopped; it never exposes a process id, so nothing outside the
// controller can signal a stranger.
//
//   auto run = controller.start({exe, "--ignore-gui", "--", path});
//   while (!run->outputEnded()) for (auto& line : run->takeLines(100ms)) show(line);
//   int status = run->wait();
//
// takeLines runs on one thread (the window's reader); poll, stop and wait may run on others.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pwk::gui {

class RunHandle {
public:
    virtual ~RunHandle() = default;

    // The lines that arrive within `timeout` of the first wait, decoded (decodeWorkerLine),
    // at most `maxLines` of them; empty at the end of output or when nothing came in time.
    virtual std::vector<std::string> takeLines(std::chrono::milliseconds timeout,
                                               std::size_t maxLines = 512) = 0;
    virtual bool outputEnded() const = 0;
    // The exit status once the run has ended (minus the signal number for a signal).
    virtual std::optional<int> poll() = 0;
    // Waits for the end and gives its status.
    virtual int wait() = 0;
    // Ends the run and everything it started; returns when all of it is gone. Also safe after
    // the run has ended on its own.
    virtual void stop() = 0;
};

class ProcessController {
public:
    virtual ~ProcessController() = default;
    // Starts a run; throws OSError when it cannot be started.
    virtual std::unique_ptr<RunHandle> start(const std::vector<std::string>& argv) = 0;
};

} // namespace pwk::gui
