#pragma once

// The application around the window: its display name, the window's texts and images, the
// debug inspector, and the toolkit's main loop.
//
//   FormWindow::Setup setup{options, parser, controller, prefix, fixed, presets};
//   int code = runForm(setup, [&] { hookServer.stop(); });   // returns when the window closes

#include <functional>
#include <string>
#include <utility>

#include "addons/GUI/Window/FormWindow.h"

class wxApp;

namespace pwk::gui {


// Names the application, loads the layer's texts from the language folder, makes the window
// with the images of the image folder, opens the widget inspector when GUI_DEBUG is on, and
// raises and shows the window.
std::pair<wxApp*, FormWindow*> buildApp(FormWindow::Setup setup, wxApp* app);

// Starts the toolkit with the program's name alone as its arguments (it would take share
// options such as "--name" for itself), builds the app, runs the loop until the window
// closes, runs `onExit` and takes the toolkit down. `ready` sees the window before the loop.
int runForm(FormWindow::Setup setup, std::function<void(FormWindow&)> ready,
            std::function<void()> onExit);

// A window listing the frame's widgets with their kinds, names, labels and sizes.
void openWidgetInspector(wxWindow* top);

} // namespace pwk::gui
