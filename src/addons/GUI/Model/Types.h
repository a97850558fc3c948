#pragma once

// Small values of the form's model: what a worker line means, the run's state and which
// footer buttons that state allows.

#include <cstddef>
#include <string>

namespace pwk::gui {

// Longest worker line kept as one console line; longer output arrives in pieces of this size.
inline constexpr std::size_t WORKER_LINE_LIMIT = 64 * 1024;

// The worker's progress lines: this prefix and a whole number, alone on the line.
inline constexpr const char* PROGRESS_PATTERN = "GUI progress: (\\d+)";

struct LineClass {
    bool isProgress = false;
    int progress = 0; // 0..100, for progress lines
    bool operator==(const LineClass&) const = default;
};

enum class RunState {
    IDLE,      // no run yet
    RUNNING,   // a worker runs
    STOPPING,  // Stop was pressed, the worker has not ended yet
    SUCCEEDED, // the worker ended with 0
    FAILED,    // the worker ended with another status
    STOPPED,   // the worker ended after Stop
};

struct ButtonStates {
    bool start = false;
    bool stop = false;
    bool restart = false;
    bool operator==(const ButtonStates&) const = default;
};

} // namespace pwk::gui
