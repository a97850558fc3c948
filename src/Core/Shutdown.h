#pragma once

// Ctrl+C and the exit hook.
//
// SIGINT is blocked in every thread and taken by one watcher thread, so no code runs in signal
// context: the first signal marks the interrupt (Interrupt::request), which unwinds the thread
// that runs the share; any later one ends the process at once with status 0, running no exit
// hooks. At normal exit "/application/shutdown" fires once.

#include <atomic>

namespace pwk {

struct ShutdownContext {
    std::atomic<bool> shutdownInProgress{false};
    std::atomic<bool> shutdownEventTriggered{false};
};

// The process's one shutdown context.
ShutdownContext& shutdownContext();

// Ignores SIGPIPE and blocks SIGINT in the calling thread; call first thing in main, before
// any thread exists, so that every thread inherits the mask.
void prepareProcessSignals();

// Starts the SIGINT watcher and registers the exit hook.
void setupGracefulShutdown();

// Fires "/application/shutdown" unless it has fired already; observer failures are logged at
// debug level and swallowed.
void fireApplicationShutdown();

// The end of a normal run: fires "/application/shutdown" once, flushes the console streams and
// the error reporter (within its time bound), then ends the process with `code` without
// running static destructors, so threads still running never race them.
[[noreturn]] void finishProcess(int code);

} // namespace pwk
