#pragma once

// What the window makes of one line of a worker's output.
//
//   std::string text = decodeWorkerLine(rawBytes);          // valid UTF-8, bounded
//   LineClass c = classifyLine(text);
//   if (c.isProgress) gauge.set(c.progress); else console.append(text);

#include <string>
#include <string_view>

#include "addons/GUI/Model/Types.h"

namespace pwk::gui {

// The bytes as UTF-8, each broken piece replaced by U+FFFD, cut to WORKER_LINE_LIMIT bytes.
std::string decodeWorkerLine(std::string_view raw);

// A progress line when the whole line matches PROGRESS_PATTERN; its number clamped to 0..100
// (an endless row of digits gives 100).
LineClass classifyLine(std::string_view line);

// The state a run ends in: STOPPED after Stop whatever its status, else by the exit status.
RunState endState(int exitStatus, bool stopRequested);

// What the footer allows in a state: Start while nothing runs, Stop while a worker runs (not
// twice), Restart whenever the form has been run or runs.
ButtonStates buttonStates(RunState state);

} // namespace pwk::gui
