#pragma once

// The `download` command from a parsed command line to the written file.

namespace pwk {

class Arguments;

// Runs the download described by `args` (the `download` record); returns the exit code.
int processDownload(Arguments& args);

} // namespace pwk
