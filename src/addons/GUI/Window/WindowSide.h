#pragma once

// Puts the window into the form's entry: the window itself, the hook receiver for the
// workers' events and the error box. The program's run loads it as the window module
// (addons/GUI/WindowModule.h), whose entry fills the loader's table; a test linked with the
// window calls installWindowSide() into guiSeams() itself.
//
//   loadWindowSettingsAtStart();   // before ".env"
//   ...
//   installWindowSide();           // then the GUI addon finds a window to show

#include "addons/GUI/GUISeams.h"

namespace pwk::gui {

void installWindowSide(GUISeams& seams);
void installWindowSide();

} // namespace pwk::gui

// The window module's entry (WINDOW_MODULE_ENTRY): installWindowSide(seams).
extern "C" __attribute__((visibility("default"))) void pwkInstallWindowSide(pwk::GUISeams& seams);
