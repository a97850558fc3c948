#pragma once

// The window side ships in the toolkit module (bases/Settings/ToolkitModule.h), loaded only by
// a run that shows the window or one of its dialogs.
//
//   loadWindowSettingsAtStart();    // at start, before ".env" is read
//   installWindowLoader();          // at start: the steps that load the module when needed
//   ...
//   if (!loadWindowModule(&why)) { ... no window: *why says why ... }
//
// The module's entry (WINDOW_MODULE_ENTRY, a WindowModuleEntry) fills a table of the window's
// steps; the loader puts them into guiSeams().

#include <optional>
#include <string>
#include <vector>

#include "addons/GUI/GUISeams.h"

namespace pwk::gui {

inline constexpr const char* WINDOW_MODULE_ENTRY = "pwkInstallWindowSide";
using WindowModuleEntry = void (*)(GUISeams& seams);

// Loads the module once and installs its steps into guiSeams(); later calls give the first
// call's answer. False, with the loader's message in `error`, when it cannot be loaded.
bool loadWindowModule(std::string* error = nullptr);

// The steps every process of the form needs without the window: the account check of the
// upload offers, and the error box and resume question, which load the module when first asked
// (a worker process shows them only then) and fall back to the console and "no" without it.
void installWindowLoader();

// Whether the feature manager has an account signed in; false when there is no answer.
bool featureManagerSignedIn();

// PWK_GUI_TEST_WORKER and PWK_GUI_TEST_REPORT from the process's own environment (see
// Window/WindowRun.h); read once, before ".env" could set them.
void loadWindowSettingsAtStart();
std::optional<std::vector<std::string>> testWorkerCommand();
std::optional<std::string> testReportPath();

} // namespace pwk::gui
