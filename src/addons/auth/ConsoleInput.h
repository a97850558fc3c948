#pragma once

// One line typed on the console, read so that Ctrl+C and the end of input are noticed: the
// signal watcher takes SIGINT (a blocked read would never return), so the read waits in
// 200 ms slices and looks at the interrupt request between them.
//
//   std::optional<std::string> email = readConsoleLine(addonText("Email: "));
//   if (!email) ...                  // end of input
//
// The prompt goes to standard output without a line end. Ctrl+C raises UserInterrupt.

#include <optional>
#include <string>

namespace pwk {

// The line without its line end; nothing at end of input (also after a part line).
std::optional<std::string> readConsoleLine(const std::string& prompt, int fd = 0);

} // namespace pwk
