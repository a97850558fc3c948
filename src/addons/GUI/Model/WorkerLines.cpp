/*
 * Turns worker output and exit status into what the window shows: bounded text, progress values, a
 * final run state and the buttons that state permits.
 */
#include "addons/GUI/Model/WorkerLines.h"

#include <algorithm>
#include <cctype>

#include "bases/Utils/Strings.h"

namespace pwk::gui {

namespace {
constexpr std::string_view PROGRESS_PREFIX = "GUI progress: ";
}

std::string decodeWorkerLine(std::string_view raw) {
    // Cutting comes before the repair, so a character split at the limit is replaced as well.
    return replaceInvalidUtf8(raw.substr(0, WORKER_LINE_LIMIT));
}

LineClass classifyLine(std::string_view line) {
    if (!line.starts_with(PROGRESS_PREFIX)) return {};
    std::string_view digits = line.substr(PROGRESS_PREFIX.size());
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return {};
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Leaving at once keeps the int from overflowing: value is at most 100 before a step,
        // hence at most 1009 after it. "250" returns 100 at its third digit.
        if (value > 100) return {true, 100};
    }
    return {true, value};
}

RunState endState(int exitStatus, bool stopRequested) {
    if (stopRequested) return RunState::STOPPED;
    return exitStatus == 0 ? RunState::SUCCEEDED : RunState::FAILED;
}

ButtonStates buttonStates(RunState state) {
    switch (state) {
    case RunState::IDLE:
        return {true, false, false};
    case RunState::RUNNING:
        return {false, true, true};
    case RunState::STOPPING:
        return {false, false, false};
    case RunState::SUCCEEDED:
    case RunState::FAILED:
    case RunState::STOPPED:
        return {true, false, true};
    }
    return {};
}

} // namespace pwk::gui
