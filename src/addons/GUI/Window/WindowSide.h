#pragma once

// Puts the window into the form's entry: the window itself, the hook receiver for the
// workers' events and the error box. Called once at start, before the addons load.
//
//   loadWindowSettingsAtStart();   // before ".env"
//   ...
//   installWindowSide();           // then the GUI addon finds a window to show

namespace pwk::gui {

void installWindowSide();

} // namespace pwk::gui
