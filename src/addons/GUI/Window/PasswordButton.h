#pragma once

// The window's part of a new link that depends on the standing choices: "🔑 Copy Password"
// shown when the link is password protected, and a pickup code the share made kept for the
// window's later runs. A click on Copy Password puts the run's password on the clipboard.
//
//   bindCopyPassword(window);                    // once, after installLinkButtons
//   onLinkPreferences(window, eventData);        // on the toolkit's thread, per new link

#include "bases/Kernel/Value.h"

namespace pwk::gui {

class FormWindow;

void bindCopyPassword(FormWindow& window);
// The stored password to the clipboard and "Copied", or the "Error" box.
void _onCopyPasswordClick(FormWindow& window);
// Steps of a new link after Share Link: Copy Password when protected, the pickup code kept.
void onLinkPreferences(FormWindow& window, const Dict& data);
// Hides Copy Password (protection switched off).
void _hideCopyPasswordButton(FormWindow& window);

} // namespace pwk::gui
