#pragma once

// The window process of the form: what one start shows and how its runs are started.
//
//   loadWindowSettingsAtStart();                 // before ".env" is read
//   windowEvents().start();                      // the hook receiver, when the process has one
//   int code = showWindow(start);                // returns when the window closes
//
// Each run is the program itself again: "{exe} --ignore-gui {form words}". A test may name
// another worker command in PWK_GUI_TEST_WORKER (a JSON list of words); it is read from the
// process's own environment only, before ".env" could set it. So is PWK_GUI_TEST_REPORT: a
// file to which the window writes its console text and gauge value ({"console", "gauge"})
// each time a run has ended.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/GUI/Model/FormOptions.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/WindowModule.h" // loadWindowSettingsAtStart
#include "bases/Kernel/Value.h"

namespace pwk {
class ArgumentParser;
struct CLIParsers;
} // namespace pwk

namespace pwk::gui {

class WorkerEvents;

struct WindowStart {
    FormOptions options;
    std::shared_ptr<const ArgumentParser> parser; // the form's fields
    std::vector<std::string> argv;                // the start's arguments, without the program
    std::filesystem::path exePath;                // the program the runs start
    List menu;                                    // createMenu's list; empty: no menu bar
};

// The worker command's first words: the test setting's, else the program and "--ignore-gui".
std::vector<std::string> workerCommand(const std::filesystem::path& exePath);

// The window's set-up: the form's fields with the start's file preselected, the start's
// share options kept for every run, and worker processes that get the receiver's URL when it
// runs.
FormWindow::Setup windowSetup(const WindowStart& start, const CLIParsers& parsers);

// The process's hook receiver for its workers' events.
WorkerEvents& windowEvents();

// Shows the window until it closes; the hook receiver stops when the application ends.
int showWindow(const WindowStart& start);

} // namespace pwk::gui
