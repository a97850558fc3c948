#pragma once

#include <string>

namespace pwk {

// Copies `text` to the clipboard and, unless silent, prints
// "The link has been copied to the clipboard." once the clipboard tool has taken it.
// On Linux the tool (xclip, else xsel, else wl-copy under Wayland) runs as a child with its
// input from a pipe and everything else on /dev/null; it stays alive to serve the selection
// and ends when another program takes it over. No other process is ever signalled.
// Failures (no display, no tool) are logged at debug level as "Clipboard error: {e}".
// An empty text does nothing. Never throws.
void copy2Clipboard(const std::string& text, bool silent = false);

} // namespace pwk
