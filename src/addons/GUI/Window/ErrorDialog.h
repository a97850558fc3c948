#pragma once

// The error box for messages raised before or outside the window (a worker process has no
// window): a modal box titled "Error". Without a toolkit application one is set up for the
// box and taken down after it; without a display the message is printed instead.
//
//   validateCompatibleWithServer(showErrorDialog);

#include <string>

namespace pwk::gui {

void showErrorDialog(const std::string& message);

} // namespace pwk::gui
