#pragma once

// Ctrl+C and the exit hook.
//
// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one watcher thread, so
// no code runs in signal context. The first of them marks the interrupt (Interrupt::request),
// which unwinds the thread that runs the share; the run then ends as after Ctrl+C, except that
// after SIGTERM or SIGHUP the process ends by that same signal once it has cleaned up. Any
// later signal ends the process at once (status 0 for SIGINT, else 128 plus the signal),
// after deleting what "/application/shutdown" deletes. At normal exit that event fires once.

#include <atomic>
#include <string>

namespace pwk {

struct ShutdownContext {
    std::atomic<bool> shutdownInProgress{false};
    std::atomic<bool> shutdownEventTriggered{false};
    // SIGTERM or SIGHUP when one of them asked the run to end, else 0.
    std::atomic<int> endingSignal{0};
};

// The process's one shutdown context.
ShutdownContext& shutdownContext();

// Ignores SIGPIPE and blocks SIGINT, SIGTERM and SIGHUP in the calling thread; call first
// thing in main, before any thread exists, so that every thread inherits the mask.
void prepareProcessSignals();

// Starts the signal watcher and registers the exit hook.
void setupGracefulShutdown();

// The line printed when a signal ends the run: it names SIGTERM or SIGHUP when one of them
// asked, else Ctrl+C.
std::string exitLineText();

// Fires "/application/shutdown" unless it has fired already; observer failures are logged at
// debug level and swallowed.
void fireApplicationShutdown();

// The end of a normal run: fires "/application/shutdown" once, flushes the console streams and
// the error reporter (within its time bound), then ends the process with `code` without
// running static destructors, so threads still running never race them. A run that SIGTERM
// or SIGHUP ended with `code` 0 ends by that signal instead.
[[noreturn]] void finishProcess(int code);

} // namespace pwk
