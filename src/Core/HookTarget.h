#pragma once

// The sender behind `--hook`: an http(s) URL gives a HookClient, any other text an event file.

#include <string>

#include "bases/CLI/CLIServices.h"

namespace pwk {

// Throws ValueError for a URL that cannot be used and OSError for a file that cannot be
// opened for appending.
HookSink openHookTarget(const std::string& hook);

} // namespace pwk
